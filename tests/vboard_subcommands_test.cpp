// The vboard tool's subcommands, run as a user runs them: the board's inputs
// following each signal and pattern, a trace recorded and replayed, the
// keyboard, the shell, and what bad input gets.
#include "scenario/trace.hpp"
#include "vboard_tool.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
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

    // The events of the schedule or trace file, as the board plays them.
    static std::vector<Event> events_of(const std::string& path)
    {
        return vboard::scenario::read_trace_file(path);
    }

    std::string dir;
};

// A trace of three converter steps, far apart from voltprobe's samples: the
// middle one lasts four of its passes, so that one a loaded machine holds
// back for a second still reads it.
const std::string steps =
    std::string(vboard::scenario::trace_header) + "\n0 adc 100\n0.75 adc 2000\n2.75 adc 4000\n";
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
// converter, as the board's log of what it did says. The signal's clock
// starts at voltprobe's first read, and the lines are taken until they show
// what the signal asks of them.
TEST_P(SignalOnTheConverter, GivesTheLinesOfTheCountsItProduced)
{
    std::string given = GetParam().given;
    const std::string name = GetParam().name;
    // The traces, and the lines they give: the steps, and the steps after a
    // converter absent at first (whose first count is then the first shown).
    const std::string absent_first = std::string(vboard::scenario::trace_header) +
                                     "\n0 adc-absent\n0.75 adc 2000\n2.75 adc 4000\n";
    std::vector<std::string> trace_seen = steps_seen;
    if (given == "trace")
        given = "trace:" + file("steps.trace", steps);
    if (given == "absent-first") {
        given = "trace:" + file("absent.trace", absent_first);
        trace_seen.erase(trace_seen.begin());
    }
    const bool traced = given.rfind("trace:", 0) == 0;
    const std::string log = dir + "/log.trace";
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--adc", given, "--button",
                                          "unexported", "--wait-for", "converter", "--log", log,
                                          "--", VOLTPROBE_BIN});
    const auto lines = lines_until(
        *tool,
        [&](const std::vector<std::string>& seen) {
            if (name == "Constant")
                return seen.size() >= 4;
            if (traced)
                return !seen.empty() && seen.back() == trace_seen.back();
            return seen.size() >= 4 && changes(seen).size() >= 3;
        },
        "the lines of the signal");
    tool->stop(SIGTERM);
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");

    std::set<std::string> produced;
    long long lowest = -1;
    long long highest = -1;
    for (const Event& event : vboard::scenario::read_trace_file(log)) {
        if (traced && event.kind == Event::Kind::adc_absent)
            continue;
        ASSERT_EQ(event.kind, Event::Kind::adc);
        const long long count = std::stoll(event.text);
        produced.insert(volts_for(static_cast<unsigned long long>(count)));
        lowest = lowest < 0 ? count : std::min(lowest, count);
        highest = std::max(highest, count);
    }
    for (const std::string& line : lines)
        EXPECT_EQ(produced.count(line), 1u) << line << " is no count the signal produced";

    if (name == "Constant") {
        EXPECT_EQ(changes(lines), std::vector<std::string>{volts_for(1234)});
    } else if (traced) {
        EXPECT_EQ(changes(lines), trace_seen);
    }
    // Four samples half a second apart span more than the sine's half
    // period: it has been at both ends.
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
                      Signal{"Trace", "trace"}, Signal{"TraceAbsentAtFirst", "absent-first"}),
    [](const auto& test) { return std::string(test.param.name); });

// Each edge at level 1 of a schedule gives its line, two in a row with no
// release between them included: every edge waits for presswatch to be
// back in its wait, and the lines are taken once the board has played the
// last and presswatch has gone round its wait again.
TEST_F(Subcommand, PressScheduleGivesExactlyItsPresses)
{
    const std::string schedule =
        file("presses.trace", std::string(vboard::scenario::trace_header) +
                                  "\n0 gpio 0\n0.3 edge 1\n0.4 edge 0\n0.7 edge 1\n0.8 edge 0\n"
                                  "1.1 edge 1\n1.3 edge 1\n1.5 edge 0\n");
    const auto planned = events_of(schedule);
    const std::string log = dir + "/log.trace";
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--adc", "absent", "--button",
                                          "schedule:" + schedule, "--wait-for", "edges", "--log",
                                          log, "--", PRESSWATCH_BIN});
    log_reaches(
        log, [&](const auto& events) { return events.size() >= planned.size(); },
        "the whole schedule");
    EXPECT_EQ(lines_after_waits(*tool),
              std::vector<std::string>(count_of(planned, Event::Kind::edge, "1"), pressed));
    tool->stop(SIGTERM);
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");
}

// The edges a board's log holds, how many of them are presses, and whether
// the last is a press its listener may not have read before it was ended.
struct PressesPlayed {
    std::vector<std::string> edges;
    std::size_t presses;
    std::size_t unread;
};

PressesPlayed presses_played(const std::string& log)
{
    PressesPlayed played{{}, 0, 0};
    for (const Event& event : vboard::scenario::read_trace_file(log))
        if (event.kind == Event::Kind::edge)
            played.edges.push_back(event.text);
    played.presses =
        static_cast<std::size_t>(std::count(played.edges.begin(), played.edges.end(), "1"));
    played.unread = !played.edges.empty() && played.edges.back() == "1" ? 1 : 0;
    return played;
}

// A line for each press of the pattern, each press waiting for presswatch
// to wait. The run is ended after three lines: every press the board
// played before it ended has its line, but the last one when presswatch was
// ended before it read it (the board's last edge is then that press's).
TEST_F(Subcommand, PeriodicPressesGiveALineEach)
{
    const std::string log = dir + "/log.trace";
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--button",
                                          "periodic:every=300ms,hold=50ms", "--wait-for", "edges",
                                          "--log", log, "--", PRESSWATCH_BIN});
    auto lines = lines_until(
        *tool, [](const std::vector<std::string>& seen) { return seen.size() >= 3; },
        "three lines");
    tool->stop(SIGTERM);
    for (const std::string& line : rest_of(*tool))
        lines.push_back(line);
    EXPECT_EQ(only(lines, false), std::vector<std::string>{});
    const auto [edges, presses, unread] = presses_played(log);
    EXPECT_GE(presses, 3u);
    EXPECT_LE(lines.size(), presses) << ::testing::PrintToString(edges);
    EXPECT_GE(lines.size(), presses - unread) << ::testing::PrintToString(edges);
}

// --wait-for edges: a listener that comes late hears the pattern from its
// first press on. The board runs until its clock reaches the first press
// (the converter's count due then is in its log), and only then does
// presswatch start: the press waits for it, and so does each later one.
TEST_F(Subcommand, ALateListenerHearsEveryPressWhenTheEdgesWaitForIt)
{
    const std::string log = dir + "/log.trace";
    const std::string go = dir + "/go";
    tool.emplace(std::vector<std::string>{
        vboard_bin, "run", "--adc", "sweep:period=1s,step=100ms", "--button",
        "periodic:every=300ms,hold=100ms", "--wait-for", "edges", "--log", log, "--", "sh", "-c",
        "until [ -e \"$0\" ]; do sleep 0.01; done; exec \"$1\"", go, PRESSWATCH_BIN});
    log_reaches(
        log,
        [](const auto& events) {
            return std::any_of(events.begin(), events.end(), [](const Event& e) {
                return vboard::scenario::is_adc(e) && e.at >= 300ms;
            });
        },
        "the count due at the first press");
    std::ofstream{go}; // NOLINT(bugprone-unused-raii): the file made is the signal
    auto lines = lines_until(
        *tool, [](const std::vector<std::string>& seen) { return seen.size() >= 2; }, "two lines");
    tool->stop(SIGTERM);
    for (const std::string& line : rest_of(*tool))
        lines.push_back(line);
    const auto [edges, presses, unread] = presses_played(log);
    EXPECT_LE(lines.size(), presses) << ::testing::PrintToString(edges);
    EXPECT_GE(lines.size(), presses - unread) << ::testing::PrintToString(edges);
}

// --wait-for edges: a bouncing contact's edges, milliseconds apart, each
// wait for presswatch to be back in its wait, so that none merges with the
// next: every edge at 1 the board played has its line, but the last when
// presswatch was ended before it read it.
TEST_F(Subcommand, EveryBounceIsHeardWhenTheEdgesWaitForIt)
{
    const std::string log = dir + "/log.trace";
    constexpr std::size_t edges_per_press = 8;
    tool.emplace(std::vector<std::string>{
        vboard_bin, "run", "--adc", "absent", "--button",
        "bounce:every=300ms,within=200us,hold=100ms,edges=" + std::to_string(edges_per_press),
        "--wait-for", "edges", "--log", log, "--", PRESSWATCH_BIN});
    auto lines = lines_until(
        *tool,
        [](const std::vector<std::string>& seen) { return seen.size() >= 2 * edges_per_press; },
        "the lines of two presses");
    tool->stop(SIGTERM);
    for (const std::string& line : rest_of(*tool))
        lines.push_back(line);
    const auto played = vboard::scenario::read_trace_file(log);
    const auto at_one = count_of(played, Event::Kind::edge, "1");
    const std::size_t unread =
        !played.empty() && played.back().kind == Event::Kind::edge && played.back().text == "1" ? 1
                                                                                                : 0;
    EXPECT_LE(lines.size(), at_one);
    EXPECT_GE(lines.size(), at_one - unread);
}

// The presswatch a command on the board started waits this many more times
// (its voluntary context switches: a poll that timed out, a request the
// board answered): what it had to print by then it has printed.
void wait_for_rounds(pid_t pid, long rounds = 50)
{
    const auto switches = [pid] {
        const std::string value = status_line(pid, "voluntary_ctxt_switches");
        return value.empty() ? -1L : std::stol(value);
    };
    const long until = switches() + rounds;
    EXPECT_TRUE(eventually([&] { return switches() < 0 || switches() >= until; }))
        << "process " << pid << " made no progress";
}

// --wait-for line: the clock stops at the press, at 0, until presswatch
// waits. A change made on the board during the hold (vboard set) is logged
// at the press's time, and the release comes its 50 ms after the press: the
// log reads back as a trace, the press as long as the schedule's.
TEST_F(Subcommand, ALogWrittenThroughAHoldKeepsThePressHeld)
{
    const std::string schedule = file("press.trace", std::string(vboard::scenario::trace_header) +
                                                         "\n0 gpio 0\n0 edge 1\n0.05 edge 0\n");
    const std::string log = dir + "/log.trace";
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--button", "schedule:" + schedule,
                                          "--wait-for", "line", "--log", log, "--", "sh", "-c",
                                          std::string("vboard set adc 7; exec ") + PRESSWATCH_BIN});
    log_reaches(
        log, [](const auto& events) { return count_of(events, Event::Kind::edge, "0") > 0; },
        "the release");
    tool->stop(SIGTERM);
    std::vector<Event> events;
    ASSERT_NO_THROW(events = vboard::scenario::read_trace_file(log));
    std::vector<Event> edges;
    std::optional<Event> set;
    for (const Event& event : events) {
        if (event.kind == Event::Kind::edge)
            edges.push_back(event);
        if (event.kind == Event::Kind::adc && event.text == "7")
            set = event;
    }
    ASSERT_EQ(edges.size(), 2u) << ::testing::PrintToString(events);
    ASSERT_TRUE(set) << ::testing::PrintToString(events);
    EXPECT_EQ(set->at, edges[0].at);
    EXPECT_EQ(edges[1].at - edges[0].at, 50ms);
}

// --wait-for edges: after the line is unexported and exported again, an
// edge waits for a reader of the new line, not one that was up to date
// with the old. presswatch reads the first press and is ended while the
// converter's second count holds the clock; once a read lets it go on, the
// line goes and comes back, and the press after it waits with the count
// due with it played (ended there, the log has the first press alone).
TEST_F(Subcommand, AnEdgeAfterAReexportWaitsForAReaderOfTheNewLine)
{
    const std::string trace =
        file("reexport.trace", std::string(vboard::scenario::trace_header) +
                                   "\n0 adc 1\n0 gpio 0\n0.1 edge 1\n0.2 adc 2\n"
                                   "0.3 gpio-unexported\n0.4 gpio 0\n0.5 adc 3\n0.5 edge 1\n");
    const std::string log = dir + "/log.trace";
    const std::string go = dir + "/go";
    const std::string end = dir + "/end";
    tool.emplace(std::vector<std::string>{
        vboard_bin, "replay", "--wait-for", "edges,converter", "--log", log, trace, "--", "sh",
        "-c",
        std::string(PRESSWATCH_BIN) + " & p=$!; until [ -e " + go +
            " ]; do sleep 0.01; done; kill $p; wait $p; cat " + vboard::adc_path +
            " >/dev/null; until [ -e " + end + " ]; do sleep 0.01; done"});
    ASSERT_EQ(tool->read_line(patience), pressed);
    if (const auto watching = pids_named("presswatch"); !watching.empty())
        wait_for_rounds(watching.front());
    std::ofstream{go}; // NOLINT(bugprone-unused-raii): the file made is the signal
    log_reaches(
        log, [](const auto& events) { return count_of(events, Event::Kind::adc, "3") > 0; },
        "the count due with the last press");
    tool->stop(SIGTERM);
    EXPECT_EQ(count_of(vboard::scenario::read_trace_file(log), Event::Kind::edge, "1"), 1u);
}

// A bouncing contact raises several edges at level 1 in a few
// milliseconds: presswatch prints once for each edge that its wait reported
// and its read then saw at 1, never more. The pattern's presses come at
// `every` and twice that, from presswatch's first wait on; the run is ended
// once the board has released the second.
TEST_F(Subcommand, BouncesGiveOneLinePerReportedEdgeAtLevelOne)
{
    // The presswatch built here, traced natively even in an emulated run.
    if (testing_support::strace_path().empty())
        GTEST_SKIP() << "strace is not installed; it counts the reads of this test";
    testing_support::TraceFile trace;
    const std::string log = dir + "/log.trace";
    constexpr std::size_t edges_per_press = 6;
    constexpr std::size_t presses = 2;
    tool.emplace(testing_support::with_args(
        {vboard_bin, "run", "--adc", "absent", "--button",
         "bounce:every=400ms,edges=" + std::to_string(edges_per_press) + ",within=5ms,hold=300ms",
         "--wait-for", "line", "--log", log, "--"},
        testing_support::traced({PRESSWATCH_BIN}, "read", trace.path(), vboard::gpio_value_path)));
    log_reaches(
        log, [](const auto& events) { return count_of(events, Event::Kind::edge, "0") >= presses; },
        "the second release");
    tool->stop(SIGTERM);
    const auto lines = rest_of(*tool);
    int reads_of_one = 0;
    bool last_read_one = false;
    for (const testing_support::Call& call : trace.calls())
        if (call.name == "read") {
            last_read_one = std::regex_match(call.args, std::regex(R"(\d+, "1", 1)"));
            reads_of_one += last_read_one;
        }
    // Ended between its read and its line, presswatch owes that line alone.
    const auto owed = static_cast<std::size_t>(last_read_one ? 1 : 0);
    EXPECT_LE(only(lines, true).size(), static_cast<std::size_t>(reads_of_one));
    EXPECT_GE(only(lines, true).size() + owed, static_cast<std::size_t>(reads_of_one));
    EXPECT_EQ(only(lines, false), std::vector<std::string>{});
    EXPECT_GE(lines.size(), presses) << "fewer lines than presses";
    EXPECT_LE(lines.size(), (presses + 1) * edges_per_press) << "more lines than edges";
}

// What the monitors print on a board is what they print again on a board
// replaying a trace recorded from a board with the same inputs. Each board's
// clock waits for its listeners (the monitors, or the recorder alone, so
// that no listener has a press before another opens the line), and each run
// ends once its board has played everything and its listeners have shown it.
TEST_F(Subcommand, RecordedTraceReplaysToTheSameLines)
{
    const std::string adc = file("steps.trace", steps);
    const std::string button = file("presses.trace", std::string(vboard::scenario::trace_header) +
                                                         "\n0 gpio 0\n0.4 edge 1\n0.5 edge 0\n"
                                                         "1.4 edge 1\n1.5 edge 0\n");
    const std::size_t planned = events_of(adc).size() + events_of(button).size();
    const auto presses = count_of(events_of(button), Event::Kind::edge, "1");
    const std::string recorded = dir + "/recorded.trace";
    const std::string ended = dir + "/ended";
    const std::string until_ended = "until [ -e " + ended + " ]; do sleep 0.01; done; ";
    const std::vector<std::string> inputs = {
        "--adc", "trace:" + adc, "--button", "schedule:" + button, "--wait-for", "edges,converter"};
    // Both monitors, presswatch once voltprobe has read the first count (it
    // sleeps then), so that voltprobe sees it.
    const std::string monitors = std::string(VOLTPROBE_BIN) +
                                 " & v=$!; until [ \"$(cut -d' ' -f1 /proc/$v/syscall)\" = " +
                                 std::to_string(SYS_clock_nanosleep) + " ]; do sleep 0.01; done; " +
                                 PRESSWATCH_BIN + " & p=$!; " + until_ended + "kill $v $p";
    const auto ends = [&] {
        std::ofstream{ended}; // NOLINT(bugprone-unused-raii): the file made is the signal
        EXPECT_EQ(status_within(patience), 0) << tool->read_stderr();
        std::filesystem::remove(ended);
    };
    const auto monitors_on = [&](std::vector<std::string> board, const std::string& log,
                                 std::size_t events) {
        board.insert(board.end(), {"--log", log, "--", "sh", "-c", monitors});
        tool.emplace(testing_support::with_args({vboard_bin}, board));
        log_reaches(
            log, [&](const auto& played) { return played.size() >= events; }, "every event");
        auto lines = lines_until(
            *tool,
            [&](const std::vector<std::string>& seen) {
                return changes(only(seen, false)) == steps_seen &&
                       only(seen, true).size() >= presses;
            },
            "the lines of every event");
        if (const auto watching = pids_named("presswatch"); !watching.empty())
            wait_for_rounds(watching.front());
        ends();
        for (const std::string& line : rest_of(*tool))
            lines.push_back(line);
        return lines;
    };

    std::vector<std::string> board = {"run"};
    board.insert(board.end(), inputs.begin(), inputs.end());
    // The recorder's board plays beside the monitors'.
    const std::string recording_ended = dir + "/recording-ended";
    vboard::Program recorder(testing_support::with_args(
        testing_support::with_args({vboard_bin}, board),
        {"--", "sh", "-c",
         vboard_bin + " record -o " + recorded + " & r=$!; until [ -e " + recording_ended +
             " ]; do sleep 0.01; done; kill -INT $r; wait $r"}));
    const auto live = monitors_on(board, dir + "/live.trace", planned);
    // vboard record samples the converter on a clock of its own.
    const auto events = log_reaches(
        recorded,
        [&](const auto& held) {
            return count_of(held, Event::Kind::adc, events_of(adc).back().text) > 0 &&
                   count_of(held, Event::Kind::edge, "0") >= presses;
        },
        "the last count and every press");
    std::ofstream{recording_ended}; // NOLINT(bugprone-unused-raii): the file made is the signal
    EXPECT_EQ(recorder.wait(patience), 0) << recorder.read_stderr();
    ASSERT_FALSE(HasFailure());

    const auto replayed =
        monitors_on({"replay", "--wait-for", "edges,converter", recorded}, dir + "/replay.trace",
                    vboard::scenario::read_trace_file(recorded).size());
    EXPECT_EQ(changes(only(live, false)), steps_seen);
    EXPECT_EQ(changes(only(replayed, false)), steps_seen);
    EXPECT_EQ(only(live, true).size(), presses);
    EXPECT_EQ(only(replayed, true), only(live, true));
}

// What a trace says each input did, in order, without the times: the
// converter's events, or the line's.
std::vector<std::pair<Event::Kind, std::string>> steps_of(const std::vector<Event>& events,
                                                          bool converter)
{
    std::vector<std::pair<Event::Kind, std::string>> taken;
    for (const Event& event : events)
        if (vboard::scenario::is_adc(event) == converter)
            taken.emplace_back(event.kind, event.text);
    return taken;
}

// vboard record reads the line's level at every sample, whatever its edge
// setting lets a poll report, and a converter whose reads fail as failing:
// recorded from a board that plays a press and a converter that fails for
// a while, then recorded again from a replay of that recording, each
// input's steps are the board's, for each edge setting. Each board's clock
// waits for the recorder, and each recording ends once it holds the last
// step of both inputs.
TEST_F(Subcommand, RecordReplayRecordKeepsEveryStepForEachEdgeSetting)
{
    const std::string adc = file("adc.trace", std::string(vboard::scenario::trace_header) +
                                                  "\n0 adc 100\n1.2 adc-failing\n2.4 adc 200\n");
    const std::string button = file("presses.trace", std::string(vboard::scenario::trace_header) +
                                                         "\n0 gpio 0\n1 edge 1\n2.2 edge 0\n");
    const auto converter_steps = steps_of(events_of(adc), true);
    const auto line_steps = steps_of(events_of(button), false);
    const std::string ended = dir + "/ended";
    const auto recorded_on = [&](std::vector<std::string> board, const std::string& edge,
                                 const std::string& recording) {
        const std::string edge_file = std::string(vboard::gpio_dir) + "/edge";
        board.insert(board.end(), {"--", "sh", "-c",
                                   "until [ -e " + edge_file + " ]; do sleep 0.01; done; echo " +
                                       edge + " >" + edge_file + " && { vboard record -o " +
                                       recording + " & r=$!; until [ -e " + ended +
                                       " ]; do sleep 0.01; done; kill -INT $r; wait $r; }"});
        tool.emplace(testing_support::with_args({vboard_bin}, board));
        log_reaches(
            recording,
            [&](const auto& held) {
                return steps_of(held, true).size() >= converter_steps.size() &&
                       steps_of(held, false).size() >= line_steps.size();
            },
            "as many steps of each input as the board played");
        std::ofstream{ended}; // NOLINT(bugprone-unused-raii): the file made is the signal
        EXPECT_EQ(status_within(patience), 0) << tool->read_stderr();
        std::filesystem::remove(ended);
        return vboard::scenario::read_trace_file(recording);
    };
    for (const std::string edge : {"none", "rising", "falling", "both"}) {
        SCOPED_TRACE("edge " + edge);
        const std::string first = dir + "/first-" + edge + ".trace";
        const std::string again = dir + "/again-" + edge + ".trace";
        const auto recorded =
            recorded_on({"run", "--button-line", "30", "--adc", "trace:" + adc, "--button",
                         "schedule:" + button, "--wait-for", "line,converter"},
                        edge, first);
        EXPECT_EQ(steps_of(recorded, true), converter_steps);
        EXPECT_EQ(steps_of(recorded, false), line_steps);
        const auto replayed = recorded_on(
            {"replay", "--button-line", "30", "--wait-for", "line,converter", first}, edge, again);
        EXPECT_EQ(steps_of(replayed, true), converter_steps);
        EXPECT_EQ(steps_of(replayed, false), line_steps);
    }
}

// On a board laid out as another kernel's (the button's chip at base 512,
// another IIO device probed before the converter), vboard record reads
// what the set-up's links lead to, or the folders its options name, says
// which, and records the converter's count and the line, not the other
// device's.
TEST_F(Subcommand, RecordOnANumberedBoardRecordsTheConfiguredDevices)
{
    const std::string button =
        file("held.trace", std::string(vboard::scenario::trace_header) + "\n0 gpio 1\n");
    const std::string links = dir + "/run";
    const std::string linked = dir + "/linked.trace";
    const std::string named = dir + "/named.trace";
    const std::string device = std::string(vboard::iio_devices_dir) + "/iio:device1";
    const std::string line = std::string(vboard::gpio_class_dir) + "/gpio542";
    tool.emplace(std::vector<std::string>{
        vboard_bin, "run", "--gpio-chip", "pins:512:32", "--iio-device", "other:250", "--adc",
        "1234", "--button", "schedule:" + button, "--", "sh", "-c",
        "mkdir -p " + links + "/iio " + links + "/gpio && ln -s " + device + " " + links +
            "/iio/iio:device0 && ln -s " + line + " " + links +
            "/gpio/gpio30 && MONITORS_BOARD_RUN=" + links + " vboard record --for 0s -o " + linked +
            " && vboard record --for 0s -o " + named + " --converter " + device + " --line " +
            line});
    const auto status = status_within(patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string said = tool->read_stderr();
    EXPECT_NE(said.find("the converter " + links +
                        "/iio/iio:device0/in_voltage0_raw (through the "
                        "set-up's link in " +
                        links + "/iio)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the converter " + device + "/in_voltage0_raw (as --converter says)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the button " + line + "/value (as --line says)"), std::string::npos)
        << said;
    for (const std::string& recording : {linked, named}) {
        SCOPED_TRACE(recording);
        const auto events = vboard::scenario::read_trace_file(recording);
        EXPECT_EQ(steps_of(events, true),
                  (std::vector<std::pair<Event::Kind, std::string>>{{Event::Kind::adc, "1234"}}));
        EXPECT_EQ(steps_of(events, false),
                  (std::vector<std::pair<Event::Kind, std::string>>{{Event::Kind::gpio, "1"}}));
    }
}

// The trace's clock waits at its second count, 1 ms in, for voltprobe's
// first read: at twice the speed the last count, 1.2 s in, is due 0.6 s
// after that read, between voltprobe's second sample (at least 0.5 s after
// the first) and its third (at least 1 s after), which shows it; at the
// trace's own speed it would be due 1.2 s after, past the third. The second
// sample shows at least the second count.
TEST_F(Subcommand, ReplayAtTwiceTheSpeedTakesHalfTheTime)
{
    const std::string trace =
        file("steps.trace", std::string(vboard::scenario::trace_header) +
                                "\n0 adc 100\n0.001 adc 2000\n1.2 adc 4000\n");
    tool.emplace(std::vector<std::string>{vboard_bin, "replay", "--speed", "2", "--wait-for",
                                          "converter", trace, "--", VOLTPROBE_BIN});
    const auto lines = lines_until(
        *tool,
        [](const std::vector<std::string>& seen) {
            return !seen.empty() && seen.back() == steps_seen.back();
        },
        "the last count");
    tool->stop(SIGTERM);
    EXPECT_LE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(changes(lines).front(), steps_seen.front());
    if (lines.size() >= 2) {
        EXPECT_NE(lines[1], steps_seen[0]) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");
}

// vboard set press: an edge at 1 first, the button held down for HOLD (its
// default when none is given), then an edge at 0, after which the line
// reads 0: as the board's log and the line itself say.
TEST_F(Subcommand, SetPressPressesThenReleasesAfterItsHold)
{
    struct Case {
        std::vector<std::string> hold;
        std::chrono::milliseconds held;
    };
    for (const Case& c : {Case{{}, 100ms}, Case{{"250ms"}, 250ms}}) {
        const std::string log = dir + "/log.trace";
        std::string press = "vboard set press";
        for (const std::string& word : c.hold)
            press += " " + word;
        tool.emplace(
            std::vector<std::string>{vboard_bin, "run", "--log", log, "--", "sh", "-c",
                                     press + " && cat " + std::string(vboard::gpio_value_path)});
        const auto status = status_within(patience);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << tool->read_stderr();
        EXPECT_EQ(rest_of(*tool), std::vector<std::string>{"0"}) << press;
        std::vector<Event> edges;
        for (const Event& event : vboard::scenario::read_trace_file(log))
            if (event.kind == Event::Kind::edge)
                edges.push_back(event);
        ASSERT_EQ(edges.size(), 2u) << press;
        EXPECT_EQ(edges[0].text, "1") << press;
        EXPECT_EQ(edges[1].text, "0") << press;
        EXPECT_GE(edges[1].at - edges[0].at, c.held) << press;
    }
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
               {"0.000000000 adc 100", "0.750000000 adc 2000", "2.750000000 adc 4000"}},
          Case{"1e-300", "100", {"0.000000000 adc 100"}}}) {
        const std::string log = dir + "/log.trace";
        // The command waits for the count the speed leads to.
        tool.emplace(std::vector<std::string>{
            vboard_bin, "replay", "--speed", c.speed, "--log", log, trace, "--", "sh", "-c",
            std::string("until [ \"$(cat ") + attribute + ")\" = " + c.last_count +
                " ]; do sleep 0.01; done"});
        const auto status = status_within(patience);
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
// open, presswatch back in its poll), never for a set time. The button is
// held down until presswatch has said so: a loaded machine may hold it back
// from its read for longer than a press lasts, and it would then read the
// release (as on a real board).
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
            "vboard set edge 1 || exit 9\n" + wait_for("grep -qx '" + pressed + "' \"$p_out\"") +
            "vboard set edge 0 || exit 9\nkill $v $p; wait\ncat \"$v_out\" \"$p_out\"\n",
        true);
    tool.emplace(std::vector<std::string>{"env", "SHELL=" + script, vboard_bin, "shell"});
    const auto status = status_within(patience);
    ASSERT_TRUE(status) << tool->read_stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::vector<std::string> lines;
    while (auto line = tool->read_line(0ms))
        lines.push_back(*line);
    EXPECT_EQ(changes(only(lines, false)),
              (std::vector<std::string>{volts_for(2048), volts_for(1234)}));
    EXPECT_EQ(only(lines, true), std::vector<std::string>{pressed});
}

// vboard set and the player both hand the count to the board: sets racing
// a sweep that changes the count every millisecond stop neither (the sweep
// moves on after them), and a reader, reading all the while, never sees an
// empty or partial count.
TEST_F(Subcommand, SetAdcRacingThePlayerStopsNeither)
{
    const std::string script = file(
        "race",
        "#!/bin/sh\n"
        "a=/sys/bus/iio/devices/iio:device0/in_voltage0_raw; f=\"$(dirname \"$0\")/sets-done\"\n"
        "( i=0; while [ $i -lt 100 ] || [ ! -e \"$f\" ]; do c=$(cat $a); "
        "case $c in ''|*[!0-9]*) echo \"torn: '$c'\"; exit 1;; esac; "
        "i=$((i+1)); done ) & r=$!\n"
        "i=0; while [ $i -lt 25 ]; do vboard set adc 7 || exit 9; i=$((i+1)); done\n"
        ": >\"$f\"; wait $r || exit 8\n"
        // The sweep plays on: the count leaves 7 again.
        "until [ \"$(cat $a)\" != 7 ]; do sleep 0.01; done\n",
        true);
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--adc", "sweep:period=200ms,step=1ms",
                                          "--", script});
    const auto status = status_within(patience);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(rest_of(*tool), std::vector<std::string>{});
    EXPECT_EQ(without_lag_reports(tool->read_stderr()), "");
}

// Monitors that print without end, line after line or with no newline at
// all, into a standard output nobody reads: --for, Ctrl-C and SIGTERM still
// end the demo, and the tool's memory stays at its size once the printers
// have written many times what it could hold, long lines cut.
TEST_F(Subcommand, AMonitorThatPrintsWithoutEndCannotTakeTheControls)
{
    const std::string lines = file("lines", "#!/bin/sh\nexec yes\n", true);
    const std::string unbroken =
        file("unbroken", "#!/bin/sh\nexec tr '\\000' x </dev/zero\n", true);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool under_sanitizer = true;
#else
    constexpr bool under_sanitizer = false;
#endif
    // What the printers write before the tool's size is looked at again.
    constexpr long written = 256 * static_cast<long>(vboard::Program::line_limit);
    enum class End { given_time, ctrl_c, sigterm };
    struct Case {
        std::string printer;
        const char* name;
        End end;
    };
    const auto bytes_written = [](pid_t pid) {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        for (std::string field; io >> field;) {
            long value = 0;
            io >> value;
            if (field == "wchar:")
                return value;
        }
        return 0L;
    };
    for (const Case& c :
         {Case{lines, "yes", End::given_time}, Case{unbroken, "tr", End::given_time},
          Case{lines, "yes", End::ctrl_c}, Case{unbroken, "tr", End::sigterm}}) {
        SCOPED_TRACE(c.printer + (c.end == End::given_time ? " --for" : " signal"));
        // Long enough for the signal cases not to end by themselves.
        std::vector<std::string> argv = {vboard_bin, "demo",
                                         "--for",    c.end == End::given_time ? "1s" : "60min",
                                         c.printer,  c.printer};
        tool.emplace(argv);
        if (c.end == End::given_time) {
            EXPECT_EQ(status_within(patience), 0) << "--for did not end it";
            continue;
        }
        ASSERT_TRUE(eventually([&] { return pids_named(c.name).size() == 2; }))
            << ::testing::PrintToString(others_running());
        // The board's own process, the first child of the tool's.
        const std::string id = std::to_string(tool->pid());
        pid_t board = 0;
        ASSERT_TRUE(eventually([&] {
            std::ifstream("/proc/" + id + "/task/" + id + "/children") >> board;
            return board > 0 && status_line(board, "VmHWM") != "";
        }));
        // A sanitizer's shadow memory grows with what the board handles, and
        // its slower board reads less in the time: the size is measured
        // without one.
        if (!under_sanitizer) {
            const long before = std::stol(status_line(board, "VmHWM"));
            const auto printers = pids_named(c.name);
            EXPECT_TRUE(eventually([&] {
                return bytes_written(printers[0]) + bytes_written(printers[1]) > written;
            })) << "the printers were held back";
            const long after = std::stol(status_line(board, "VmHWM"));
            // Far less than was written: a line and a queue of lines, no more.
            EXPECT_LT((after - before) * 1024, written / 4) << before << " kB, then " << after;
        }
        if (c.end == End::ctrl_c)
            killpg(tool->pid(), SIGINT);
        else
            kill(tool->pid(), SIGTERM);
        const auto status = status_within(patience);
        ASSERT_TRUE(status) << "the signal did not end it";
        EXPECT_TRUE(WIFEXITED(*status) &&
                    WEXITSTATUS(*status) == 128 + (c.end == End::ctrl_c ? SIGINT : SIGTERM))
            << *status;
        // What came out: lines marked as the monitors', long ones cut.
        const auto shown = tool->read_line(0ms);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(std::regex_search(*shown, std::regex("(voltprobe|presswatch) +\\| ")))
            << *shown;
        if (c.printer == unbroken) {
            EXPECT_EQ(shown->substr(shown->size() - std::strlen(vboard::Program::cut_mark)),
                      vboard::Program::cut_mark);
        }
    }
}

// What the tmux server at TMUX (its "tmux -S SOCKET" command) shows in its
// pane now.
std::string pane_of(const std::string& tmux)
{
    std::string text;
    if (std::FILE* pane = popen((tmux + " capture-pane -p 2>/dev/null").c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pane))
            text.append(chunk, n);
        pclose(pane);
    }
    return text;
}

// Driven through a terminal: the space bar presses the button, q quits.
TEST_F(Subcommand, InteractivePressesOnTheSpaceBarAndQuitsOnQ)
{
    if (system("command -v tmux >/dev/null") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const std::string tmux = "tmux -S " + dir + "/tmux";
    const auto screen = [&] { return pane_of(tmux); };
    const auto shows = [&](const std::string& what) {
        return eventually([&] { return screen().find(what) != std::string::npos; });
    };
    const std::string command = vboard_bin + " interactive " + VOLTPROBE_BIN + " " +
                                PRESSWATCH_BIN + "; echo ended $?; sleep 60";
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

// In a shell with job control: Ctrl-Z suspends the interactive mode and
// hands the shell its terminal as it was (lines and echo), fg gives the
// keys back, and q, read among the lines of monitors that print without
// end, still quits.
TEST_F(Subcommand, InteractiveSuspendsOnCtrlZAndQuitsOnQWhateverTheMonitorsPrint)
{
    // dash, which leaves the terminal as a stopped job left it (bash puts
    // back modes of its own), so that a mode not restored shows.
    if (system("command -v tmux >/dev/null") != 0 || system("command -v dash >/dev/null") != 0)
        GTEST_SKIP() << "tmux or dash is not installed";
    const std::string tmux = "tmux -S " + dir + "/tmux";
    const auto screen = [&] { return pane_of(tmux); };
    const auto shows = [&](const std::string& what) {
        return eventually([&] { return std::regex_search(screen(), std::regex(what)); });
    };
    const auto keys = [&](const std::string& what) {
        return system((tmux + " send-keys " + what).c_str()) == 0;
    };
    ASSERT_EQ(system((tmux + " new-session -d -x 150 -y 50 'dash -i'").c_str()), 0);
    EXPECT_TRUE(keys("\"PS1='$ '\" Enter"));
    EXPECT_TRUE(keys("'" + vboard_bin + " interactive " + VOLTPROBE_BIN + " " + PRESSWATCH_BIN +
                     "' Enter"));
    EXPECT_TRUE(shows("0\\.9 V")) << screen();
    EXPECT_TRUE(keys("C-z"));
    EXPECT_TRUE(shows("Stopped")) << screen();
    // The tool stops the monitors once it has put the terminal back.
    const auto volts = pids_named("voltprobe");
    EXPECT_EQ(volts.size(), 1u);
    EXPECT_TRUE(eventually([&] {
        return !volts.empty() && status_line(volts.front(), "State").find('T') != std::string::npos;
    }));
    EXPECT_TRUE(keys("'clear; stty -a' Enter"));
    EXPECT_TRUE(shows(" icanon ")) << screen();
    EXPECT_TRUE(shows(" echo ")) << screen();
    EXPECT_TRUE(keys("'clear; fg; echo back $?' Enter"));
    EXPECT_TRUE(shows("board +\\| continued")) << screen();
    EXPECT_TRUE(keys("Space"));
    EXPECT_TRUE(shows(pressed)) << screen();
    EXPECT_TRUE(keys("q"));
    EXPECT_TRUE(shows("back 0")) << screen();

    const std::string lines = file("lines", "#!/bin/sh\nexec yes\n", true);
    EXPECT_TRUE(keys("'clear; " + vboard_bin + " interactive " + lines + " " + lines +
                     "; echo ended $?' Enter"));
    EXPECT_TRUE(shows("presswatch \\| y")) << screen();
    EXPECT_TRUE(keys("q"));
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
    ASSERT_TRUE(running_within("presswatch", patience) && running_within("voltprobe", patience));
    EXPECT_EQ(system((tmux + " kill-server").c_str()), 0);
    EXPECT_TRUE(all_gone_within(patience))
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
        // The command lasts until the log holds as many events as the trace.
        tool.emplace(std::vector<std::string>{
            vboard_bin, "replay", "--speed", speed, "--log", log, trace, "--", "sh", "-c",
            "until [ \"$(grep -c '^[0-9]' \"$0\")\" -ge \"$1\" ]; do sleep 0.01; done", log,
            std::to_string(expected.size())});
        const auto status = status_within(patience);
        ASSERT_TRUE(status) << speed;
        EXPECT_EQ(*status, 0) << speed << ": " << tool->read_stderr();
        EXPECT_EQ(vboard::scenario::read_trace_file(log), expected) << speed;
    }
}

// A --log onto a file the run reads (the trace replayed, a trace: signal,
// a schedule: pattern), by its own path, another path, a hard link or a
// symbolic link, is refused with status 3 before anything is written: the
// file is byte for byte what it was, and the command never ran.
TEST_F(Subcommand, ALogOntoOneOfTheRunsInputsIsRefused)
{
    const std::string trace = file("steps.trace", steps);
    const std::string schedule = file("presses.trace", std::string(vboard::scenario::trace_header) +
                                                           "\n0 gpio 0\n0.4 edge 1\n0.5 edge 0\n");
    const std::string ran = dir + "/ran";
    std::filesystem::create_hard_link(trace, dir + "/hard.trace");
    std::filesystem::create_hard_link(schedule, dir + "/hard-presses.trace");
    std::filesystem::create_symlink(trace, dir + "/soft.trace");
    const auto text_of = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        std::vector<std::string> board;
        std::string log;
        std::string input;
    };
    for (const Case& c : {
             Case{{"replay", trace}, trace, trace},
             Case{{"replay", trace}, dir + "/./steps.trace", trace},
             Case{{"replay", trace}, dir + "/hard.trace", trace},
             Case{{"run", "--adc", "trace:" + trace}, trace, trace},
             Case{{"run", "--adc", "trace:" + dir + "/soft.trace"}, dir + "/hard.trace", trace},
             Case{{"run", "--adc", "trace:" + trace, "--button", "schedule:" + schedule},
                  dir + "/hard-presses.trace",
                  schedule},
         }) {
        const std::string before = text_of(c.input);
        std::vector<std::string> argv = testing_support::with_args({vboard_bin}, c.board);
        argv.insert(argv.end(), {"--log", c.log, "--", "touch", ran});
        SCOPED_TRACE(::testing::PrintToString(argv));
        tool.emplace(argv);
        const auto status = status_within(patience);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << *status;
        const std::string said = tool->read_stderr();
        EXPECT_NE(said.find("--log " + c.log + " is the file "), std::string::npos) << said;
        EXPECT_NE(said.find("nothing was written"), std::string::npos) << said;
        EXPECT_EQ(text_of(c.input), before) << "the input changed";
        EXPECT_FALSE(std::filesystem::exists(ran)) << "the command ran";
    }
}

// A --log onto a FIFO whose reader does not read while the board plays
// thousands of counts: the tool says at once that the log does not keep
// up, before anything is read from it. By default it keeps the board's
// pace and drops what does not fit, and says how many: the events read and
// those dropped are the trace's. With --log-full wait it holds the board
// instead, every event is logged, and it says how long it held it.
TEST_F(Subcommand, ASlowLogIsNamedAndDropsOrHoldsTheBoardAsAsked)
{
    std::string text = std::string(vboard::scenario::trace_header) + "\n";
    for (int i = 0; i < 5000; ++i)
        text += std::to_string(i / 2000.0) + " adc " + std::to_string(i) + "\n";
    const std::string trace = file("many.trace", text);
    const std::size_t events = events_of(trace).size();
    const std::string last = events_of(trace).back().text;
    const std::string fifo = dir + "/fifo";
    // No --log-full is drop.
    for (const std::string full : {"", "drop", "wait"}) {
        SCOPED_TRACE("--log-full " + full);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        fcntl(reader, F_SETPIPE_SZ, 4096);
        std::vector<std::string> argv = {vboard_bin, "run",        "--adc", "trace:" + trace,
                                         "--button", "unexported", "--log", fifo};
        if (!full.empty())
            argv.insert(argv.end(), {"--log-full", full});
        argv.insert(argv.end(), {"--", "sh", "-c",
                                 "until [ \"$(cat " + std::string(vboard::adc_path) +
                                     ")\" = " + last + " ]; do sleep 0.01; done"});
        tool.emplace(argv);
        EXPECT_TRUE(eventually([&] {
            return tool->read_stderr().find("vboard: the log " + fifo +
                                            " does not keep up with the board") !=
                   std::string::npos;
        })) << tool->read_stderr();
        std::string logged;
        for (;;) {
            pollfd in{reader, POLLIN, 0};
            if (poll(&in, 1, static_cast<int>(patience.count() * 1000)) <= 0)
                break;
            char chunk[65536];
            const ssize_t n = read(reader, chunk, sizeof chunk);
            if (n <= 0)
                break;
            logged.append(chunk, static_cast<std::size_t>(n));
        }
        close(reader);
        std::filesystem::remove(fifo);
        EXPECT_EQ(status_within(patience), 0);
        std::istringstream lines(logged);
        const std::size_t read_back = vboard::scenario::read_trace(lines, fifo).size();
        const std::string said = tool->read_stderr();
        std::smatch dropped;
        const bool drops = std::regex_search(
            said, dropped, std::regex("the log " + fifo + " dropped ([0-9]+) events"));
        if (full != "wait") {
            ASSERT_TRUE(drops) << said;
            EXPECT_GT(std::stoul(dropped[1]), 0u);
            EXPECT_EQ(read_back + std::stoul(dropped[1]), events) << said;
        } else {
            EXPECT_FALSE(drops) << said;
            EXPECT_EQ(read_back, events);
            EXPECT_NE(said.find("the log " + fifo + " held the board "), std::string::npos) << said;
        }
    }
}

// The log says how the button was wired and holds what vboard set did;
// replay honours the wiring, so presswatch prints as many lines again. Each
// change waits for presswatch to have shown the one before.
TEST_F(Subcommand, TheLogKeepsTheWiringAndTheCommandsChangesForReplay)
{
    const std::string log = dir + "/run.trace";
    const std::string out = dir + "/presswatch.out";
    const auto lines_out = [&out](int n) {
        return "until [ \"$(grep -c . " + out + ")\" -ge " + std::to_string(n) +
               " ]; do sleep 0.01; done; ";
    };
    const std::string watch = std::string(PRESSWATCH_BIN) + " >" + out + " & p=$!; ";
    const std::string rounds = "w() { awk '/^voluntary_ctxt_switches/ { print $2 }' "
                               "/proc/$p/status; }; s=$(w); "
                               "until [ \"$(w)\" -ge $((s + 50)) ]; do sleep 0.01; done; ";
    // With the line at rest reading 1 (active-low, active_low 0), presswatch
    // prints once it has read it.
    const std::string presses =
        lines_out(1) + "vboard set edge 1; " + rounds + "vboard set edge 0; " + lines_out(2) +
        "vboard set level 1; " + rounds +
        "vboard set level 1; vboard set adc 77; printf 'adc 78' >" +
        std::string(vboard::board_control_path) + "; " + rounds + "kill $p; cat " + out;
    tool.emplace(std::vector<std::string>{vboard_bin, "run", "--wiring", "active-low", "--log", log,
                                          "--", "sh", "-c", watch + presses});
    ASSERT_TRUE(status_within(patience));
    const std::vector<std::string> run_lines = rest_of(*tool);
    vboard::scenario::TraceSettings settings;
    const auto events = vboard::scenario::read_trace_file(log, &settings);
    EXPECT_EQ(settings.wiring, "active-low");
    std::vector<std::string> changes;
    changes.reserve(events.size());
    for (const auto& e : events) {
        const std::string line = vboard::scenario::trace_line(e);
        changes.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"adc 2048\n", "gpio 0\n", "edge 1\n", "edge 0\n",
                                                 "edge 1\n", "adc 77\n", "adc-bare 78\n"}));
    ASSERT_FALSE(run_lines.empty()) << tool->read_stderr();

    // The replay's edges each wait for presswatch, and its lines are taken
    // once the board has played them all.
    const std::string replay_log = dir + "/replay.trace";
    tool.emplace(std::vector<std::string>{vboard_bin, "replay", "--wait-for", "edges", "--log",
                                          replay_log, log, "--", PRESSWATCH_BIN});
    log_reaches(
        replay_log, [&](const auto& played) { return played.size() >= events.size(); },
        "every event of the run");
    EXPECT_EQ(lines_after_waits(*tool), run_lines);
    tool->stop(SIGTERM);
}

// An edge on a line the trace left unexported: on a board whose GPIO class
// has no export file the edge exports the line at its level, as a board
// exported by hand at that instant; where the class has an export file (a
// chip's layout), only a write to it exports, and the playing stops there.
TEST_F(Subcommand, ReplayOfAnEdgeOnAnUnexportedLine)
{
    const std::string trace = file("unexported.trace", std::string(vboard::scenario::trace_header) +
                                                           "\n0 gpio-unexported\n0.2 edge 1\n");
    // After the edge: the value of every line exported then, if any. Where
    // the edge exports the line the command waits for it; where it cannot,
    // for the board to have said that it stopped there.
    const std::string exported = "until ls /sys/class/gpio/gpio[0-9]*/value >/dev/null 2>&1; "
                                 "do sleep 0.01; done; ";
    const std::string go = dir + "/go";
    const std::string told = "until [ -e " + go + " ]; do sleep 0.01; done; ";
    struct Case {
        std::vector<std::string> layout;
        std::string wait;
        int status;
        std::optional<std::string> printed;
        const char* said;
    };
    for (const Case& c : {Case{{}, exported, 0, "1", ""},
                          Case{{"--gpio-chip", "mock:992:32"},
                               told,
                               1,
                               std::nullopt,
                               "vboard: the board stopped playing: the button's GPIO line is "
                               "not exported on this board\n"}}) {
        std::vector<std::string> args = {vboard_bin, "replay"};
        args.insert(args.end(), c.layout.begin(), c.layout.end());
        args.insert(args.end(), {trace, "--", "sh", "-c",
                                 c.wait + "cat /sys/class/gpio/gpio[0-9]*/value 2>/dev/null"});
        tool.emplace(args);
        if (c.wait == told) {
            EXPECT_TRUE(eventually([&] {
                return tool->read_stderr().find(c.said) != std::string::npos;
            })) << tool->read_stderr();
            std::ofstream{go};
        }
        EXPECT_EQ(tool->read_line(patience), c.printed);
        const auto status = status_within(patience);
        ASSERT_TRUE(status) << "the replay did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
        EXPECT_EQ(without_lag_reports(tool->read_stderr()), c.said);
    }
}

TEST_F(Subcommand, MalformedTraceIsNamedWithItsLine)
{
    const std::string trace =
        file("bad.trace", std::string(vboard::scenario::trace_header) + "\n0 adc 1\n1 press\n");
    tool.emplace(std::vector<std::string>{vboard_bin, "replay", trace, "--", "true"});
    const auto status = status_within(patience);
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
            const auto status = status_within(patience);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name;
            EXPECT_EQ(tool->read_line(patience).value_or("").rfind(
                          std::string("usage: vboard ") + name, 0),
                      0u)
                << ::testing::PrintToString(asked);
        }
    tool.emplace(std::vector<std::string>{vboard_bin, "--version"});
    ASSERT_TRUE(status_within(patience));
    EXPECT_EQ(tool->read_line(patience), "vboard " VBOARD_VERSION);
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
    EXPECT_EQ(program->wait(patience), 0) << program->read_stderr();
    const auto events = vboard::scenario::read_trace_file(name);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, vboard::scenario::Event::Kind::adc);
    EXPECT_EQ(events[0].text, odd);

    start({VOLTPROBE_BIN});
    const auto live = program->read_line(patience);
    program->stop(SIGTERM);
    // The recorded text comes a moment after the start.
    start({VBOARD_BIN, "replay", name, "--", "sh", "-c",
           "until [ -e " + std::string(vboard::adc_path) + " ]; do sleep 0.01; done; exec " +
               VOLTPROBE_BIN});
    const auto replayed = program->read_line(patience);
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
        EXPECT_EQ(program->wait(patience), 0) << program->read_stderr();
        const auto events = vboard::scenario::read_trace_file(name);
        ASSERT_FALSE(events.empty()) << hex(text);
        EXPECT_EQ(vboard::scenario::shown_text(events[0]), text) << hex(text);
        start({VBOARD_BIN, "replay", name, "--", "sh", "-c",
               // The recorded text comes a moment after the start.
               // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one script, in lines
               "a=/sys/bus/iio/devices/iio:device0/in_voltage0_raw; "
               "until [ -e $a ]; do sleep 0.01; done; od -An -v -tx1 $a | tr -d ' \\n'; echo"});
        EXPECT_EQ(program->wait(patience), 0) << program->read_stderr();
        EXPECT_EQ(program->read_line(patience), hex(text)) << hex(text);
        unlink(name.c_str());
    }
}

} // namespace
