#pragma once

#include "program.hpp"
#include "virtual_board.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace testing_support
{

// Why the sandbox could not be entered; empty when it was.
const std::string& sandbox_error();
// Full path of strace, or empty when it is not installed.
std::string strace_path();

} // namespace testing_support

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
    std::vector<std::string> under_strace(const std::string& program,
                                          std::vector<std::string> strace_options,
                                          const std::string& trace_file = "/dev/null")
    {
        std::vector<std::string> argv = {testing_support::strace_path(), "-f", "-o", trace_file};
        argv.insert(argv.end(), strace_options.begin(), strace_options.end());
        argv.push_back(program);
        return argv;
    }

    std::optional<vboard::VirtualBoard> board;
};

#define SKIP_WITHOUT_STRACE()                                                                      \
    do {                                                                                           \
        if (testing_support::strace_path().empty())                                                \
            GTEST_SKIP() << "strace is not installed; it injects the faults of this test";         \
    } while (0)
