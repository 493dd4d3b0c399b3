// The fixture of every suite that needs a board: a fresh virtual board a
// test, the program under test started on it, and a look at its progress.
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
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// The lines the program has printed by the time it has waited `waits` more
// times (its voluntary context switches: a poll that timed out, a sleep, a
// read the board answered, a stop under strace). A check that nothing more
// came waits on the program's own progress, never on a set time; the test
// fails when the program makes none within 10 s.
inline std::vector<std::string> lines_after_waits(vboard::Program& program, long waits = 100)
{
    const auto switches = [&] { return program.status_field("voluntary_ctxt_switches"); };
    const long until = switches() + waits;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (switches() < until) {
        if (!program.running() || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program made no progress to wait on";
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::string> lines;
    while (auto line = program.read_line(0ms))
        lines.push_back(*line);
    return lines;
}

// A fresh virtual board for every test, and the program under test on it.
// Skipped, with the kernel's reason, where the process could not get
// namespaces of its own or the board's file system (FUSE) cannot be had.
// The program goes before the board does.
class BoardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testing_support::sandbox_error().empty())
            GTEST_SKIP() << "no virtual board here: " << testing_support::sandbox_error();
        try {
            board.emplace();
        } catch (const std::runtime_error& e) {
            GTEST_SKIP() << "no virtual board's file system here: " << e.what();
        }
    }

    void TearDown() override
    {
        program.reset();
        board.reset();
    }

    void start(std::vector<std::string> argv) { program.emplace(std::move(argv)); }

    void expect_quiet_stderr() { EXPECT_EQ(program->read_stderr(), ""); }

    std::vector<std::string> lines_after_waits(long waits = 100)
    {
        return ::lines_after_waits(*program, waits);
    }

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
