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
    // first line, if it prints one within a second.
    std::optional<std::string> first_line_for(const std::string& text)
    {
        // The text is set before the start, so that the very first pass already finds it.
        board->set_adc(text);
        start(voltprobe);
        return program->read_line(1s);
    }

    // Waits for the pause that follows the pass in progress.
    void wait_for_pause()
    {
        // A fatal assertion returns from this helper alone. The calling test records the failure
        // but carries on with its next statement.
        ASSERT_TRUE(program->wait_blocked_in(SYS_clock_nanosleep, 2s)) << "voltprobe never paused";
    }
};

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
    // An absent line compares unequal to any string, so silence fails here too. A leading minus
    // wraps in 64 bits: "-1" counts as 2^64 - 1, and that times 1.8 / 4096 is about 8.1e+15.
    EXPECT_EQ(first_line_for(GetParam().text), GetParam().line);
    expect_quiet_stderr();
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
    // One second spans more than one half-second pause, so the silence covers a repeated pass as
    // well as the first. "\n1000\n" belongs here because the count must be on the first line.
    EXPECT_EQ(first_line_for(GetParam()), std::nullopt);
    // The same process must recover: the text changes under it without a restart, and 1000 x 1.8 /
    // 4096 = 0.439 prints as 0.44.
    board->set_adc("1000\n");
    EXPECT_EQ(program->read_line(2s), "0.44 V");
    EXPECT_TRUE(program->running());
    expect_quiet_stderr();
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
    first_line_for("1234\n");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(program->read_line(2s), "0.54 V");
}

TEST_F(Voltprobe, FollowsTheAttributeAsItComesAndGoes)
{
    board->remove_adc();
    start(voltprobe);
    // 1200 ms is longer than two pauses, so the open is tried repeatedly without a line or an
    // exit.
    EXPECT_EQ(program->read_line(1200ms), std::nullopt) << "absent attribute";

    board->set_adc("2048\n");
    EXPECT_EQ(program->read_line(2s), "0.9 V") << "created while running";

    board->remove_adc();
    // Lines from before the removal are drained for longer than one pause; otherwise a late 0.9 V
    // would break the silence expected next.
    program->read_lines_for(600ms); // a pass may have opened it just before
    EXPECT_EQ(program->read_line(1200ms), std::nullopt) << "removed while running";

    board->set_adc("4095\n");
    EXPECT_EQ(program->read_line(2s), "1.8 V") << "back again";
    EXPECT_TRUE(program->running());
    expect_quiet_stderr();
}

TEST_F(Voltprobe, ReadErrorPrintsNothingAndIsRetried)
{
    board->break_adc();
    start(voltprobe);
    EXPECT_EQ(program->read_line(1200ms), std::nullopt);
    board->set_adc("1000\n");
    EXPECT_EQ(program->read_line(2s), "0.44 V");
    expect_quiet_stderr();
}

// The descriptor is closed after the pause, not before it, so every count here is taken while the
// program is blocked in its sleep. Counting at another moment could catch it between close and
// open.
TEST_F(Voltprobe, HoldsTheAttributeOpenOnlyDuringItsOwnPause)
{
    const std::string path = vboard::adc_path;

    ASSERT_TRUE(first_line_for("1000\n"));
    wait_for_pause();
    EXPECT_EQ(program->descriptors_on(path), 1) << "after a good read";
    // This baseline includes the open attribute, so the final count must also be taken in a pause
    // that follows a good read.
    const int held = program->descriptors();

    board->break_adc();
    // Waiting for a pause alone could be satisfied by the one already running when the attribute
    // changed. 700 ms outlasts it, so the next pause belongs to a pass that met the new state.
    program->read_lines_for(700ms);
    wait_for_pause();
    EXPECT_EQ(program->descriptors_on(path), 1) << "after a failed read";

    board->remove_adc();
    program->read_lines_for(700ms);
    wait_for_pause();
    EXPECT_EQ(program->descriptors_on(path), 0) << "after a failed open";

    board->set_adc("1000\n");
    for (int pass = 0; pass < 4; ++pass)
        ASSERT_TRUE(program->read_line(2s));
    wait_for_pause();
    // A descriptor leaked by the good, failed-read or failed-open passes above would raise this
    // count over the baseline.
    EXPECT_EQ(program->descriptors(), held) << "descriptors grew over passes";
}

TEST_F(Voltprobe, PrintsAboutEveryHalfSecond)
{
    ASSERT_TRUE(first_line_for("1000\n"));
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(program->read_line(2s));
        const auto now = std::chrono::steady_clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        // The cast drops fractions, so 449.9 ms counts as 449 and fails, while 900.9 ms counts as
        // 900 and passes. The margins around 500 ms allow for scheduling delays.
        EXPECT_GE(gap.count(), 450);
        EXPECT_LE(gap.count(), 900);
        // Each gap is measured from the previous line, so one late line does not add to all later
        // gaps.
        last = now;
    }
}

TEST_F(Voltprobe, IgnoresItsArguments)
{
    board->set_adc("1234\n");
    start(testing_support::with_args(voltprobe, {"--help", "-v", "/dev/null", "5000"}));
    EXPECT_EQ(program->read_line(1s), "0.54 V");
    EXPECT_EQ(program->read_line(2s), "0.54 V");
    expect_quiet_stderr();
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
    ASSERT_TRUE(program->read_line(2s));
    ASSERT_TRUE(program->read_line(2s));
    board->remove_adc();
    // 1700 ms leaves room for the second good pass to finish and for at least two failed passes,
    // each with its 500 ms pause.
    program->read_lines_for(1700ms);
    program->stop(SIGKILL);

    std::vector<std::string> calls = passes_in(trace.calls());
    // Two passes of five calls are sliced below; a shorter list would send the iterators past the
    // end.
    ASSERT_GE(calls.size(), 10u);
    const std::vector<std::string> good = {"open O_RDONLY", "read", "write", "pause", "close"};
    for (std::ptrdiff_t pass = 0; pass < 2; ++pass)
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 5 * pass, calls.begin() + 5 * pass + 5),
                  good)
            << "pass " << pass;
    // Once the attribute is gone: a failed open, no read, the pause, no close.
    const auto failed = std::find(calls.begin(), calls.end(), "failed open");
    ASSERT_NE(failed, calls.end());
    ASSERT_GE(calls.end() - failed, 4);
    // Two failed passes back to back show that no read, write or close comes between a pause and
    // the next open.
    EXPECT_EQ(std::vector<std::string>(failed, failed + 4),
              (std::vector<std::string>{"failed open", "pause", "failed open", "pause"}));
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
    // The other device holds 4095, which would print 1.8 V, so reading the wrong converter cannot
    // pass for the 0.54 V of 1234.
    board->add_iio_device("other-adc", "4095\n");
    board->set_adc("1234\n");
    ASSERT_EQ(board->converter_number(), 1);
    const std::string converter = std::filesystem::canonical(board->converter_dir());
    const testing_support::LinkFolder links("iio:device0", converter);
    start(testing_support::with_binds(voltprobe, {{links.path(), "/sys/bus/iio/devices"}}));
    EXPECT_EQ(program->read_line(2s), testing_support::volts_line(1234)) << program->read_stderr();
    board->set_adc("2048\n");
    std::optional<std::string> line;
    // Lines for 1234 may still be waiting to be read, so up to four are taken and the loop stops
    // at the first one for 2048.
    for (int i = 0; i < 4 && line != testing_support::volts_line(2048); ++i)
        line = program->read_line(2s);
    EXPECT_EQ(line, testing_support::volts_line(2048));
    expect_quiet_stderr();
}

} // namespace
