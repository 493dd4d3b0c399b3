// What the tests of the vboard tool share: the tool and the monitors it
// runs, a look at what runs on the test's own board, and a fixture that
// holds the tool.
#pragma once

#include "board_test.hpp"
#include "player.hpp"
#include "proc_stat.hpp"
#include "scenario/trace.hpp"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tool_test
{

inline const std::string vboard_bin = VBOARD_BIN;
inline const std::vector<std::string> demo = {vboard_bin, "demo", VOLTPROBE_BIN, PRESSWATCH_BIN};

// "PID name" of every process of this test's PID namespace but the test
// itself: the tool and all it started live there. Zombies have ended.
inline std::vector<std::string> others_running()
{
    std::vector<std::string> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (const dirent* entry = readdir(proc.get())) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(getpid()))
            continue;
        const auto stat = vboard::read_proc_stat(std::stoi(pid));
        if (!stat || stat->field(3) == "Z")
            continue;
        found.push_back(pid + " " + stat->name);
    }
    return found;
}

// The one bound on every wait of these tests: on a hang, not on speed (a
// loaded machine takes its time, and a test waits for what it asks).
inline constexpr std::chrono::seconds patience{30};

// Waits until the condition holds; false after the time-out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = patience)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What the tool wrote to standard error, less the board's reports that it
// plays behind its inputs' times: a loaded machine may make them, and only
// a test of the lag asks for them.
inline std::string without_lag_reports(const std::string& said)
{
    static const std::regex lag("vboard: the board is playing [0-9.]+ s behind its inputs' "
                                "times: the machine does not keep its pace\n");
    return std::regex_replace(said, lag, "");
}

// The events of a --log so far: its whole lines (the board writes each
// event as one), read as a trace.
inline std::vector<vboard::scenario::Event> logged(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string whole = text.str();
    whole.erase(whole.rfind('\n') == std::string::npos ? 0 : whole.rfind('\n') + 1);
    if (whole.empty())
        return {};
    std::istringstream lines(whole);
    return vboard::scenario::read_trace(lines, path);
}

inline std::size_t count_of(const std::vector<vboard::scenario::Event>& events,
                            vboard::scenario::Event::Kind kind, const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const vboard::scenario::Event& e) {
            return e.kind == kind && e.text == text;
        }));
}

// Waits until the board's log holds what the condition asks; its events
// then, and a failure naming what it held where it never did.
inline std::vector<vboard::scenario::Event>
log_reaches(const std::string& path,
            const std::function<bool(const std::vector<vboard::scenario::Event>&)>& condition,
            const std::string& what)
{
    std::vector<vboard::scenario::Event> events;
    if (!eventually([&] { return condition(events = logged(path)); })) {
        std::string held;
        for (const auto& event : events)
            held += vboard::scenario::trace_line(event);
        ADD_FAILURE() << "the board's log never showed " << what << "; it held:\n" << held;
    }
    return events;
}

// The lines the program prints until they meet the condition (or the
// time-out, with a failure saying what came).
inline std::vector<std::string>
lines_until(vboard::Program& program,
            const std::function<bool(const std::vector<std::string>&)>& condition,
            const std::string& what)
{
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition(lines)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto line = left.count() > 0 ? program.read_line(left) : std::nullopt;
        if (!line) {
            ADD_FAILURE() << "never " << what << "; came: " << ::testing::PrintToString(lines)
                          << "\n"
                          << program.read_stderr();
            break;
        }
        lines.push_back(*line);
    }
    return lines;
}

// What the program printed and has not been read, once it has ended.
inline std::vector<std::string> rest_of(vboard::Program& program)
{
    std::vector<std::string> lines;
    while (auto line = program.read_line(0ms))
        lines.push_back(*line);
    return lines;
}

// Whether every other process is gone within the time-out.
inline bool all_gone_within(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!others_running().empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline bool running_named(const std::string& name)
{
    for (const std::string& process : others_running())
        if (process.substr(process.find(' ') + 1) == name)
            return true;
    return false;
}

// Whether a process of that name runs within the time-out.
inline bool running_within(const std::string& name, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!running_named(name)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The PIDs of the processes of that name.
inline std::vector<pid_t> pids_named(const std::string& name)
{
    std::vector<pid_t> pids;
    for (const std::string& process : others_running())
        if (process.substr(process.find(' ') + 1) == name)
            pids.push_back(std::stoi(process));
    return pids;
}

// A line of /proc/PID/status ("Uid:\t1001\t1001\t1001\t1001"), its
// values alone; empty once the process is gone.
inline std::string status_line(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(field.size() + 1);
    return "";
}

// The tool is a program on the test's own machine, making boards of its own.
class VboardTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testing_support::sandbox_error().empty())
            GTEST_SKIP() << "no virtual board here: " << testing_support::sandbox_error();
        // The tool's boards serve the line as the test's own would.
        if (!testing_support::gpio_line_error().empty())
            GTEST_SKIP() << "no virtual GPIO line here: " << testing_support::gpio_line_error();
    }
    void TearDown() override { tool.reset(); }

    // Starts the demo and waits until both monitors run and one line is out.
    void start_demo()
    {
        tool.emplace(demo);
        ASSERT_TRUE(tool->read_line(patience))
            << "the demo printed nothing: " << tool->read_stderr();
        ASSERT_TRUE(running_within("presswatch", patience) &&
                    running_within("voltprobe", patience));
    }

    // The tool's exit status once it ends by itself within the time-out.
    std::optional<int> status_within(std::chrono::milliseconds timeout)
    {
        return tool->wait(timeout);
    }

    std::optional<vboard::Program> tool;
};

} // namespace tool_test
