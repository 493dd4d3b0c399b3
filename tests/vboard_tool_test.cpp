// The vboard tool: its exit statuses, and that whatever ends it, nothing it
// started outlives it.
#include "scenario/trace.hpp"
#include "vboard_tool.hpp"

#include <algorithm>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace tool_test;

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
    EXPECT_TRUE(status_within(patience)) << "the tool did not end";
    EXPECT_TRUE(all_gone_within(patience))
        << "left running: " << ::testing::PrintToString(others_running());
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");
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
    ASSERT_TRUE(running_within("sleep", patience)) << tool->read_stderr();
    kill(tool->pid(), SIGKILL);
    EXPECT_TRUE(status_within(patience));
    EXPECT_TRUE(all_gone_within(patience))
        << "left running: " << ::testing::PrintToString(others_running());
}

TEST_F(VboardTool, RunPassesSigtermToItsCommandAndEndsWithIt)
{
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--", "sleep", "30"});
    ASSERT_TRUE(running_within("sleep", patience)) << tool->read_stderr();
    kill(tool->pid(), SIGTERM);
    const auto status = status_within(patience);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
    EXPECT_TRUE(all_gone_within(patience));
}

class RunOfAShellEndedBy : public VboardTool, public ::testing::WithParamInterface<int>
{
};

// The README's own form, a shell with a job in the background: every signal
// that asks the tool to end, sent by PID, ends everything, whether or not
// the shell passes it on.
TEST_P(RunOfAShellEndedBy, LeavesNothingRunning)
{
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--", "sh", "-c",
                                          std::string(VOLTPROBE_BIN) + " & " + PRESSWATCH_BIN});
    ASSERT_TRUE(tool->read_line(patience)) << "voltprobe printed nothing: " << tool->read_stderr();
    // The shell starts presswatch after voltprobe, at no set time.
    ASSERT_TRUE(running_within("presswatch", patience)) << "presswatch did not start";
    kill(tool->pid(), GetParam());
    const auto status = status_within(patience);
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + GetParam()) << *status;
    EXPECT_TRUE(all_gone_within(patience))
        << "left running: " << ::testing::PrintToString(others_running());
}

INSTANTIATE_TEST_SUITE_P(Signals, RunOfAShellEndedBy,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// Boards busier than they can play event by event: the converter changing
// every microsecond, edges every 10us, a press of ten million edges, a
// whole trace due at once. The command starts, and a stop signal ends the
// tool; the board may say it plays behind, and nothing else.
class BusyBoard : public VboardTool, public ::testing::WithParamInterface<std::vector<std::string>>
{
};

TEST_P(BusyBoard, StartsItsCommandAndEndsWhenAsked)
{
    tool.emplace(testing_support::with_args(testing_support::with_args({vboard_bin}, GetParam()),
                                            {"--", "sh", "-c", "echo started; exec sleep 30"}));
    ASSERT_EQ(tool->read_line(patience), "started") << tool->read_stderr();
    kill(tool->pid(), SIGTERM);
    const auto status = status_within(patience);
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BusyBoard,
    ::testing::Values(std::vector<std::string>{"run", "--adc", "sweep:period=1s,step=1us"},
                      std::vector<std::string>{"run", "--adc", "sine:period=20us,step=1us"},
                      std::vector<std::string>{"run", "--adc", "walk:every=10us", "--button",
                                               "periodic:every=20us,hold=10us"},
                      std::vector<std::string>{
                          "run", "--button",
                          "bounce:every=120min,hold=90min,within=60min,edges=10000000"}),
    [](const auto& test) { return "Scenario" + std::to_string(test.index); });

// A stop signal that comes while the tool is still setting up (its
// namespaces, its board, its player) ends it all the same, whichever phase
// it hits. The delays only spread the signal over the start-up: none
// decides the outcome.
TEST_F(VboardTool, RunEndsWhenStoppedAtAnyPointOfItsStartUp)
{
    // Every 300 us of its first 15 ms.
    for (auto delay = 0us; delay <= 15000us; delay += 300us) {
        tool.emplace(std::vector<std::string>{vboard_bin, "run", "--adc",
                                              "sweep:period=1s,step=1us", "--", "sleep", "30"});
        std::this_thread::sleep_for(delay);
        kill(tool->pid(), SIGTERM);
        const auto status = status_within(patience);
        ASSERT_TRUE(status) << "SIGTERM " << delay.count() << " us after the start went unheard";
        EXPECT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
        EXPECT_TRUE(all_gone_within(patience))
            << "left running: " << ::testing::PrintToString(others_running());
    }
}

// vboard record | head -1: the reader goes, and record ends as a program
// writing to a closed pipe does, even with nothing more to write.
TEST_F(VboardTool, RecordEndsWhenItsReaderGoes)
{
    tool.emplace(std::vector<std::string>{vboard_bin, "record"});
    ASSERT_EQ(tool->read_line(patience), vboard::scenario::trace_header);
    tool->close_stdout();
    const auto status = status_within(patience);
    ASSERT_TRUE(status) << "record went on without a reader";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 141) << *status;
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
    const auto status = status_within(patience);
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
        Outcome{{"run", "--adc", "1"}, 2, "a command is needed after --"},
        Outcome{{"run", "--adc", "triangle", "--", "true"}, 2, "unknown signal 'triangle'"},
        Outcome{{"run", "--button", "periodic:every=1s,hold=2s", "--", "true"},
                2,
                "hold must be shorter than every"},
        Outcome{{"run", "stray", "--", "true"}, 2, "unexpected argument stray"},
        // The largest count a signal takes, and one above it.
        Outcome{{"run", "--adc", "1000000000000000000", "--", "true"}, 0, ""},
        Outcome{{"run", "--adc", "1000000000000000001", "--", "true"},
                2,
                "the count is at most 1000000000000000000, not 1000000000000000001"},
        // A TEXT of the 4095 bytes sysfs shows fits, its newline cut as sysfs
        // cuts it; a byte more does not.
        Outcome{{"run", "--", "sh", "-c",
                 "vboard set adc $(printf %04095d 7) && [ \"$(wc -c <" +
                     std::string(vboard::adc_path) + ")\" = 4095 ]"},
                0,
                ""},
        Outcome{{"run", "--", "vboard", "set", "adc", std::string(4096, '7')},
                1,
                "longer than the 4095 bytes sysfs shows"},
        Outcome{{"help", "--help"}, 0, ""},
        Outcome{{"replay", "/nonexistent.trace", "--", "true"},
                1,
                "cannot open trace /nonexistent.trace"},
        Outcome{{"replay", "--speed", "0", "t", "--", "true"},
                2,
                "--speed takes a finite factor above 0, such as 2 or 0.5, not '0'"},
        Outcome{{"replay", "--speed", "inf", "t", "--", "true"}, 2, "not 'inf'"},
        Outcome{{"replay", "--speed", "1e999", "t", "--", "true"}, 2, "not '1e999'"},
        Outcome{{"replay", "--speed", " 2", "t", "--", "true"}, 2, "not ' 2'"},
        Outcome{{"replay", "--speed", "0x10", "t", "--", "true"}, 2, "not '0x10'"},
        Outcome{{"replay", "--speed", "+2", "t", "--", "true"}, 2, "not '+2'"},
        Outcome{{"replay", "--speed", "2 ", "t", "--", "true"}, 2, "not '2 '"},
        Outcome{{"replay", "--speed", "nan", "t", "--", "true"}, 2, "not 'nan'"},
        Outcome{{"run", "--button", "bounce:edges=100000000", "--", "true"},
                2,
                "at most 501 edges within it"},
        Outcome{{"run", "--wait-for", "button", "--", "true"},
                2,
                "--wait-for takes line, edges or converter, or several of them comma-separated, "
                "not 'button'"},
        Outcome{{"run", "--wait-for", "line,", "--", "true"}, 2, "not 'line,'"},
        Outcome{{"replay", "--wait-for", "edges,edges", "t", "--", "true"}, 2, "not 'edges,edges'"},
        Outcome{{"record", "--for", "soon"}, 2, "not a duration: 'soon'"},
        Outcome{{"record", "-o", "/nonexistent/dir/t"}, 1, "cannot write /nonexistent/dir/t"},
        Outcome{{"set", "adc", "1"}, 1, "not on a virtual board"},
        Outcome{{"set", "edge", "2"}, 2, "set edge takes the level 0 or 1"},
        Outcome{{"set", "level", "x"}, 2, "set level takes the level 0 or 1"},
        Outcome{{"run", "--wiring", "sideways", "--", "true"},
                2,
                "--wiring takes active-high or active-low, not 'sideways'"},
        Outcome{{"interactive", "a", "b", "c"}, 2, "at most two programs"},
        Outcome{{"sing"}, 2, "unknown command sing"}, Outcome{{}, 2, "usage:"},
        Outcome{
            {"run", "--adc", "1", "--adc", "2", "--", "true"}, 2, "vboard run: --adc given twice"},
        Outcome{{"interactive"}, 2, "vboard interactive: interactive reads keys from a terminal"},
        Outcome{{"help", "sing"}, 2, "help takes one command name"},
        Outcome{{"run", "--log", "/nonexistent/dir/x.trace", "--", "true"},
                1,
                "--log: cannot open /nonexistent/dir/x.trace: No such file or directory"},
        Outcome{{"run", "--log", "/", "--", "true"}, 1, "--log: cannot open /: Is a directory"},
        // A command on a board finds vboard on its PATH, and vboard set joins
        // that board.
        Outcome{{"run", "--", "vboard", "set", "adc", "5"}, 0, ""},
        Outcome{{"run", "--", "vboard", "set", "edge", "1"}, 0, ""},
        // button, the old name of edge, still taken from scripts that use it.
        Outcome{
            {"run", "--", "vboard", "set", "button", "1"}, 0, "'button' is the old name of 'edge'"},
        Outcome{{"run", "--", "vboard", "set", "level", "1"}, 0, ""},
        Outcome{{"run", "--button", "unexported", "--", "vboard", "set", "edge", "1"},
                1,
                "the button's GPIO line is not exported on this board"},
        Outcome{{"run", "--log", "/dev/full", "--", "true"},
                1,
                "--log: cannot write /dev/full: No space left on device"},
        Outcome{{"demo", VOLTPROBE_BIN, "/nonexistent/presswatch"},
                1,
                "cannot run /nonexistent/presswatch"},
        // The board's layout: repeatable options, numbers read strictly.
        Outcome{{"run", "--gpio-chip", "A:992:32", "--gpio-chip", "B:1100:8", "--iio-device", "x",
                 "--iio-device", "y:7", "--", "test", "-L", "/sys/class/gpio/gpiochip1100"},
                0,
                ""},
        Outcome{{"run", "--gpio-chip", "A: 992:32", "--", "true"},
                2,
                "vboard run: --gpio-chip's BASE takes a whole number from 0 to 100000, not ' 992'"},
        Outcome{{"run", "--gpio-chip", "A:0x3e0:32", "--", "true"}, 2, "BASE takes a whole number"},
        Outcome{
            {"run", "--gpio-chip", "A:992:32\n", "--", "true"}, 2, "NGPIO takes a whole number"},
        Outcome{{"run", "--gpio-chip", "A:992:0", "--", "true"}, 2, "from 1 to 65535, not 0"},
        Outcome{{"run", "--gpio-chip", "A:100001:8", "--", "true"}, 2, "to 100000, not 100001"},
        Outcome{{"run", "--gpio-chip", "A:992", "--", "true"},
                2,
                "--gpio-chip takes LABEL:BASE:NGPIO, not 'A:992'"},
        Outcome{{"run", "--gpio-chip", ":992:32", "--", "true"}, 2, "--gpio-chip needs a name"},
        Outcome{{"run", "--gpio-chip", "A:0:32", "--gpio-chip", "B:31:8", "--", "true"},
                2,
                "the lines of B and A overlap"},
        Outcome{{"run", "--gpio-chip", "A:992:16", "--", "true"},
                2,
                "--button-line: the first chip, A, has 16 lines, so no line 30"},
        Outcome{{"run", "--gpio-chip", "A:992:16", "--button-line", "16", "--", "true"},
                2,
                "--button-line takes a whole number from 0 to 15, not 16"},
        Outcome{{"run", "--button-line", "+3", "--", "true"}, 2, "not '+3'"},
        Outcome{{"run", "--button-line", "3", "--button-line", "4", "--", "true"},
                2,
                "--button-line given twice"},
        Outcome{{"run", "--gpio-chip", "A:992:32", "--gpio-base", "0", "--", "true"},
                2,
                "--gpio-base and --gpio-chip do not go together"},
        Outcome{{"run", "--iio-device", "x:-1", "--", "true"}, 2, "COUNT takes a whole number"},
        Outcome{{"run", "--iio-device", "x:1000000000000000001", "--", "true"},
                2,
                "not 1000000000000000001"},
        Outcome{{"run", "--iio-device", "a/b", "--", "true"}, 2, "--iio-device needs a name"},
        Outcome{{"shell", "--converter-name", ""}, 2, "--converter-name needs a name"},
        Outcome{{"shell", "--iio-device", "x: 1"}, 2, "vboard shell: --iio-device's COUNT"}));

// The package's units run both monitors as an unprivileged user: on the
// desk they run so too, and read the board as they read a real one. Each
// monitor is seen running as that user (real, effective, saved and file
// system IDs alike), the one voltprobe there is prints the converter's
// count while it does (a process that gave up root never gets it back),
// and presswatch hears a press.
TEST_F(VboardTool, TheMonitorsRunAsAnUnprivilegedUserAsTheUnitsRunThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a board made without root maps no other user to run them as";
    // The programs from a folder every user reaches, as an installed
    // package's are: the build's may lie under a folder of root's alone.
    char folder[] = "/tmp/vboard-programs-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::filesystem::path programs(folder);
    std::filesystem::permissions(
        programs, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
    std::filesystem::copy_file(PRESSWATCH_BIN, programs / "presswatch");
    std::filesystem::copy_file(VOLTPROBE_BIN, programs / "voltprobe");
    const std::string user = "1001";
    tool.emplace(std::vector<std::string>{
        vboard_bin, "run", "--adc", "2048", "--button", "periodic:every=300ms,hold=100ms",
        "--wait-for", "edges", "--",
        // A sanitizer's settings name files under the build, which that
        // user may not reach either; the programs run without them.
        "env", "-u", "TSAN_OPTIONS", "-u", "ASAN_OPTIONS", "-u", "LSAN_OPTIONS", "-u",
        "UBSAN_OPTIONS", "setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "sh",
        "-c", "\"$1\"/presswatch & \"$1\"/voltprobe & wait", "sh", programs.string()});
    const std::string as_user = "\t" + user + "\t" + user + "\t" + user + "\t" + user;
    std::map<std::string, pid_t> monitor;
    for (const std::string name : {"presswatch", "voltprobe"}) {
        ASSERT_TRUE(eventually([&] { return pids_named(name).size() == 1; }))
            << name << " never ran alone: " << ::testing::PrintToString(others_running());
        monitor[name] = pids_named(name).front();
        EXPECT_EQ(status_line(monitor[name], "Uid"), as_user) << name << "'s user";
        EXPECT_EQ(status_line(monitor[name], "Gid"), as_user) << name << "'s group";
    }
    const auto lines = lines_until(
        *tool,
        [](const std::vector<std::string>& seen) {
            return std::count(seen.begin(), seen.end(), testing_support::volts_line(2048)) > 0 &&
                   std::count(seen.begin(), seen.end(), "Button is pressed") > 0;
        },
        "a voltage line and a press");
    // The voltage lines came from the one voltprobe seen as that user, and
    // it still is.
    EXPECT_EQ(pids_named("voltprobe"), std::vector<pid_t>{monitor["voltprobe"]});
    EXPECT_EQ(status_line(monitor["voltprobe"], "Uid"), as_user);
    const int status = tool->stop(SIGTERM);
    std::filesystem::remove_all(programs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");
}

// A board held back (its process stopped for a while, as a starved machine
// would hold it) says how far behind its pattern it plays: at least the
// least it reports, at most as long as it has been held and more.
TEST_F(VboardTool, ABoardThatFallsBehindSaysHowFar)
{
    const std::string log = testing_support::temporary_file("vboard-behind");
    const auto launched = std::chrono::steady_clock::now();
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--button",
                                          "periodic:every=20ms,hold=10ms", "--log", log, "--",
                                          "sleep", "60"});
    // The board plays: a press is in its log.
    log_reaches(
        log,
        [](const auto& events) {
            return count_of(events, vboard::scenario::Event::Kind::edge, "1") > 0;
        },
        "a press");
    // The board's init, the tool's one child, plays the pattern.
    const std::string children = "/proc/" + std::to_string(tool->pid()) + "/task/" +
                                 std::to_string(tool->pid()) + "/children";
    pid_t board_pid = 0;
    std::ifstream(children) >> board_pid;
    ASSERT_GT(board_pid, 0) << "no child in " << children;
    ASSERT_EQ(kill(board_pid, SIGSTOP), 0);
    // Held for longer than the least lag reported: this sleep is the
    // stimulus, which a busy machine only lengthens.
    std::this_thread::sleep_for(vboard::Player::lag_to_report + 150ms);
    ASSERT_EQ(kill(board_pid, SIGCONT), 0);
    const std::regex report("vboard: the board is playing ([0-9]+\\.[0-9]{3}) s behind its "
                            "inputs' times: the machine does not keep its pace\n");
    std::smatch said;
    std::string text;
    EXPECT_TRUE(eventually([&] {
        text = tool->read_stderr();
        return std::regex_search(text, said, report);
    })) << "the board never said it was behind: "
        << text;
    // No board can be further behind than it has been playing; how far
    // behind it was before it was held is the machine's, which a busy one
    // makes more.
    const double lived =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
    if (!said.empty()) {
        const double behind = std::stod(said[1]);
        EXPECT_GE(behind, std::chrono::duration<double>(vboard::Player::lag_to_report).count())
            << text;
        EXPECT_LE(behind, lived) << text;
    }
    tool->stop(SIGTERM);
    unlink(log.c_str());
}

// A --log onto a FIFO nobody reads waits in its open; a SIGTERM then ends
// the tool as it asks, not as a failed open.
TEST_F(VboardTool, ASigtermWhileTheLogWaitsForItsReaderEndsWith143)
{
    const std::string folder = testing_support::temporary_folder("vboard-fifo");
    const std::string fifo = folder + "/log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--log", fifo, "--", "sleep", "5"});
    // The board's init tries the open again every few milliseconds, asleep
    // in between: then it waits for the FIFO's reader.
    ASSERT_TRUE(tool->wait_blocked_in(SYS_clock_nanosleep, patience))
        << "the tool never waited for the log's reader";
    EXPECT_FALSE(running_named("sleep")) << "the command ran before the log was open";
    kill(tool->pid(), SIGTERM);
    const auto status = status_within(patience);
    unlink(fifo.c_str());
    rmdir(folder.c_str());
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM) << tool->read_stderr();
}

// A program on the board cannot make it end abnormally through memory:
// under an address-space limit of twice the idle board's size, a control
// write of a mebibyte and hundreds of readers holding the longest text open
// leave it answering, and it ends as its command does.
TEST_F(VboardTool, UnderTwiceItsIdleSizeNoProgramCanMakeTheBoardFail)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is no board's idle size";
#endif
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--", "awk", "/^VmSize:/ { print $2 }",
                                          "/proc/1/status"});
    ASSERT_TRUE(status_within(patience));
    const auto idle = tool->read_line(patience);
    ASSERT_TRUE(idle && !idle->empty()) << tool->read_stderr();
    const long limit = std::stol(*idle) * 2 * 1024;
    const std::string raw = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
    // One reader (bash, whose descriptors go past 9) holds a thousand opens,
    // each shown the text.
    tool.emplace(std::vector<std::string>{
        "prlimit", "--as=" + std::to_string(limit), "--nofile=4096", "--", vboard_bin, "run", "--",
        "bash", "-c",
        "printf 'adc %04095d' 7 | dd iflag=fullblock bs=4099 count=1 status=none "
        "of=/sys/bus/.vboard/control; "
        "{ printf 'adc '; head -c 1048576 /dev/zero | tr '\\0' 8; } | "
        "dd iflag=fullblock bs=1048580 count=1 status=none of=/sys/bus/.vboard/control "
        "2>/dev/null && echo taken; "
        "for i in $(seq 1000); do exec {fd}<" +
            raw +
            " && read -r -n 1 -u $fd x; done; "
            "wc -c <" +
            raw});
    const auto status = status_within(patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << tool->read_stderr();
    EXPECT_EQ(tool->read_line(patience), "4095") << tool->read_stderr();
}

// A board laid out as Debian's gpio-mockup with a dynamic base, the button
// on line 3, and a second IIO device probed first: the button's line at its
// global number (the chip's base and the line's offset), every other line
// of a chip exporting too and a number past the chips refused, the devices
// in probe order, each named.
TEST_F(VboardTool, RunLaysTheBoardOutAsItsOptionsSay)
{
    tool.emplace(std::vector<std::string>{
        vboard_bin,
        "run",
        "--gpio-chip",
        "gpio-mockup-A:992:32",
        "--gpio-chip",
        "second:1100:8",
        "--iio-device",
        "other-adc:7",
        "--iio-device",
        "temp",
        "--converter-name",
        "ads1015",
        "--button",
        "unexported",
        "--button-line",
        "3",
        "--",
        "sh",
        "-c",
        "cat /sys/class/gpio/gpiochip992/label /sys/class/gpio/gpiochip1100/base; "
        "echo 1108 >/sys/class/gpio/export || echo refused 1108; "
        "echo 1022 >/sys/class/gpio/export && cat /sys/class/gpio/gpio1022/value; "
        "echo 995 >/sys/class/gpio/export && cat /sys/class/gpio/gpio995/direction; "
        "for k in 0 1 2; do d=/sys/bus/iio/devices/iio:device$k; "
        "echo \"$(cat $d/name) $(cat $d/in_voltage0_raw)\"; done"});
    const auto status = status_within(patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << tool->read_stderr();
    std::vector<std::string> lines;
    while (auto line = tool->read_line(0ms))
        lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"gpio-mockup-A", "1100", "refused 1108", "0", "in",
                                               "other-adc 7", "temp 0", "ads1015 2048"}));
}

// Boards side by side: each hears its own presses alone, none waits for
// another, and none sets a host name: its command, in the board's own UTS
// namespace, sees the machine's. (The kernel's notification of a host
// name's change is machine-wide, raised by whatever sets one in any
// namespace, so it cannot say which board did.)
TEST_F(VboardTool, BoardsSideBySideHearOnlyTheirOwnPresses)
{
    const std::string& host = testing_support::machine_host_name();
    ASSERT_FALSE(host.empty());
    constexpr std::size_t boards = 8;
    const std::string folder = testing_support::temporary_folder("vboard-side");
    // Board i: presswatch, and once it holds the line open, i % 3 + 1 presses,
    // each a press once presswatch has printed the line of the one before;
    // then, once every board has pressed, presswatch goes round its wait a
    // few more times (another board's press would have come by then) and is
    // ended, and its lines are shown.
    const std::string presses =
        "out=\"$2/out.$4\"; \"$0\" >\"$out\" & p=$!; "
        "until ls -l /proc/$p/fd 2>/dev/null | grep -q '/value$'; do sleep 0.05; done; "
        "n=0; while [ $n -lt \"$1\" ]; do vboard set edge 1; n=$((n+1)); "
        "until [ \"$(grep -c . \"$out\")\" -ge $n ]; do sleep 0.01; done; vboard set edge 0; done; "
        ": >\"$2/done.$4\"; "
        "until [ \"$(ls \"$2\" | grep -c '^done')\" -ge \"$3\" ]; do sleep 0.05; done; "
        "w() { awk '/^voluntary_ctxt_switches/ { print $2 }' /proc/$p/status; }; "
        "s=$(w); until [ \"$(w)\" -ge $((s + 50)) ]; do sleep 0.05; done; "
        "kill $p; wait $p 2>/dev/null; cat \"$out\"; echo \"host $(uname -n)\"";
    std::deque<vboard::Program> tools;
    for (std::size_t i = 0; i < boards; ++i)
        tools.emplace_back(std::vector<std::string>{
            vboard_bin, "run", "--", "sh", "-c", presses, PRESSWATCH_BIN, std::to_string(i % 3 + 1),
            folder, std::to_string(boards), std::to_string(i)});
    for (std::size_t i = 0; i < boards; ++i) {
        const int status = tools[i].wait(patience).value_or(-1);
        EXPECT_EQ(status, 0) << "board " << i << ": " << tools[i].read_stderr();
        std::size_t lines = 0;
        std::string seen_host = "(no host line)";
        while (auto line = tools[i].read_line(0ms)) {
            lines += *line == "Button is pressed" ? 1u : 0u;
            if (line->rfind("host ", 0) == 0)
                seen_host = line->substr(5);
        }
        EXPECT_EQ(lines, i % 3 + 1) << "board " << i;
        EXPECT_EQ(seen_host, host) << "board " << i << " set a host name";
    }
    std::filesystem::remove_all(folder);
}

} // namespace

namespace
{

TEST_F(VboardTool, RunReportsAHeldButtonOnceToAReaderThatOpensTheLine)
{
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--adc", "absent", "--button", "held",
                                          "--", PRESSWATCH_BIN});
    EXPECT_EQ(tool->read_line(patience), "Button is pressed");
    EXPECT_EQ(lines_after_waits(*tool), std::vector<std::string>{});
}

struct WiredRun {
    const char* name;
    const char* before; // what the command does to the line before presswatch runs
    std::vector<std::string> lines;
};

std::ostream& operator<<(std::ostream& os, const WiredRun& r)
{
    return os << r.name;
}

class ActiveLowWiring : public VboardTool, public ::testing::WithParamInterface<WiredRun>
{
};

// A button that pulls the line low, pressed once: with active_low 1
// presswatch reports the press when it happens; with active_low 0 the line
// reads 1 at rest, so it reports at the start and at the release. The press
// comes once presswatch waits, and the lines are taken once the board has
// played the release and presswatch has gone round its wait again.
TEST_P(ActiveLowWiring, PresswatchSeesThePressAsTheLineIsSet)
{
    const std::string folder = testing_support::temporary_folder("vboard-wiring");
    const std::string schedule = folder + "/press.trace";
    std::ofstream(schedule) << vboard::scenario::trace_header
                            << "\n0 gpio 0\n0.3 edge 1\n0.7 edge 0\n";
    const std::string log = folder + "/log.trace";
    const std::string script = std::string(GetParam().before) + "exec " + PRESSWATCH_BIN;
    tool.emplace(std::vector<std::string>{
        vboard_bin, "run", "--adc", "absent", "--wiring", "active-low", "--button",
        "schedule:" + schedule, "--wait-for", "edges", "--log", log, "--", "sh", "-c", script});
    log_reaches(
        log,
        [](const auto& events) {
            return count_of(events, vboard::scenario::Event::Kind::edge, "0") > 0;
        },
        "the release");
    EXPECT_EQ(lines_after_waits(*tool), GetParam().lines);
    tool->stop(SIGTERM);
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    ActiveLow, ActiveLowWiring,
    ::testing::Values(
        WiredRun{"Set", "echo 1 > /sys/class/gpio/gpio30/active_low && ", {"Button is pressed"}},
        WiredRun{"LeftAtZero", "", {"Button is pressed", "Button is pressed"}}),
    [](const auto& run) { return std::string(run.param.name); });

} // namespace
