// presswatch on the virtual board: edges and levels of GPIO line 30 in,
// "Button is pressed" out.
#include "board_test.hpp"

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

namespace
{

const std::vector<std::string> presswatch =
    testing_support::command_for(PRESSWATCH_BIN, "MONITORS_PRESSWATCH");
const std::string pressed = "Button is pressed";

class Presswatch : public BoardTest
{
protected:
    using BoardTest::start;
    void start() { start(presswatch); }

    // Edges only reach a reader that has the attribute open.
    void wait_until_holding()
    {
        ASSERT_TRUE(program->wait_holding(vboard::gpio_value_path, hang_limit))
            << "presswatch never opened " << vboard::gpio_value_path;
    }

    // One edge after which the line reads the level, and what presswatch
    // prints for it.
    std::vector<std::string> lines_after_edge_to(const std::string& level)
    {
        board->edge_to(level);
        return lines_after_waits();
    }
};

struct Level {
    const char* text; // what the value attribute reads, before its newline
    bool press;       // whether presswatch reports it
};

std::ostream& operator<<(std::ostream& os, const Level& l)
{
    return os << ::testing::PrintToString(std::string(l.text));
}

class Decoding : public Presswatch, public ::testing::WithParamInterface<Level>
{
};

TEST_P(Decoding, ReportsAPressExactlyWhenTheFirstCharacterIsOne)
{
    // From a level that is none of the texts, so that each is one edge.
    board->export_line("x");
    start();
    wait_until_holding();
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{});
    const std::vector<std::string> expected =
        GetParam().press ? std::vector<std::string>{pressed} : std::vector<std::string>{};
    board->set_level(GetParam().text);
    EXPECT_EQ(lines_after_waits(), expected);
}

// Only the first character counts; atoi makes 0 of anything but a digit.
INSTANTIATE_TEST_SUITE_P(Levels, Decoding,
                         ::testing::Values(Level{"1", true}, Level{"0", false}, Level{"2", false},
                                           Level{"3", false}, Level{"4", false}, Level{"5", false},
                                           Level{"6", false}, Level{"7", false}, Level{"8", false},
                                           Level{"9", false}, Level{" ", false}, Level{"-", false},
                                           Level{"+", false}, Level{"a", false}, Level{"\n", false},
                                           Level{"", false}, Level{"10", true}, Level{"01", false},
                                           Level{" 1", false}));

TEST_F(Presswatch, ReportsEveryEdgeByItselfOnOneDescriptor)
{
    // A bouncing contact: edge after edge, each finding the level at 1.
    board->export_line("1");
    start();
    wait_until_holding();
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{pressed})
        << "the report of the fresh open";
    int lines = 0;
    for (int edge = 0; edge < 20; ++edge) {
        board->edge_to("1");
        if (program->read_line(hang_limit) == pressed)
            ++lines;
        EXPECT_EQ(program->descriptors_on(vboard::gpio_value_path), 1);
    }
    EXPECT_EQ(lines, 20);
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{});
}

TEST_F(Presswatch, StaysSilentWithoutEdges)
{
    board->export_line("1");
    start();
    wait_until_holding();
    // The fresh open's report, then nothing.
    EXPECT_EQ(lines_after_waits(1000), std::vector<std::string>{pressed});
    EXPECT_TRUE(program->running());
}

TEST_F(Presswatch, IgnoresItsArguments)
{
    board->export_line("0");
    start(testing_support::with_args(presswatch, {"--help", "-v", "/sys/class/gpio/gpio31/value"}));
    wait_until_holding();
    EXPECT_EQ(lines_after_edge_to("1"), std::vector<std::string>{pressed});
}

TEST_F(Presswatch, WaitsForTheAttributeWhenStartedBeforeTheExport)
{
    start();
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{});
    EXPECT_TRUE(program->running());
    board->export_line("0");
    wait_until_holding();
    EXPECT_EQ(lines_after_edge_to("1"), std::vector<std::string>{pressed});
}

TEST_F(Presswatch, FreshlyOpenedSysfsAttributeReportsItsLevelOnce)
{
    board->export_line("1");
    start();
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{pressed});
}

TEST_F(Presswatch, ReadWithNoBytePrintsNothing)
{
    SKIP_WITHOUT_STRACE();
    board->export_line("1");
    start(testing_support::with_fault(presswatch,
                                      {vboard::gpio_value_path, "read", "retval=0", "1+"}));
    wait_until_holding();
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{});
    EXPECT_TRUE(program->running());
}

TEST_F(Presswatch, PicksTheLineUpAgainAfterUnexportWithoutSpinning)
{
    board->export_line("0");
    start();
    wait_until_holding();
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{}) << "the fresh open reads 0";

    // A removed attribute answers every wait at once and fails every read:
    // presswatch lets it go, and its waits are the poll's time-out again.
    board->unexport_line();
    EXPECT_TRUE(eventually([&] { return program->descriptors_on(vboard::gpio_value_path) == 0; }))
        << "presswatch kept the removed attribute open";
    // Over a few hundred of its own waits: a pass that waits its 1 ms uses
    // a small part of it on the processor, load or not; a loop that does
    // not wait makes no waits to count, or burns its time slice between two.
    const long waits = 300;
    const auto before = program->cpu_time();
    EXPECT_EQ(lines_after_waits(waits), std::vector<std::string>{});
    const auto used = program->cpu_time() - before;
    EXPECT_LT(used.count(), waits / 2)
        << "presswatch spun on the removed attribute: " << used.count() << " ms of CPU over "
        << waits << " waits";

    board->export_line("0");
    wait_until_holding();
    EXPECT_EQ(lines_after_edge_to("1"), std::vector<std::string>{pressed});
}

TEST_F(Presswatch, WaitsOnOneRecordForThePriorityConditionWithAOneMillisecondTimeOut)
{
    SKIP_WITHOUT_STRACE();
    board->export_line("0");
    testing_support::TraceFile trace;
    start(testing_support::traced(presswatch, "openat,open,poll,lseek,read", trace.path(),
                                  vboard::gpio_value_path));
    wait_until_holding();
    // Waits of its own before the edge: under strace a poll that timed out
    // is three (the stops at its entry and exit, and the time-out itself),
    // so well over 50 polls.
    EXPECT_EQ(lines_after_waits(400), std::vector<std::string>{});
    ASSERT_EQ(lines_after_edge_to("1"), std::vector<std::string>{pressed});
    program->stop(SIGKILL);

    // Each call on the attribute, by the shape of its arguments and result.
    struct Shape {
        const char* name;
        std::regex call;
        int count;
    };
    Shape shapes[] = {
        {"open", std::regex(R"((AT_FDCWD, )?"/sys/class/gpio/gpio30/value", O_RDONLY = \d+)"), 0},
        {"poll", std::regex(R"(\[\{fd=\d+, events=POLLPRI\}\], 1, 1 = .*)"), 0},
        {"lseek", std::regex(R"(\d+, 0, SEEK_SET = 0)"), 0},
        {"read", std::regex(R"(\d+, "[01]", 1 = 1)"), 0},
    };
    for (const testing_support::Call& call : trace.calls()) {
        const std::string name = call.name == "openat" ? "open" : call.name;
        const std::string shape_of = call.args + " = " + call.result;
        Shape* shape = nullptr;
        for (Shape& candidate : shapes)
            if (name == candidate.name && std::regex_match(shape_of, candidate.call))
                shape = &candidate;
        if (shape == nullptr)
            ADD_FAILURE() << "a call of another shape: " << call.name << "(" << shape_of << ")";
        else
            ++shape->count;
    }
    EXPECT_EQ(shapes[0].count, 1) << "one open, O_RDONLY alone";
    EXPECT_GT(shapes[1].count, 50) << "waits: one record, POLLPRI only, 1 ms";
    EXPECT_EQ(shapes[2].count, 2) << "one rewind to 0 for the fresh open, one for the edge";
    EXPECT_EQ(shapes[3].count, 2) << "one one-byte read for each";
}

TEST_F(Presswatch, FailedWaitIsReportedAndTheSamePassStillTestsTheEvent)
{
    SKIP_WITHOUT_STRACE();
    board->export_line("1");
    // The first wait reports the fresh attribute; the second fails and
    // leaves that report in place, so its pass reads the level again.
    start(testing_support::with_fault(presswatch, {vboard::gpio_value_path, "poll", "EINTR", "2"}));
    wait_until_holding();
    EXPECT_EQ(lines_after_waits(300),
              (std::vector<std::string>{pressed, "poll() failed", pressed}));
    EXPECT_TRUE(program->running());
}

class EndsBy : public Presswatch, public ::testing::WithParamInterface<int>
{
};

TEST_P(EndsBy, TheSignalsDefaultAction)
{
    board->export_line("0");
    start();
    wait_until_holding();
    expect_ended_by(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndsBy, ::testing::Values(SIGINT, SIGTERM));

// On a board whose button is line 30 of a chip at a dynamic base (global
// 1022), the set-up binds a folder linking gpio30 to the line's folder over
// /sys/class/gpio for presswatch, which reads its fixed path through it.
TEST_F(Presswatch, ReportsAPressThroughALinkBoundOverTheClassFolder)
{
    board->emulate_gpio_interface({vboard::GpioChip{992, 32, "gpio-mockup-A", true}});
    board->export_line("0");
    ASSERT_EQ(board->line_dir(), "/sys/class/gpio/gpio1022");
    const std::string line = std::filesystem::canonical(board->line_dir());
    const testing_support::LinkFolder links("gpio30", line);
    start(testing_support::with_binds(presswatch, {{links.path(), vboard::gpio_class_dir}}));
    ASSERT_TRUE(program->wait_holding(line + "/value", hang_limit))
        << "presswatch never opened " << line << "/value: " << program->read_stderr();
    EXPECT_EQ(lines_after_edge_to("1"), std::vector<std::string>{pressed});
    EXPECT_EQ(lines_after_edge_to("0"), std::vector<std::string>{});
}

// Whatever the line does, presswatch writes to standard output alone.
TEST_F(Presswatch, WritesNothingToStandardErrorWhateverTheLineDoes)
{
    start();
    lines_after_waits();
    board->export_line("1");
    wait_until_holding();
    for (const char* level : {"0", "1", "x", "", "1", "0"})
        board->set_level(level);
    board->unexport_line();
    EXPECT_TRUE(eventually([&] { return program->descriptors_on(vboard::gpio_value_path) == 0; }));
    board->export_line("0");
    wait_until_holding();
    lines_after_waits();
    EXPECT_TRUE(program->running());
    expect_nothing_on_stderr();
}

} // namespace
