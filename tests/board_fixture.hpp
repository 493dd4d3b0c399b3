#pragma once

#include "program.hpp"
#include "virtual_board.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace testing_support
{

// Why the sandbox could not be entered; empty when it was.
const std::string& sandbox_error();
// Full path of strace, or empty when it is not installed.
std::string strace_path();

// The command that runs a program under test: the one built beside the
// tests, or the one the environment variable names (a cross-built binary,
// say), behind the words of MONITORS_EMULATOR when that is set
// ("qemu-arm -L /usr/arm-linux-gnueabihf").
std::vector<std::string> command_for(const char* built, const char* variable);
// Whether the programs run under an emulator, whose own system calls strace
// would see instead of theirs.
bool emulated();

inline std::vector<std::string> with_args(std::vector<std::string> command,
                                          const std::vector<std::string>& args)
{
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

} // namespace testing_support

// A trace file for strace, removed afterwards.
class TraceFile
{
public:
    TraceFile()
    {
        char name[] = "/tmp/monitor-trace-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path_ = name;
    }
    ~TraceFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    std::vector<std::string> lines() const
    {
        std::ifstream file(path_);
        std::vector<std::string> result;
        for (std::string line; std::getline(file, line);)
            result.push_back(line);
        return result;
    }

private:
    std::string path_;
};

// A fresh virtual board for every test; skipped, with the kernel's reason,
// where the process could not get namespaces of its own.
class BoardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testing_support::sandbox_error().empty())
            GTEST_SKIP() << "no virtual board here: " << testing_support::sandbox_error();
        board.emplace();
    }

    void TearDown() override { board.reset(); }

    // The program run under strace, which writes its trace to trace_file so
    // that the program's standard error stays its own.
    std::vector<std::string> under_strace(const std::vector<std::string>& program,
                                          std::vector<std::string> strace_options,
                                          const std::string& trace_file = "/dev/null")
    {
        std::vector<std::string> argv = {testing_support::strace_path(), "-f", "-o", trace_file};
        argv.insert(argv.end(), strace_options.begin(), strace_options.end());
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

    std::optional<vboard::VirtualBoard> board;
};

#define SKIP_WITHOUT_STRACE()                                                                      \
    do {                                                                                           \
        if (testing_support::strace_path().empty())                                                \
            GTEST_SKIP() << "strace is not installed; it injects the faults of this test";         \
        if (testing_support::emulated())                                                           \
            GTEST_SKIP() << "under an emulator strace would see the emulator's calls";             \
    } while (0)
