// Both monitors under load, garbage and faults: long runs with the pause
// removed, random attribute texts against an oracle written from the rules
// of the reading, a matrix of injected faults, and every way of ending.
//
// The sizes are short for CI; scripts/soak.sh runs the long form by setting
// MONITORS_SOAK_PASSES, MONITORS_SOAK_EDGES and MONITORS_GARBAGE_TEXTS.
#include "board_test.hpp"
#include "lockstep.hpp"
#include "proc_stat.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::vector<std::string> voltprobe =
    testing_support::command_for(VOLTPROBE_BIN, "MONITORS_VOLTPROBE");
const std::vector<std::string> presswatch =
    testing_support::command_for(PRESSWATCH_BIN, "MONITORS_PRESSWATCH");
const std::string pressed = "Button is pressed";

long setting(const char* name, long fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atol(value) : fallback;
}

// What voltprobe prints for an attribute's text, from the rules of the
// reading: the first line, up to a newline or the end; nothing at all when
// the text is empty; the count as strtoull reads that line in base 10,
// nothing when it converts no digit or overflows; the count / 4096 * 1.8 as
// printf's %.2g writes it, and " V".
std::optional<std::string> oracle(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    const std::string line = text.substr(0, text.find('\n'));
    errno = 0;
    char* end = nullptr;
    const unsigned long long count = std::strtoull(line.c_str(), &end, 10);
    if (end == line.c_str() || errno == ERANGE)
        return std::nullopt;
    return testing_support::volts_line(count);
}

// The text with its bytes spelled out, to paste into a table of cases.
std::string spelled(const std::string& text)
{
    std::string out = "\"";
    for (const char byte : text.substr(0, 80)) {
        const auto c = static_cast<unsigned char>(byte);
        char escaped[8];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            out += static_cast<char>(c);
        else {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + (text.size() > 80 ? "...\" (" + std::to_string(text.size()) + " bytes)" : "\"");
}

// Random attribute texts of the kinds a broken driver or a stray writer
// could leave: bytes of any value, NULs, digits mixed with junk, signs and
// blanks, numbers too big for 64 bits, lines up to 1 MiB, no newline.
std::string garbage(std::mt19937_64& random)
{
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto digits = [&](std::size_t n) {
        std::string d;
        for (std::size_t i = 0; i < n; ++i)
            d += static_cast<char>('0' + pick(10));
        return d;
    };
    std::string text;
    switch (pick(8)) {
    case 0: // any bytes
        for (std::size_t i = pick(40); i > 0; --i)
            text += static_cast<char>(pick(256));
        break;
    case 1: // a count and junk after it
        text = digits(1 + pick(6)) + std::string(1, static_cast<char>(pick(256))) + digits(pick(4));
        break;
    case 2: // blanks and a sign before digits
        text = std::string(pick(4), " \t\n\v\f\r"[pick(6)]) + "+-"[pick(2)] + digits(pick(21));
        break;
    case 3: // around the 64-bit limit
        text = std::to_string(18446744073709551615ULL - pick(3)) + digits(pick(2));
        break;
    case 4: // huge
        text = digits(19 + pick(15));
        break;
    case 5: // NULs among digits
        text = digits(pick(4)) + std::string(1, '\0') + digits(pick(4));
        break;
    case 6: // a long line, now and then up to 1 MiB
        text = digits(1 + pick(5)) + std::string(pick(50) == 0 ? pick(1 << 20) : pick(5000), 'x');
        break;
    default: // a plain count, perhaps on its second line
        text = (pick(4) == 0 ? "\n" : "") + std::to_string(pick(5000));
        break;
    }
    if (pick(3) != 0)
        text += '\n';
    return text;
}

// Read system calls the process made so far (/proc/PID/io).
long reads_made(pid_t pid)
{
    std::istringstream io(
        vboard::read_proc_file("/proc/" + std::to_string(pid) + "/io").value_or(""));
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscr:")
            return value;
    }
    return -1;
}

bool wait_reads_beyond(pid_t pid, long before)
{
    return eventually([&] { return reads_made(pid) > before; }, 50us);
}

class Reliability : public BoardTest
{
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        if (!IsSkipped())
            SKIP_WITHOUT_SLEEP_SHIM();
    }

    // voltprobe in lock step: started, its first pass done and waiting, its
    // first line (if any) read. `wrap` puts a wrapper (strace, say) around
    // it and the lock step's settings.
    template <typename... Wrap> void start_voltprobe_in_step(Wrap... wrap)
    {
        ASSERT_NO_FATAL_FAILURE(start_in_step(voltprobe, wrap...));
        program->read_lines_for(0ms);
    }

    // One pass of voltprobe on the text; what it printed.
    std::vector<std::string> pass_on(const std::string& text)
    {
        board->set_adc(text);
        return next_pass();
    }

    void start_presswatch()
    {
        board->export_line("0");
        start(presswatch);
        ASSERT_TRUE(program->wait_holding(vboard::gpio_value_path, hang_limit));
    }

    // An edge after which the line reads the text; returns once presswatch
    // has read the line for it.
    void edge_to(const std::string& text)
    {
        // A line at the text already goes to a level that prints nothing
        // first, so that presswatch reads the text and only the text.
        if (board->value_text() == text)
            change_to("-");
        change_to(text);
    }

    void change_to(const std::string& text)
    {
        const long before = reads_made(program->inspected());
        board->set_level(text);
        ASSERT_TRUE(wait_reads_beyond(program->inspected(), before)) << "presswatch did not read";
    }

    // The program's resident memory now against first_rss (kB), taken once
    // the run had settled: printed with what the run did, and expected flat.
    // (AddressSanitizer holds freed memory back for a while, and
    // ThreadSanitizer's shadow of it grows as the program touches its heap,
    // so the resident size grows there whatever the program does; under an
    // emulator it is the emulator's.)
    void expect_memory_flat(long first_rss, const std::string& run)
    {
        const long last_rss = program->status_field("VmRSS");
        std::cout << run << ": VmRSS " << first_rss << " kB then, " << last_rss
                  << " kB at the end\n";
#ifndef MONITORS_SANITIZED
        if (!testing_support::emulated()) {
            EXPECT_LE(last_rss - first_rss, 64) << "resident memory grew";
        }
#endif
    }
};

TEST_F(Reliability, VoltprobePrintsOneLineForEveryPassOverALongRun)
{
    ASSERT_NO_FATAL_FAILURE(start_voltprobe_in_step());
    const long passes = setting("MONITORS_SOAK_PASSES", 6000);
    // Memory and descriptors are taken once the run has settled; a leak of
    // the smallest block malloc hands out (32 bytes) a pass shows as 64 kB,
    // the slack of the check, within 2,000 passes after that.
    const long settled = std::min(1000L, passes / 4);
    long first_rss = 0;
    int first_descriptors = 0;
    for (long pass = 0; pass < passes; ++pass) {
        const std::string text = std::to_string(pass * 7919 % 100000) + "\n";
        const auto lines = pass_on(text);
        if (lines != std::vector<std::string>{*oracle(text)}) {
            FAIL() << "pass " << pass << " on " << spelled(text) << " printed "
                   << ::testing::PrintToString(lines);
        }
        if (pass == settled) {
            first_rss = program->status_field("VmRSS");
            first_descriptors = program->descriptors();
        }
    }
    EXPECT_EQ(program->descriptors(), first_descriptors) << "descriptors at pass " << settled;
    expect_memory_flat(first_rss, "voltprobe over " + std::to_string(passes) +
                                      " passes, from pass " + std::to_string(settled));
    expect_nothing_on_stderr();
}

TEST_F(Reliability, PresswatchPrintsOneLineForEveryEdgeAtOneOverALongRun)
{
    start_presswatch();
    const long edges = setting("MONITORS_SOAK_EDGES", 4000);
    long first_rss = 0;
    long lines = 0;
    for (long edge = 0; edge < edges; ++edge) {
        // From the first line on: its output buffer is made at the first.
        if (edge == 100)
            first_rss = program->status_field("VmRSS");
        edge_to(edge % 2 == 0 ? "1" : "0");
        if (edge % 2 == 0) {
            const auto line = program->read_line(hang_limit);
            ASSERT_EQ(line, pressed) << "edge " << edge;
            ++lines;
        }
        ASSERT_EQ(program->read_line(0ms), std::nullopt) << "a line too many at edge " << edge;
    }
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{});
    expect_memory_flat(first_rss, "presswatch over " + std::to_string(edges) + " edges, " +
                                      std::to_string(lines) + " lines, from edge 100");
    expect_nothing_on_stderr();
}

TEST_F(Reliability, VoltprobeGivesTheOracleLineForEveryGarbageText)
{
    ASSERT_NO_FATAL_FAILURE(start_voltprobe_in_step());
    const long texts = setting("MONITORS_GARBAGE_TEXTS", 10000);
    const auto seed = static_cast<unsigned long>(setting("MONITORS_GARBAGE_SEED", 20261223));
    std::mt19937_64 random(seed);
    int failures = 0;
    for (long i = 0; i < texts && failures < 5; ++i) {
        const std::string text = garbage(random);
        const auto expected = oracle(text);
        const auto lines = pass_on(text);
        const std::vector<std::string> wanted =
            expected ? std::vector<std::string>{*expected} : std::vector<std::string>{};
        if (lines != wanted) {
            ADD_FAILURE() << "text " << i << " (seed " << seed << "): " << spelled(text)
                          << " printed " << ::testing::PrintToString(lines) << ", expected "
                          << ::testing::PrintToString(wanted);
            ++failures;
        }
    }
    EXPECT_TRUE(program->running());
    expect_nothing_on_stderr();
}

TEST_F(Reliability, PresswatchReportsAPressExactlyWhenAGarbageTextStartsWithOne)
{
    start_presswatch();
    const long texts = setting("MONITORS_GARBAGE_TEXTS", 10000);
    std::mt19937_64 random(static_cast<unsigned long>(setting("MONITORS_GARBAGE_SEED", 20261223)));
    int failures = 0;
    for (long i = 0; i < texts && failures < 5; ++i) {
        // Up to 64 bytes of anything; the first one is what counts.
        std::string text;
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 64)(random);
        for (std::size_t j = 0; j < length; ++j)
            text += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        if (!text.empty() && random() % 3 == 0)
            text[0] = "01"[random() % 2];
        edge_to(text);
        const bool expected = !text.empty() && text[0] == '1';
        // presswatch has read the text: its line, if any, is written or on
        // its way.
        const auto line = program->read_line(expected ? hang_limit : 0ms);
        if (line.has_value() != expected) {
            ADD_FAILURE() << "text " << spelled(text) << " printed " << line.value_or("nothing");
            ++failures;
        }
    }
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{}) << "a line for no text";
    expect_nothing_on_stderr();
}

// One injected fault on the real binary, and what each pass prints.
struct FaultRow {
    const char* name;
    testing_support::Fault fault; // on "" stands for the converter attribute
    std::vector<bool> prints;     // passes 1.. after the first, one entry each
};

std::ostream& operator<<(std::ostream& os, const FaultRow& r)
{
    return os << r.name;
}

class VoltprobeFault : public Reliability, public ::testing::WithParamInterface<FaultRow>
{
};

// Passes 2 and 3 (the calls the fault hits) lose their line; every pass
// after prints again, and nothing reaches standard error.
TEST_P(VoltprobeFault, LosesOnlyThePassesItHits)
{
    SKIP_WITHOUT_STRACE();
    testing_support::Fault fault = GetParam().fault;
    if (fault.on.empty())
        fault.on = vboard::adc_path;
    board->set_adc("1234\n");
    ASSERT_NO_FATAL_FAILURE(start_voltprobe_in_step([&](const std::vector<std::string>& argv) {
        return testing_support::with_fault(argv, fault);
    }));
    std::vector<bool> printed;
    for (std::size_t pass = 0; pass < GetParam().prints.size(); ++pass)
        printed.push_back(pass_on("1234\n") == std::vector<std::string>{"0.54 V"});
    EXPECT_EQ(printed, GetParam().prints);
    EXPECT_TRUE(program->running());
    expect_nothing_on_stderr();
}

// The first pass ran before the table starts: calls 2 and 3 are the table's
// first two passes.
const std::vector<bool> hit_twice = {false, false, true, true, true};

INSTANTIATE_TEST_SUITE_P(
    Matrix, VoltprobeFault,
    ::testing::Values(
        FaultRow{"OpenEACCES", {"", "openat", "EACCES", "2..3"}, hit_twice},
        FaultRow{"OpenENOENT", {"", "openat", "ENOENT", "2..3"}, hit_twice},
        FaultRow{"OpenEMFILE", {"", "openat", "EMFILE", "2..3"}, hit_twice},
        FaultRow{"OpenENFILE", {"", "openat", "ENFILE", "2..3"}, hit_twice},
        FaultRow{"ReadEIO", {"", "read", "EIO", "2..3"}, hit_twice},
        // The stream's read retries a read that a signal interrupted.
        FaultRow{"ReadEINTR", {"", "read", "EINTR", "2..3"}, {true, true, true, true, true}},
        FaultRow{
            "WriteENOSPC", {vboard::Program::stdout_pipe, "write", "ENOSPC", "2..3"}, hit_twice},
        FaultRow{
            "WriteEAGAIN", {vboard::Program::stdout_pipe, "write", "EAGAIN", "2..3"}, hit_twice},
        FaultRow{"WriteEIO", {vboard::Program::stdout_pipe, "write", "EIO", "2..3"}, hit_twice}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Reliability, VoltprobeLosesNothingWhileItsReaderFallsBehind)
{
    ASSERT_NO_FATAL_FAILURE(start_voltprobe_in_step());
    // Without a reader a pipe of one page fills after some hundreds of
    // lines, and voltprobe waits in its write: it stops finishing passes.
    const int capacity = program->limit_output(4096);
    std::vector<std::string> expected;
    bool blocked = false;
    // Every line takes at least 4 bytes ("0 V\n").
    for (int pass = 0; !blocked && pass <= capacity / 4; ++pass) {
        const std::string text = std::to_string(pass % 4096) + "\n";
        board->set_adc(text);
        lockstep->go();
        expected.push_back(*oracle(text));
        bool ended = false;
        ASSERT_TRUE(eventually(
            [&] {
                ended = lockstep->wait_pass(0ms);
                blocked = !ended && program->blocked_in() == SYS_write;
                return ended || blocked;
            },
            50us))
            << "pass " << pass << " neither ended nor waited in its write";
    }
    ASSERT_TRUE(blocked) << "the pipe of " << capacity << " bytes never filled";
    // The reader catches up; the blocked pass completes.
    std::vector<std::string> lines;
    while (lines.size() < expected.size())
        if (auto line = program->read_line(hang_limit))
            lines.push_back(*line);
        else
            break;
    EXPECT_TRUE(lockstep->wait_pass(hang_limit));
    EXPECT_EQ(lines, expected) << "lines lost or doubled while the pipe was full";
    EXPECT_EQ(pass_on("1234\n"), std::vector<std::string>{"0.54 V"});
    expect_nothing_on_stderr();
}

TEST_F(Reliability, VoltprobeGoesOnAfterAnInterruptedSleep)
{
    SKIP_WITHOUT_STRACE();
    board->set_adc("1234\n");
    ASSERT_NO_FATAL_FAILURE(start_voltprobe_in_step([](const std::vector<std::string>& argv) {
        return testing_support::with_fault(argv, {"", "clock_nanosleep", "EINTR", "2..3"});
    }));
    for (int pass = 0; pass < 4; ++pass)
        EXPECT_EQ(pass_on("1234\n"), std::vector<std::string>{"0.54 V"}) << "pass " << pass;
    expect_nothing_on_stderr();
}

TEST_F(Reliability, VoltprobeFollowsTheAttributeThatVanishesAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(start_voltprobe_in_step());
    EXPECT_EQ(pass_on("1000\n"), std::vector<std::string>{"0.44 V"});
    board->set_adc_absent();
    EXPECT_EQ(next_pass(), std::vector<std::string>{});
    EXPECT_EQ(pass_on("2048\n"), std::vector<std::string>{"0.9 V"});
    expect_nothing_on_stderr();
}

class PresswatchWaitFault : public Reliability, public ::testing::WithParamInterface<const char*>
{
};

// Each failed wait prints its line and the loop goes on; a press after the
// fault prints as before.
TEST_P(PresswatchWaitFault, PrintsItsLineAndGoesOn)
{
    SKIP_WITHOUT_STRACE();
    board->export_line("0");
    start(testing_support::with_fault(
        presswatch, {"/sys/class/gpio/gpio30/value", "poll", GetParam(), "3..5"}));
    ASSERT_TRUE(program->wait_holding(vboard::gpio_value_path, hang_limit));
    EXPECT_EQ(lines_after_waits(300), std::vector<std::string>(3, "poll() failed"));
    board->set_level("1");
    EXPECT_EQ(program->read_line(hang_limit), pressed);
    expect_nothing_on_stderr();
}

INSTANTIATE_TEST_SUITE_P(Matrix, PresswatchWaitFault,
                         ::testing::Values("EINTR", "EINVAL", "ENOMEM"),
                         [](const auto& test) { return std::string(test.param); });

class PresswatchFault : public Reliability, public ::testing::WithParamInterface<FaultRow>
{
};

// The fault hits the first press (the first read is the fresh open's): a
// failed write loses its line; a failed read makes presswatch open the
// attribute anew, whose fresh report reads the level again, so the press
// still prints. Every later press prints.
TEST_P(PresswatchFault, LosesAtMostThePressItHits)
{
    SKIP_WITHOUT_STRACE();
    testing_support::Fault fault = GetParam().fault;
    if (fault.on.empty())
        fault.on = vboard::gpio_value_path;
    board->export_line("0");
    start(testing_support::with_fault(presswatch, fault));
    for (bool prints : GetParam().prints) {
        // One descriptor on the line, a failed read's replaced by a new one.
        ASSERT_TRUE(program->wait_holding(vboard::gpio_value_path, hang_limit));
        board->set_level("1");
        EXPECT_EQ(lines_after_waits(),
                  prints ? std::vector<std::string>{pressed} : std::vector<std::string>{});
        board->set_level("0");
        EXPECT_EQ(lines_after_waits(), std::vector<std::string>{});
    }
    EXPECT_TRUE(program->running());
    expect_nothing_on_stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, PresswatchFault,
    ::testing::Values(FaultRow{"ReadEIO", {"", "read", "EIO", "2"}, {true, true, true}},
                      FaultRow{"ReadEINTR", {"", "read", "EINTR", "2"}, {true, true, true}},
                      FaultRow{"WriteENOSPC",
                               {vboard::Program::stdout_pipe, "write", "ENOSPC", "1"},
                               {false, true, true}},
                      FaultRow{"WriteEAGAIN",
                               {vboard::Program::stdout_pipe, "write", "EAGAIN", "1"},
                               {false, true, true}},
                      FaultRow{"WriteEIO",
                               {vboard::Program::stdout_pipe, "write", "EIO", "1"},
                               {false, true, true}}),
    [](const auto& test) { return std::string(test.param.name); });

// A wait that reports a hang-up but not the priority condition leads to no
// read and no line: the value path here is a FIFO whose writer has gone.
TEST_F(Reliability, PresswatchIgnoresAWaitThatReportsOnlyOtherBits)
{
    // A FIFO where the attribute is, in a plain folder of the board's tmpfs.
    board->remove_gpio_class();
    ASSERT_EQ(mkdir(vboard::gpio_class_dir, 0755), 0);
    ASSERT_EQ(mkdir(vboard::gpio_dir, 0755), 0);
    ASSERT_EQ(mkfifo(vboard::gpio_value_path, 0644), 0);
    start(presswatch);
    // presswatch's open waits for a writer; this one comes and goes.
    const int writer = open(vboard::gpio_value_path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(program->wait_holding(vboard::gpio_value_path, hang_limit));
    const long reads = reads_made(program->inspected());
    close(writer);
    // With its writer gone the FIFO answers every wait at once with POLLHUP
    // alone: presswatch's passes no longer wait, and its progress is the
    // processor time it spends on them (some thousands of passes here).
    const auto before = program->cpu_time();
    EXPECT_TRUE(eventually([&] { return program->cpu_time() - before >= 100ms; }))
        << "presswatch made no progress: " << (program->cpu_time() - before).count() << " ms";
    EXPECT_EQ(program->read_line(0ms), std::nullopt);
    EXPECT_EQ(reads_made(program->inspected()), reads) << "presswatch read on POLLHUP alone";
    EXPECT_TRUE(program->running());
    expect_nothing_on_stderr();
    unlink(vboard::gpio_value_path);
    rmdir(vboard::gpio_dir);
    rmdir(vboard::gpio_class_dir);
}

struct Ending {
    const char* name;
    bool voltprobe;
    int signal; // 0: the reader goes away
};

std::ostream& operator<<(std::ostream& os, const Ending& e)
{
    return os << e.name;
}

class EndedAtAnyPoint : public Reliability, public ::testing::WithParamInterface<Ending>
{
};

// With the pause removed the loop is always somewhere in its pass: the
// signal lands at a different point each time, and always ends the program
// by its default action.
TEST_P(EndedAtAnyPoint, ByTheDefaultAction)
{
    const Ending& e = GetParam();
    board->set_adc("1234\n");
    board->export_line("0");
    std::mt19937 random(static_cast<unsigned>(e.signal) * 31 + e.voltprobe);
    for (int round = 0; round < 5; ++round) {
        start(e.voltprobe ? vboard::with_environment(vboard::no_sleep_environment(), voltprobe)
                          : presswatch);
        if (e.voltprobe)
            ASSERT_TRUE(program->read_line(hang_limit));
        else
            ASSERT_TRUE(program->wait_holding(vboard::gpio_value_path, hang_limit));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        int expected = e.signal;
        if (expected == 0) {
            program->close_stdout();
            expected = SIGPIPE;
            if (!e.voltprobe)
                board->set_level("1"); // the next line meets no reader
        } else {
            kill(program->pid(), e.signal);
        }
        const auto status = program->wait(hang_limit);
        ASSERT_TRUE(status) << "round " << round << ": the program did not end";
        ASSERT_TRUE(WIFSIGNALED(*status)) << "round " << round << ": status " << *status;
        EXPECT_EQ(WTERMSIG(*status), expected) << "round " << round;
        if (!e.voltprobe)
            board->set_level("0");
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedAtAnyPoint,
                         ::testing::Values(Ending{"VoltprobeSIGINT", true, SIGINT},
                                           Ending{"VoltprobeSIGTERM", true, SIGTERM},
                                           Ending{"VoltprobeSIGHUP", true, SIGHUP},
                                           Ending{"VoltprobeReaderGone", true, 0},
                                           Ending{"PresswatchSIGINT", false, SIGINT},
                                           Ending{"PresswatchSIGTERM", false, SIGTERM},
                                           Ending{"PresswatchSIGHUP", false, SIGHUP},
                                           Ending{"PresswatchReaderGone", false, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
