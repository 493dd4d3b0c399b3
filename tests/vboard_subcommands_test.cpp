// The vboard tool's subcommands, run as a user runs them: the board's inputs
// following each signal and pattern, a trace recorded and replayed, the
// keyboard, the shell, and what bad input gets.
#include "scenario/trace.hpp"
#include "vboard_tool.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/syscall.h>

namespace
{

using namespace tool_test;
using vboard::scenario::Event;

const std::string pressed = "Button is pressed";

std::string volts_for(unsigned long long count)
{
    return testing_support::volts_line(count);
}

// The lines without repeats in a row: what a slowly changing input shows
// whatever the phase of the sampling.
std::vector<std::string> changes(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (kept.empty() || kept.back() != line)
            kept.push_back(line);
    return kept;
}

std::vector<std::string> only(const std::vector<std::string>& lines, bool presses)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if ((line == pressed) == presses)
            kept.push_back(line);
    return kept;
}

// A fixture with a folder of its own for traces and scripts.
class Subcommand : public VboardTool
{
protected:
    void SetUp() override
    {
        VboardTool::SetUp();
        dir = testing_support::temporary_folder("vboard-test");
    }
    void TearDown() override
    {
        VboardTool::TearDown();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    std::string file(const std::string& name, const std::string& text, bool executable = false)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        if (executable)
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // What the tool printed while it ran for the span, after which it is
    // asked to end.
    std::vector<std::string> lines_of(const std::vector<std::string>& args,
                                      std::chrono::milliseconds span)
    {
        tool.emplace(testing_support::with_args({vboard_bin}, args));
        auto lines = tool->read_lines_for(span);
        tool->stop(SIGTERM);
        EXPECT_EQ(tool->read_stderr(), "");
        return lines;
    }

    std::string dir;
};

// A trace of three converter steps, far apart from voltprobe's samples.
const std::string steps =
    std::string(vboard::scenario::trace_header) + "\n0 adc 100\n0.75 adc 2000\n1.75 adc 4000\n";
const std::vector<std::string> steps_seen = {volts_for(100), volts_for(2000), volts_for(4000)};

struct Signal {
    const char* name;
    std::string given; // "@" stands for the test's folder
};

std::ostream& operator<<(std::ostream& os, const Signal& s)
{
    return os << s.given;
}

class SignalOnTheConverter : public Subcommand, public ::testing::WithParamInterface<Signal>
{
};

// Every line voltprobe prints is the line for a count the signal put on the
// converter, as the board's log of what it did says.
TEST_P(SignalOnTheConverter, GivesTheLinesOfTheCountsItProduced)
{
    std::string given = GetParam().given;
    if (given == "trace")
        given = "trace:" + file("steps.trace", steps);
    const std::string log = dir + "/log.trace";
    const auto lines = lines_of(
        {"run", "--adc", given, "--button", "unexported", "--log", log, "--", VOLTPROBE_BIN},
        2300ms);
    ASSERT_GE(lines.size(), 4u);

    std::set<std::string> produced;
    long long lowest = -1;
    long long highest = -1;
    for (const Event& event : vboard::scenario::read_trace_file(log)) {
        ASSERT_EQ(event.kind, Event::Kind::adc);
        const long long count = std::stoll(event.text);
        produced.insert(volts_for(static_cast<unsigned long long>(count)));
        lowest = lowest < 0 ? count : std::min(lowest, count);
        highest = std::max(highest, count);
    }
    for (const std::string& line : lines)
        EXPECT_EQ(produced.count(line), 1u) << line << " is no count the signal produced";

    const std::string name = GetParam().name;
    if (name == "Constant") {
        EXPECT_EQ(changes(lines), std::vector<std::string>{volts_for(1234)});
    } else if (name == "Trace") {
        EXPECT_EQ(changes(lines), steps_seen);
    } else {
        EXPECT_GE(changes(lines).size(), 3u) << "the converter hardly moved";
    }
    if (name == "Sine") {
        EXPECT_EQ(lowest, 1000);
        EXPECT_EQ(highest, 3000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalOnTheConverter,
    ::testing::Values(Signal{"Constant", "1234"}, Signal{"Sweep", "sweep:period=2s,step=20ms"},
                      Signal{"Sine", "sine:period=1s,min=1000,max=3000,step=25ms"},
                      Signal{"Walk", "walk:step=200,noise=50,every=20ms,seed=3"},
                      Signal{"Trace", "trace"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Subcommand, PressScheduleGivesExactlyItsPresses)
{
    // Four edges at level 1, two of them with no release between.
    const std::string schedule =
        file("presses.trace", std::string(vboard::scenario::trace_header) +
                                  "\n0 gpio 0\n0.3 edge 1\n0.4 edge 0\n0.7 edge 1\n0.8 edge 0\n"
                                  "1.1 edge 1\n1.3 edge 1\n1.5 edge 0\n");
    const auto lines = lines_of(
        {"run", "--adc", "absent", "--button", "schedule:" + schedule, "--", PRESSWATCH_BIN},
        1900ms);
    EXPECT_EQ(lines, std::vector<std::string>(4, pressed));
}

TEST_F(Subcommand, PeriodicPressesGiveALineEach)
{
    const auto lines = lines_of(
        {"run", "--button", "periodic:every=300ms,hold=50ms", "--", PRESSWATCH_BIN}, 1050ms);
    EXPECT_EQ(lines, std::vector<std::string>(3, pressed));
}

// A bouncing contact raises several edges at level 1 in a few
// milliseconds: presswatch prints once for each edge that its wait reported
// and its read then saw at 1, never more.
TEST_F(Subcommand, BouncesGiveOneLinePerReportedEdgeAtLevelOne)
{
    // The presswatch built here, traced natively even in an emulated run.
    if (testing_support::strace_path().empty())
        GTEST_SKIP() << "strace is not installed; it counts the reads of this test";
    testing_support::TraceFile trace;
    const auto lines = lines_of(
        testing_support::with_args({"run", "--adc", "absent", "--button",
                                    "bounce:every=400ms,edges=6,within=5ms,hold=100ms", "--"},
                                   testing_support::traced({PRESSWATCH_BIN}, "read", trace.path(),
                                                           vboard::gpio_value_path)),
        // Presses at 0, 400 and 800 ms: the run ends halfway between the
        // last one's edges and the next, so that no read is cut off from
        // its line however slow the machine.
        1000ms);
    int reads_of_one = 0;
    for (const testing_support::Call& call : trace.calls())
        reads_of_one +=
            call.name == "read" && std::regex_match(call.args, std::regex(R"(\d+, "1", 1)"));
    EXPECT_EQ(only(lines, true).size(), static_cast<std::size_t>(reads_of_one));
    EXPECT_GE(lines.size(), 3u) << "fewer lines than presses";
    EXPECT_LE(lines.size(), 3u * 6) << "more lines than edges";
}

// What the monitors print on a board is what they print again on a board
// replaying a trace recorded from it.
TEST_F(Subcommand, RecordedTraceReplaysToTheSameLines)
{
    const std::string adc = "trace:" + file("steps.trace", steps);
    const std::string button =
        "schedule:" + file("presses.trace", std::string(vboard::scenario::trace_header) +
                                                "\n0 gpio 0\n0.4 edge 1\n0.5 edge 0\n"
                                                "1.4 edge 1\n1.5 edge 0\n");
    const std::string recorded = dir + "/recorded.trace";
    const std::string monitors =
        std::string(VOLTPROBE_BIN) + " & v=$!; " + PRESSWATCH_BIN + " & p=$!; ";
    const auto live =
        lines_of({"run", "--adc", adc, "--button", button, "--", "sh", "-c",
                  monitors + vboard_bin + " record --for 2.6s -o " + recorded + "; kill $v $p"},
                 2900ms);
    const auto events = vboard::scenario::read_trace_file(recorded);
    ASSERT_GE(events.size(), 7u);

    const auto replayed = lines_of(
        {"replay", recorded, "--", "sh", "-c", monitors + "sleep 2.6; kill $v $p"}, 2900ms);
    EXPECT_EQ(changes(only(live, false)), steps_seen);
    EXPECT_EQ(changes(only(replayed, false)), steps_seen);
    EXPECT_EQ(only(live, true).size(), 2u);
    EXPECT_EQ(only(replayed, true), only(live, true));
}

TEST_F(Subcommand, ReplayAtTwiceTheSpeedTakesHalfTheTime)
{
    const std::string trace = file("steps.trace", steps);
    const auto lines = lines_of({"replay", "--speed", "2", trace, "--", VOLTPROBE_BIN}, 1400ms);
    EXPECT_EQ(changes(lines), steps_seen);
}

// Any finite speed above 0 plays: a huge one plays the whole trace at
// once, a tiny one the first instant alone (its other times are infinitely
// far), as the log of what the board played says: the counts skipped,
// replaced at once by the next, among them.
TEST_F(Subcommand, ReplayAtAnExtremeSpeedPlaysWhatIsDue)
{
    const std::string trace = file("steps.trace", steps);
    const std::string attribute = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
    struct Case {
        const char* speed;
        const char* last_count;
        std::vector<std::string> logged;
    };
    // At once, the converter's last count replaces the one before it.
    for (const Case& c :
         {Case{"1e300",
               "4000",
               {"0.000000000 adc 100", "0.750000000 adc 2000", "1.750000000 adc 4000"}},
          Case{"1e-300", "100", {"0.000000000 adc 100"}}}) {
        const std::string log = dir + "/log.trace";
        // The command waits for the count the speed leads to.
        tool.emplace(std::vector<std::string>{
            vboard_bin, "replay", "--speed", c.speed, "--log", log, trace, "--", "sh", "-c",
            std::string("until [ \"$(cat ") + attribute + ")\" = " + c.last_count +
                " ]; do sleep 0.01; done"});
        const auto status = status_within(5s);
        ASSERT_TRUE(status) << c.speed << ": the count never came";
        EXPECT_EQ(*status, 0) << c.speed << ": " << tool->read_stderr();
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "# wiring active-high");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.logged) << c.speed;
    }
}

// A shell on the board, its commands moving the inputs with vboard set. Each
// step waits for the one before to have shown (a line out, the line held
// open, presswatch back in its poll), never for a set time.
TEST_F(Subcommand, ShellCommandsSetTheCountAndPressTheButton)
{
    const auto wait_for = [](const std::string& condition) {
        return "until " + condition + "; do sleep 0.01; done\n";
    };
    const std::string script = file(
        "shell",
        "#!/bin/sh\nv_out=\"$(dirname \"$0\")/v.out\" p_out=\"$(dirname \"$0\")/p.out\"\n" +
            std::string(VOLTPROBE_BIN) + " >\"$v_out\" & v=$!\n" +
            wait_for("grep -qx '" + volts_for(2048) + "' \"$v_out\"") +
            "vboard set adc 1234 || exit 9\n" +
            wait_for("grep -qx '" + volts_for(1234) + "' \"$v_out\"") + PRESSWATCH_BIN +
            " >\"$p_out\" & p=$!\n" +
            // Holding the line open, and back in its poll.
            wait_for("[ \"$(ls -l /proc/$p/fd 2>/dev/null | grep -c gpio30/value)\" = 1 ]") +
            wait_for("[ \"$(cut -d' ' -f1 /proc/$p/syscall 2>/dev/null)\" = " +
                     std::to_string(SYS_poll) + " ]") +
            "vboard set press || exit 9\n" + wait_for("grep -qx '" + pressed + "' \"$p_out\"") +
            "kill $v $p; wait\ncat \"$v_out\" \"$p_out\"\n",
        true);
    tool.emplace(std::vector<std::string>{"env", "SHELL=" + script, vboard_bin, "shell"});
    const auto status = status_within(10s);
    ASSERT_TRUE(status) << tool->read_stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::vector<std::string> lines;
    while (auto line = tool->read_line(0ms))
        lines.push_back(*line);
    EXPECT_EQ(changes(only(lines, false)),
              (std::vector<std::string>{volts_for(2048), volts_for(1234)}));
    EXPECT_EQ(only(lines, true), std::vector<std::string>{pressed});
}

// vboard set and the player both hand the count to the board: a set racing
// a sweep that changes the count every millisecond stops neither, and a
// reader never sees an empty or partial count.
TEST_F(Subcommand, SetAdcRacingThePlayerStopsNeither)
{
    const std::string script =
        file("race",
             "#!/bin/sh\n"
             "( i=0; while [ $i -lt 500 ]; do c=$(cat /sys/bus/iio/devices/iio:device0/"
             "in_voltage0_raw); case $c in ''|*[!0-9]*) echo \"torn: '$c'\"; exit 1;; esac; "
             "i=$((i+1)); done ) & r=$!\n"
             "i=0; while [ $i -lt 100 ]; do vboard set adc 7 || exit 9; i=$((i+1)); done\n"
             "wait $r\n",
             true);
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--adc", "sweep:period=200ms,step=1ms",
                                          "--", script});
    const auto status = status_within(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(tool->read_lines_for(0ms), std::vector<std::string>{});
    EXPECT_EQ(tool->read_stderr(), "");
}

// Driven through a terminal: the space bar presses the button, q quits.
TEST_F(Subcommand, InteractivePressesOnTheSpaceBarAndQuitsOnQ)
{
    if (system("command -v tmux >/dev/null") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const std::string tmux = "tmux -S " + dir + "/tmux";
    const auto screen = [&] {
        std::string text;
        if (std::FILE* pane = popen((tmux + " capture-pane -p 2>/dev/null").c_str(), "r")) {
            char chunk[4096];
            while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pane))
                text.append(chunk, n);
            pclose(pane);
        }
        return text;
    };
    const auto shows = [&](const std::string& what) {
        for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(10ms))
            if (screen().find(what) != std::string::npos)
                return true;
        return false;
    };
    const std::string command = vboard_bin + " interactive " + VOLTPROBE_BIN + " " +
                                PRESSWATCH_BIN + "; echo ended $?; sleep 5";
    ASSERT_EQ(system((tmux + " new-session -d -x 120 -y 50 '" + command + "'").c_str()), 0);
    EXPECT_TRUE(shows("0.9 V")) << screen();
    EXPECT_EQ(system((tmux + " send-keys Space").c_str()), 0);
    EXPECT_TRUE(shows(pressed)) << screen();
    EXPECT_EQ(system((tmux + " send-keys Up").c_str()), 0);
    EXPECT_TRUE(shows(volts_for(2048 + 256))) << screen();
    EXPECT_EQ(system((tmux + " send-keys q").c_str()), 0);
    EXPECT_TRUE(shows("ended 0")) << screen();
    EXPECT_EQ(system((tmux + " kill-server").c_str()), 0);
}

// A terminal that goes away: the kernel's SIGHUP reaches vboard, the session
// leader of the window, alone; everything on the board must end with it.
TEST_F(Subcommand, ClosingTheTerminalEndsEverythingOnTheBoard)
{
    if (system("command -v tmux >/dev/null") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const std::string tmux = "tmux -S " + dir + "/tmux";
    const std::string command = vboard_bin + " run --button periodic:every=1s -- sh -c \"" +
                                VOLTPROBE_BIN + " & " + PRESSWATCH_BIN + "\"";
    ASSERT_EQ(system((tmux + " new-session -d '" + command + "'").c_str()), 0);
    for (int i = 0; i < 300 && !(running_named("presswatch") && running_named("voltprobe")); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(running_named("presswatch") && running_named("voltprobe"));
    EXPECT_EQ(system((tmux + " kill-server").c_str()), 0);
    EXPECT_TRUE(all_gone_within(2s))
        << "left running: " << ::testing::PrintToString(others_running());
}

// A trace of the button and the converter with times that need every
// digit: the log of a whole replay of it is the trace again, at any speed
// that plays it whole.
TEST_F(Subcommand, TheLogOfAWholeReplayIsTheTraceAgain)
{
    std::string text = std::string(vboard::scenario::trace_header) + "\n0 gpio 0\n";
    for (int i = 0; i < 30; ++i)
        text += "0." + std::to_string(100000000 + i * 1234567) + " adc " + std::to_string(i) + "\n";
    text += "0.400000001 edge 1\n0.400000002 edge 0\n0.500000003 adc-bare 6\n"
            "0.500000004 adc 7\\n\n0.6 adc-absent\n";
    const std::string trace = file("whole.trace", text);
    const auto expected = vboard::scenario::read_trace_file(trace);
    for (const char* speed : {"1", "1e6", "1e300"}) {
        const std::string log = dir + "/log.trace";
        tool.emplace(std::vector<std::string>{vboard_bin, "replay", "--speed", speed, "--log", log,
                                              trace, "--", "sleep", "0.9"});
        const auto status = status_within(5s);
        ASSERT_TRUE(status) << speed;
        EXPECT_EQ(*status, 0) << speed << ": " << tool->read_stderr();
        EXPECT_EQ(vboard::scenario::read_trace_file(log), expected) << speed;
    }
}

// --log onto the trace being replayed is refused before anything is
// written, whatever path names it.
TEST_F(Subcommand, ALogOntoTheReplayedTraceIsRefused)
{
    const std::string trace = file("steps.trace", steps);
    for (const std::string& log : {trace, dir + "/./steps.trace"}) {
        tool.emplace(
            std::vector<std::string>{vboard_bin, "replay", "--log", log, trace, "--", "true"});
        const auto status = status_within(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 2 << 8);
        EXPECT_NE(tool->read_stderr().find("is the trace being replayed"), std::string::npos);
        EXPECT_EQ(vboard::scenario::read_trace_file(trace).size(), 3u) << "the trace was cut";
    }
}

// The log says how the button was wired and holds what vboard set did;
// replay honours the wiring, so presswatch prints as many lines again.
TEST_F(Subcommand, TheLogKeepsTheWiringAndTheCommandsChangesForReplay)
{
    const std::string log = dir + "/run.trace";
    const std::string watch = std::string(PRESSWATCH_BIN) + " & p=$!; ";
    const std::string presses = "vboard set edge 1; sleep 0.2; vboard set edge 0; sleep 0.2; "
                                "vboard set level 1; sleep 0.2; vboard set level 1; "
                                "vboard set adc 77; sleep 0.2; printf 'adc 78' >" +
                                std::string(vboard::board_control_path) + "; sleep 0.2; kill $p";
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--wiring", "active-low", "--log", log,
                                          "--", "sh", "-c", watch + "sleep 0.3; " + presses});
    ASSERT_TRUE(status_within(10s));
    std::vector<std::string> run_lines;
    while (auto line = tool->read_line(0ms))
        run_lines.push_back(*line);
    vboard::scenario::TraceSettings settings;
    const auto events = vboard::scenario::read_trace_file(log, &settings);
    EXPECT_EQ(settings.wiring, "active-low");
    std::vector<std::string> changes;
    changes.reserve(events.size());
    for (const auto& e : events)
        changes.push_back(vboard::scenario::trace_line(e).substr(12));
    EXPECT_EQ(changes, (std::vector<std::string>{"adc 2048\n", "gpio 0\n", "edge 1\n", "edge 0\n",
                                                 "edge 1\n", "adc 77\n", "adc-bare 78\n"}));
    ASSERT_FALSE(run_lines.empty()) << tool->read_stderr();

    tool.emplace(std::vector<std::string>{vboard_bin, "replay", log, "--", "sh", "-c",
                                          watch + "sleep 1.4; kill $p"});
    ASSERT_TRUE(status_within(10s));
    std::vector<std::string> replay_lines;
    while (auto line = tool->read_line(0ms))
        replay_lines.push_back(*line);
    EXPECT_EQ(replay_lines, run_lines);
}

// An edge on a line the trace left unexported: on a board whose GPIO class
// has no export file the edge exports the line at its level, as a board
// exported by hand at that instant; where the class has an export file (a
// chip's layout), only a write to it exports, and the playing stops there.
TEST_F(Subcommand, ReplayOfAnEdgeOnAnUnexportedLine)
{
    const std::string trace = file("unexported.trace", std::string(vboard::scenario::trace_header) +
                                                           "\n0 gpio-unexported\n0.2 edge 1\n");
    // After the edge: the value of every line exported then, if any.
    const std::string values = "sleep 0.5; cat /sys/class/gpio/gpio[0-9]*/value 2>/dev/null";
    struct Case {
        std::vector<std::string> layout;
        int status;
        std::optional<std::string> printed;
        const char* said;
    };
    for (const Case& c :
         {Case{{}, 0, "1", ""}, Case{{"--gpio-chip", "mock:992:32"},
                                     1,
                                     std::nullopt,
                                     "vboard: the board stopped playing: the button's GPIO line is "
                                     "not exported on this board\n"}}) {
        std::vector<std::string> args = {vboard_bin, "replay"};
        args.insert(args.end(), c.layout.begin(), c.layout.end());
        args.insert(args.end(), {trace, "--", "sh", "-c", values});
        tool.emplace(args);
        EXPECT_EQ(tool->read_line(5s), c.printed);
        const auto status = status_within(5s);
        ASSERT_TRUE(status) << "the replay did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
        EXPECT_EQ(tool->read_stderr(), c.said);
    }
}

TEST_F(Subcommand, MalformedTraceIsNamedWithItsLine)
{
    const std::string trace =
        file("bad.trace", std::string(vboard::scenario::trace_header) + "\n0 adc 1\n1 press\n");
    tool.emplace(std::vector<std::string>{vboard_bin, "replay", trace, "--", "true"});
    const auto status = status_within(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(tool->read_stderr().find(trace + ":3: unknown event 'press'"), std::string::npos)
        << tool->read_stderr();
}

TEST_F(Subcommand, EverySubcommandExplainsItself)
{
    for (const char* name : {"demo", "interactive", "run", "replay", "shell", "set", "record"})
        for (const std::vector<std::string>& asked :
             {std::vector<std::string>{vboard_bin, name, "--help"},
              std::vector<std::string>{vboard_bin, "help", name}}) {
            tool.emplace(asked);
            const auto status = status_within(5s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name;
            EXPECT_EQ(
                tool->read_line(1s).value_or("").rfind(std::string("usage: vboard ") + name, 0), 0u)
                << ::testing::PrintToString(asked);
        }
    tool.emplace(std::vector<std::string>{vboard_bin, "--version"});
    ASSERT_TRUE(status_within(5s));
    EXPECT_EQ(tool->read_line(1s), "vboard " VBOARD_VERSION);
}

} // namespace

namespace
{

// vboard record on a board whose converter holds odd bytes: the trace keeps
// them, and replaying it gives voltprobe the same text.
using Recording = BoardTest;

TEST_F(Recording, KeepsEveryByteOfTheConvertersTextAndReplaysIt)
{
    const std::string odd("12\0 3\r\t\xff\\n", 10);
    board->set_adc(odd + "\n");
    const std::string name = testing_support::temporary_file("vboard-record");
    start({VBOARD_BIN, "record", "--for", "1.2s", "-o", name});
    EXPECT_EQ(program->wait(5s), 0) << program->read_stderr();
    const auto events = vboard::scenario::read_trace_file(name);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, vboard::scenario::Event::Kind::adc);
    EXPECT_EQ(events[0].text, odd);

    start({VOLTPROBE_BIN});
    const auto live = program->read_line(2s);
    program->stop(SIGTERM);
    start({VBOARD_BIN, "replay", name, "--", "sh", "-c",
           "timeout 0.8 " + std::string(VOLTPROBE_BIN) + "; true"});
    const auto replayed = program->read_line(3s);
    EXPECT_EQ(replayed, live);
    EXPECT_EQ(live, "0.0053 V");
    unlink(name.c_str());
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (const char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        out += two;
    }
    return out;
}

// Every line of the converter's text, with or without a newline at its end,
// up to the most sysfs shows: recorded exactly, and replayed exactly.
TEST_F(Recording, KeepsEveryLineOfTheTextAndReplaysTheSameBytes)
{
    std::string longest;
    while (longest.size() < vboard::attribute_limit)
        longest += "4095\n";
    longest.resize(vboard::attribute_limit);
    for (const std::string& text : {std::string("5\n\n"), std::string("6"),
                                    std::string("1\n2\n3\n"), std::string(""), longest}) {
        board->set_adc(text);
        const std::string name = testing_support::temporary_file("vboard-record");
        start({VBOARD_BIN, "record", "--for", "0.6s", "-o", name});
        EXPECT_EQ(program->wait(5s), 0) << program->read_stderr();
        const auto events = vboard::scenario::read_trace_file(name);
        ASSERT_FALSE(events.empty()) << hex(text);
        EXPECT_EQ(vboard::scenario::shown_text(events[0]), text) << hex(text);
        start({VBOARD_BIN, "replay", name, "--", "sh", "-c",
               // The recorded text comes a moment after the start.
               "a=/sys/bus/iio/devices/iio:device0/in_voltage0_raw; "
               "until [ -e $a ]; do sleep 0.01; done; od -An -v -tx1 $a | tr -d ' \\n'; echo"});
        EXPECT_EQ(program->wait(5s), 0) << program->read_stderr();
        EXPECT_EQ(program->read_line(1s), hex(text)) << hex(text);
        unlink(name.c_str());
    }
}

} // namespace
