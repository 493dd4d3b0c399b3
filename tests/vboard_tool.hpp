// What the tests of the vboard tool share: the tool and the monitors it
// runs, a look at what runs on the test's own board, and a fixture that
// holds the tool.
#pragma once

#include "board_test.hpp"
#include "proc_stat.hpp"

#include <csignal>
#include <dirent.h>
#include <fstream>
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
        ASSERT_TRUE(tool->read_line(5s)) << "the demo printed nothing: " << tool->read_stderr();
        ASSERT_TRUE(running_named("presswatch") && running_named("voltprobe"));
    }

    // The tool's exit status once it ends by itself within the time-out.
    std::optional<int> status_within(std::chrono::milliseconds timeout)
    {
        return tool->wait(timeout);
    }

    std::optional<vboard::Program> tool;
};

} // namespace tool_test
