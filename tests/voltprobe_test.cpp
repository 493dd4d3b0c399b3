// voltprobe on the virtual board: the attribute's text in, voltage lines out.
#include "board_test.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace
{

// Each test launches this one command, either as it stands or wrapped with arguments, a tracer or
// folder binds.
const std::vector<std::string> voltprobe =
    testing_support::command_for(VOLTPROBE_BIN, "MONITORS_VOLTPROBE");

class Voltprobe : public BoardTest
{
protected:
    // Starts voltprobe with the attribute holding the text, and returns its
    // first line.
    std::optional<std::string> first_line_for(const std::string& text)
    {
        board->set_adc(text);
        start(voltprobe);
        return program->read_line(hang_limit);
    }

    // One pass of voltprobe in lock step; what it printed.
    std::vector<std::string> pass_on(const std::string& text)
    {
        board->set_adc(text);
        return next_pass();
    }
};

const std::vector<std::string> none;

struct Reading {
    std::string text; // what the attribute holds
    std::string line; // what voltprobe prints for it
};

// Google Test calls this to show a failing parameter. PrintToString quotes and escapes the text,
// so a tab or a missing newline stays visible.
std::ostream& operator<<(std::ostream& os, const Reading& r)
{
    return os << ::testing::PrintToString(r.text);
}

class PrintedLine : public Voltprobe, public ::testing::WithParamInterface<Reading>
{
};

TEST_P(PrintedLine, IsTwoSignificantDigitsAndVolts)
{
    EXPECT_EQ(first_line_for(GetParam().text), GetParam().line);
}

// count x 1.8 / 4096, printed as printf's %.2g would: each documented count
// as a decimal line.
std::vector<Reading> documented_readings()
{
    std::vector<Reading> readings;
    for (const auto& [count, line] : testing_support::documented_lines())
        readings.push_back({std::to_string(count) + "\n", line});
    return readings;
}

INSTANTIATE_TEST_SUITE_P(Counts, PrintedLine, ::testing::ValuesIn(documented_readings()));

// The count is the leading decimal number of the first line; whatever
// follows it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Parse, PrintedLine,
    ::testing::Values(Reading{"  42\n", "0.018 V"}, Reading{"\t42\n", "0.018 V"},
                      Reading{" \t \v\f\r42\n", "0.018 V"}, Reading{"42abc\n", "0.018 V"},
                      Reading{"42 17\n", "0.018 V"}, Reading{"42\r\n", "0.018 V"},
                      Reading{"+42\n", "0.018 V"}, Reading{"1.7\n", "0.00044 V"},
                      Reading{"0x1A\n", "0 V"}, Reading{"-0\n", "0 V"},
                      Reading{"-1\n", "8.1e+15 V"}, Reading{"12\n34\n", "0.0053 V"},
                      Reading{"123", "0.054 V"}, Reading{"0000001000\n", "0.44 V"}));

class NoLine : public Voltprobe, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(NoLine, PrintsNothingAndTheNextGoodReadingPrints)
{
    SKIP_WITHOUT_SLEEP_SHIM();
    board->set_adc(GetParam());
    ASSERT_NO_FATAL_FAILURE(start_in_step(voltprobe));
    EXPECT_EQ(program->read_line(0ms), std::nullopt) << "the first pass";
    EXPECT_EQ(next_pass(), none) << "the second pass";
    EXPECT_EQ(pass_on("1000\n"), std::vector<std::string>{"0.44 V"});
}

// Texts that yield no line, and first lines without a count (no digits, or
// one past 2^64 - 1).
INSTANTIATE_TEST_SUITE_P(Texts, NoLine,
                         ::testing::Values("", "\n", "   \n", " \t\n", "abc\n", "-\n", "+\n",
                                           "x42\n", "\n1000\n", "18446744073709551616\n",
                                           "-18446744073709551616\n",
                                           "99999999999999999999999999\n"));

TEST_F(Voltprobe, RepeatsTheSameReadingEveryPass)
{
    ASSERT_EQ(first_line_for("1234\n"), "0.54 V");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(program->read_line(hang_limit), "0.54 V");
}

// Pass by pass, in lock step: each pass reads the attribute as it is then.
TEST_F(Voltprobe, FollowsTheAttributeAsItComesAndGoes)
{
    SKIP_WITHOUT_SLEEP_SHIM();
    board->set_adc_absent();
    ASSERT_NO_FATAL_FAILURE(start_in_step(voltprobe));
    EXPECT_EQ(program->read_line(0ms), std::nullopt) << "absent attribute";
    EXPECT_EQ(next_pass(), none) << "absent attribute";
    EXPECT_EQ(pass_on("2048\n"), std::vector<std::string>{"0.9 V"}) << "created while running";
    board->set_adc_absent();
    EXPECT_EQ(next_pass(), none) << "removed while running";
    EXPECT_EQ(next_pass(), none) << "removed while running";
    EXPECT_EQ(pass_on("4095\n"), std::vector<std::string>{"1.8 V"}) << "back again";
    EXPECT_TRUE(program->running());
}

TEST_F(Voltprobe, ReadErrorPrintsNothingAndIsRetried)
{
    SKIP_WITHOUT_SLEEP_SHIM();
    board->set_adc_failing();
    ASSERT_NO_FATAL_FAILURE(start_in_step(voltprobe));
    EXPECT_EQ(program->read_line(0ms), std::nullopt);
    EXPECT_EQ(next_pass(), none);
    EXPECT_EQ(pass_on("1000\n"), std::vector<std::string>{"0.44 V"});
}

// In lock step the program waits inside its pause, its pass's descriptors
// as they are during the pause.
TEST_F(Voltprobe, HoldsTheAttributeOpenOnlyDuringItsOwnPause)
{
    SKIP_WITHOUT_SLEEP_SHIM();
    const std::string path = vboard::adc_path;
    board->set_adc("1000\n");
    ASSERT_NO_FATAL_FAILURE(start_in_step(voltprobe));
    EXPECT_EQ(program->read_line(0ms), "0.44 V");
    EXPECT_EQ(program->descriptors_on(path), 1) << "after a good read";
    const int held = program->descriptors();

    board->set_adc_failing();
    EXPECT_EQ(next_pass(), none);
    EXPECT_EQ(program->descriptors_on(path), 1) << "after a failed read";

    board->set_adc_absent();
    EXPECT_EQ(next_pass(), none);
    EXPECT_EQ(program->descriptors_on(path), 0) << "after a failed open";

    for (int pass = 0; pass < 4; ++pass)
        EXPECT_EQ(pass_on("1000\n"), std::vector<std::string>{"0.44 V"});
    EXPECT_EQ(program->descriptors_on(path), 1) << "after good reads again";
    EXPECT_EQ(program->descriptors(), held) << "descriptors grew over passes";
}

// The kernel ends no 500 ms pause early, so four passes take at least four
// pauses. Timed from the second line, which arrives while the test already
// waits for it (a late read of the first would shorten the span); how much
// longer a pass takes is the benchmark's to measure, not a test's.
TEST_F(Voltprobe, PrintsAboutEveryHalfSecond)
{
    ASSERT_TRUE(first_line_for("1000\n"));
    ASSERT_TRUE(program->read_line(hang_limit));
    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(program->read_line(hang_limit), "0.44 V");
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - from);
    EXPECT_GE(span.count(), 4 * 450) << "four passes";
}

TEST_F(Voltprobe, IgnoresItsArguments)
{
    board->set_adc("1234\n");
    start(testing_support::with_args(voltprobe, {"--help", "-v", "/dev/null", "5000"}));
    EXPECT_EQ(program->read_line(hang_limit), "0.54 V");
    EXPECT_EQ(program->read_line(hang_limit), "0.54 V");
}

// Whatever the attribute does, voltprobe writes to standard output alone.
TEST_F(Voltprobe, WritesNothingToStandardErrorWhateverTheAttributeDoes)
{
    SKIP_WITHOUT_SLEEP_SHIM();
    board->set_adc_absent();
    ASSERT_NO_FATAL_FAILURE(start_in_step(voltprobe));
    board->set_adc_failing();
    next_pass();
    for (const char* text : {"", "\n", "abc\n", "18446744073709551616\n", "1000\n", "-1\n"})
        pass_on(text);
    board->set_adc_absent();
    next_pass();
    EXPECT_TRUE(program->running());
    expect_nothing_on_stderr();
}

// The calls of each pass, in order, as strace shows them: the attribute's
// open, read and close, the voltage line's write, and the pause.
std::vector<std::string> passes_in(const std::vector<testing_support::Call>& trace)
{
    // Group 1 is the quoted path and group 2 the flags after it, up to a closing parenthesis or
    // the end.
    const std::regex open(R"re("([^"]*)", ([^)]*))re");
    const std::regex pause(R"(CLOCK_REALTIME, 0, \{tv_sec=0, tv_nsec=500000000\}, NULL)");
    std::vector<std::string> calls;
    // "none" equals no descriptor number, so reads and closes of other files are skipped while the
    // attribute is not open.
    std::string fd = "none";
    for (const testing_support::Call& call : trace) {
        std::smatch m;
        if (call.name == "openat" && std::regex_search(call.args, m, open) &&
            m[1] == vboard::adc_path) {
            const bool failed = call.result.rfind("-1", 0) == 0;
            calls.push_back(failed ? "failed open" : "open " + m[2].str());
            fd = failed ? "none" : call.result;
        } else if (call.name == "read" && call.args.rfind(fd + ",", 0) == 0) {
            // The comma is part of the prefix, so descriptor 3 does not match a read on 30.
            calls.push_back("read");
        } else if (call.name == "close" && call.args == fd) {
            calls.push_back("close");
            // The number can be reused for another file after the close, so it is forgotten at
            // once.
            fd = "none";
        } else if (call.name == "write" && call.args.rfind("1, ", 0) == 0) {
            calls.push_back("write");
        } else if (call.name == "clock_nanosleep" && std::regex_match(call.args, pause)) {
            calls.push_back("pause");
        } else if (call.name.find("sleep") != std::string::npos) {
            // A sleep of another kind or length is recorded rather than dropped, so it breaks the
            // expected sequence. A clock_nanosleep with different arguments lands here too.
            calls.push_back("other sleep: " + call.name + "(" + call.args + ")");
        }
    }
    return calls;
}

TEST_F(Voltprobe, EachPassOpensReadsPrintsPausesThenCloses)
{
    SKIP_WITHOUT_STRACE();
    board->set_adc("1000\n");
    testing_support::TraceFile trace;
    start(testing_support::traced(voltprobe, "openat,read,write,close,clock_nanosleep,nanosleep",
                                  trace.path()));
    ASSERT_TRUE(program->read_line(hang_limit));
    ASSERT_TRUE(program->read_line(hang_limit));
    board->set_adc_absent();
    // strace writes each call as it completes: the trace read as it grows,
    // until two passes have found the attribute gone.
    const auto failed_opens = [&] {
        const auto calls = passes_in(trace.calls());
        return std::count(calls.begin(), calls.end(), "failed open");
    };
    EXPECT_TRUE(eventually([&] { return failed_opens() >= 2; }))
        << "voltprobe made " << failed_opens() << " failed opens";
    program->stop(SIGKILL);

    std::vector<std::string> calls = passes_in(trace.calls());
    ASSERT_GE(calls.size(), 10u);
    const std::vector<std::string> good = {"open O_RDONLY", "read", "write", "pause", "close"};
    for (std::ptrdiff_t pass = 0; pass < 2; ++pass)
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 5 * pass, calls.begin() + 5 * pass + 5),
                  good)
            << "pass " << pass;
    // Once the attribute is gone: a failed open, no read, the pause, no close.
    const auto failed = std::find(calls.begin(), calls.end(), "failed open");
    ASSERT_NE(failed, calls.end());
    ASSERT_GE(calls.end() - failed, 3);
    EXPECT_EQ(std::vector<std::string>(failed, failed + 3),
              (std::vector<std::string>{"failed open", "pause", "failed open"}));
}

class EndsBy : public Voltprobe, public ::testing::WithParamInterface<int>
{
};

TEST_P(EndsBy, TheSignalsDefaultAction)
{
    // The first line proves that the program is up and in its loop before the signal is sent.
    ASSERT_TRUE(first_line_for("1000\n"));
    expect_ended_by(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndsBy, ::testing::Values(SIGINT, SIGTERM));

// On a board whose converter is the second IIO device (iio:device1), the
// set-up binds a folder linking iio:device0 to it over /sys/bus/iio/devices
// for voltprobe, which reads its fixed path through it.
TEST_F(Voltprobe, ReadsTheNamedConverterThroughALinkBoundOverTheBusFolder)
{
    board->add_iio_device("other-adc", "4095\n");
    board->set_adc("1234\n");
    ASSERT_EQ(board->converter_number(), 1);
    const std::string converter = std::filesystem::canonical(board->converter_dir());
    const testing_support::LinkFolder links("iio:device0", converter);
    start(testing_support::with_binds(voltprobe, {{links.path(), "/sys/bus/iio/devices"}}));
    EXPECT_EQ(program->read_line(hang_limit), testing_support::volts_line(1234))
        << program->read_stderr();
    board->set_adc("2048\n");
    // The pass under way may have read the old count.
    std::optional<std::string> line;
    for (int i = 0; i < 2 && line != testing_support::volts_line(2048); ++i)
        line = program->read_line(hang_limit);
    EXPECT_EQ(line, testing_support::volts_line(2048));
}

} // namespace
