#pragma once

#include "program.hpp"
#include "testing_support.hpp"
#include "virtual_board.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// A fresh virtual board for every test, and the program under test on it.
// Skipped, with the kernel's reason, where the process could not get
// namespaces of its own, or, unless the fixture does without it, where the
// board's GPIO line cannot be served. The program goes before the board
// does.
class BoardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testing_support::sandbox_error().empty())
            GTEST_SKIP() << "no virtual board here: " << testing_support::sandbox_error();
        board.emplace();
        if (!uses_gpio_line())
            return;
        try {
            board->serve_gpio();
        } catch (const std::runtime_error& e) {
            GTEST_SKIP() << "no virtual GPIO line here: " << e.what();
        }
    }

    // Whether the tests of the fixture need GPIO line 30.
    virtual bool uses_gpio_line() const { return true; }

    void TearDown() override
    {
        program.reset();
        board.reset();
    }

    void start(std::vector<std::string> argv) { program.emplace(std::move(argv)); }

    void expect_quiet_stderr() { EXPECT_EQ(program->read_stderr(), ""); }

    // Sends the signal and expects the program to end by its default action.
    void expect_ended_by(int signal)
    {
        const int status = program->stop(signal);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signal);
    }

    std::optional<vboard::VirtualBoard> board;
    std::optional<vboard::Program> program;
};

#define SKIP_WITHOUT_STRACE()                                                                      \
    do {                                                                                           \
        if (testing_support::strace_path().empty())                                                \
            GTEST_SKIP() << "strace is not installed; it injects the faults of this test";         \
        if (testing_support::emulated())                                                           \
            GTEST_SKIP() << "under an emulator strace would see the emulator's calls";             \
    } while (0)
