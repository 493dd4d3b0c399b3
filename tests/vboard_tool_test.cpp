// The vboard tool: its exit statuses, and that whatever ends it, nothing it
// started outlives it.
#include "board_test.hpp"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace
{

const std::string vboard_bin = VBOARD_BIN;
const std::vector<std::string> demo = {vboard_bin, "demo", VOLTPROBE_BIN, PRESSWATCH_BIN};

// "PID name" of every process of this test's PID namespace but the test
// itself: the tool and all it started live there. Zombies have ended.
std::vector<std::string> others_running()
{
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(getpid()))
            continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || text.compare(close + 2, 1, "Z") == 0)
            continue;
        found.push_back(pid + " " + text.substr(text.find('(') + 1, close - text.find('(') - 1));
    }
    closedir(proc);
    return found;
}

// Whether every other process is gone within the time-out.
bool all_gone_within(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!others_running().empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool running_named(const std::string& name)
{
    for (const std::string& process : others_running())
        if (process.substr(process.find(' ') + 1) == name)
            return true;
    return false;
}

// What the tool said on standard error, less the note it prints while
// another board on the machine (another test run, say) holds the button.
std::string complaints(vboard::Program& tool)
{
    const std::string waiting = "vboard: waiting for another virtual board";
    std::string text = tool.read_stderr();
    for (std::size_t at; (at = text.find(waiting)) != std::string::npos;)
        text.erase(at, text.find('\n', at) + 1 - at);
    return text;
}

// The tool is a program on the test's own board's machine: the test's board
// stays unbuilt so that it holds no lock the tool would wait for.
class VboardTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testing_support::sandbox_error().empty())
            GTEST_SKIP() << "no virtual board here: " << testing_support::sandbox_error();
    }
    void TearDown() override { tool.reset(); }

    // Starts the demo and waits until both monitors run and one line is out.
    void start_demo()
    {
        tool.emplace(demo);
        // Another test run's board may hold the button for a few seconds.
        ASSERT_TRUE(tool->read_line(10s)) << "the demo printed nothing: " << tool->read_stderr();
        ASSERT_TRUE(running_named("presswatch") && running_named("voltprobe"));
    }

    // The tool's exit status once it ends by itself within the time-out.
    std::optional<int> status_within(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (tool->running()) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return tool->stop(SIGKILL);
    }

    std::optional<vboard::Program> tool;
};

// The ways a user ends the tool.
enum class End { ctrl_c, sigterm, sighup, sigkill, reader_gone };

struct Ending {
    End how;
    const char* name;
};

std::ostream& operator<<(std::ostream& os, const Ending& e)
{
    return os << e.name;
}

class DemoEndedBy : public VboardTool, public ::testing::WithParamInterface<Ending>
{
};

TEST_P(DemoEndedBy, LeavesNothingRunning)
{
    start_demo();
    switch (GetParam().how) {
    case End::ctrl_c: // the terminal signals the whole foreground group
        killpg(tool->pid(), SIGINT);
        break;
    case End::sigterm:
        kill(tool->pid(), SIGTERM);
        break;
    case End::sighup:
        kill(tool->pid(), SIGHUP);
        break;
    case End::sigkill:
        kill(tool->pid(), SIGKILL);
        break;
    case End::reader_gone:
        tool->close_stdout();
        break;
    }
    EXPECT_TRUE(status_within(1s)) << "the tool did not end within a second";
    EXPECT_TRUE(all_gone_within(1s))
        << "left running: " << ::testing::PrintToString(others_running());
    EXPECT_EQ(complaints(*tool), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, DemoEndedBy,
                         ::testing::Values(Ending{End::ctrl_c, "CtrlC"},
                                           Ending{End::sigterm, "SIGTERM"},
                                           Ending{End::sighup, "SIGHUP"},
                                           Ending{End::sigkill, "SIGKILL"},
                                           Ending{End::reader_gone, "ReaderGone"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(VboardTool, RunKilledTakesItsCommandAlong)
{
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--", "sleep", "30"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(running_named("sleep"));
    kill(tool->pid(), SIGKILL);
    EXPECT_TRUE(status_within(1s));
    EXPECT_TRUE(all_gone_within(1s))
        << "left running: " << ::testing::PrintToString(others_running());
}

TEST_F(VboardTool, RunPassesSigtermToItsCommandAndEndsWithIt)
{
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--", "sleep", "30"});
    std::this_thread::sleep_for(300ms);
    kill(tool->pid(), SIGTERM);
    const auto status = status_within(1500ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
    EXPECT_TRUE(all_gone_within(1s));
}

struct Outcome {
    std::vector<std::string> args;
    int status;
    const char* says; // on standard error
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << ::testing::PrintToString(o.args);
}

class Invocation : public VboardTool, public ::testing::WithParamInterface<Outcome>
{
};

TEST_P(Invocation, EndsWithItsStatusAndSaysWhy)
{
    tool.emplace(testing_support::with_args({vboard_bin}, GetParam().args));
    const auto status = status_within(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    EXPECT_NE(tool->read_stderr().find(GetParam().says), std::string::npos) << tool->read_stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Invocation,
    ::testing::Values(
        Outcome{{"run", "--", "sh", "-c", "exit 3"}, 3, ""},
        Outcome{{"run", "--", "/nonexistent/program"}, 127, "cannot run /nonexistent/program"},
        Outcome{{"run", "--adc"}, 2, "--adc needs a value"},
        Outcome{{"run", "--volume", "3", "--", "true"}, 2, "unknown option --volume"},
        Outcome{{"run", "--adc", "1"}, 2, "run needs -- and a command"},
        Outcome{{"sing"}, 2, "unknown command sing"}, Outcome{{}, 2, "usage:"},
        Outcome{{"demo", VOLTPROBE_BIN, "/nonexistent/presswatch"},
                1,
                "cannot run /nonexistent/presswatch"}));

TEST_F(VboardTool, SecondBoardWithAButtonWaitsForTheFirst)
{
    std::optional<vboard::VirtualBoard> board(std::in_place);
    board->export_gpio("0");
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--gpio", "0", "--", "true"});
    EXPECT_FALSE(status_within(500ms)) << "ran beside a board whose button it would press";
    EXPECT_NE(tool->read_stderr().find("waiting for another virtual board"), std::string::npos);
    board.reset();
    const auto status = status_within(2s);
    ASSERT_TRUE(status) << "still waiting after the first board went";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace

namespace
{

TEST_F(VboardTool, RunReportsAHeldButtonOnceToAReaderThatOpensTheLine)
{
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--gpio", "1", "--", PRESSWATCH_BIN});
    EXPECT_EQ(tool->read_line(10s), "Button is pressed");
    EXPECT_EQ(tool->read_lines_for(300ms), std::vector<std::string>{});
}

} // namespace
