// The fixture of every suite that needs a board: a fresh virtual board a
// test, the program under test started on it, and a look at its progress.
#pragma once

#include "lockstep.hpp"
#include "program.hpp"
#include "testing_support.hpp"
#include "virtual_board.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// How long a test waits for what it waits for before it fails saying what
// it saw: a bound on a hang, never on speed. A loaded machine (CI runs the
// suites side by side with a kernel lane and fuzzing) may take seconds over
// what takes a millisecond on a quiet one.
constexpr auto hang_limit = 30s;

// Polls the condition, every `every`, until it holds or hang_limit passes;
// whether it held. A loop of thousands of short steps polls more often.
template <typename Condition>
bool eventually(Condition holds, std::chrono::microseconds every = 1ms)
{
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// The lines the program has printed by the time it has waited `waits` more
// times (its voluntary context switches: a poll that timed out, a sleep, a
// read the board answered, a stop under strace). A check that nothing more
// came waits on the program's own progress, never on a set time; the test
// fails when the program makes none within hang_limit.
inline std::vector<std::string> lines_after_waits(vboard::Program& program, long waits = 100)
{
    const auto switches = [&] { return program.status_field("voluntary_ctxt_switches"); };
    const long from = switches();
    const long until = from + waits;
    long now = from;
    if (!eventually([&] { return (now = switches()) >= until || !program.running(); }) ||
        now < until)
        ADD_FAILURE() << "the program made " << (now - from) << " of the " << waits
                      << " waits waited for"
                      << (program.running() ? " within the limit" : " before it ended");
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
        lockstep.reset();
        board.reset();
    }

    void start(std::vector<std::string> argv) { program.emplace(std::move(argv)); }

    // The program in lock step with the test (vboard::LockStep): started
    // with the sleep shim's settings, its first pass done (its lines left
    // to read) and its first sleep waiting for the test. `wrap` puts a wrapper (strace) around the
    // command with those settings. Use it in ASSERT_NO_FATAL_FAILURE.
    template <typename Wrap = std::vector<std::string> (*)(std::vector<std::string>)>
    void start_in_step(const std::vector<std::string>& command, Wrap wrap = unwrapped)
    {
        lockstep.emplace();
        start(wrap(vboard::with_environment(lockstep->environment(), command)));
        ASSERT_TRUE(lockstep->wait_pass(hang_limit))
            << "the program never slept: " << program->read_stderr();
    }

    // Lets the program in lock step run one more pass; the lines it printed
    // in it. A pass that does not end fails the test, and every later call
    // returns at once.
    std::vector<std::string> next_pass()
    {
        std::vector<std::string> lines;
        if (step_lost_)
            return lines;
        lockstep->go();
        if (!lockstep->wait_pass(hang_limit)) {
            step_lost_ = true;
            ADD_FAILURE() << "the pass did not end within the limit: " << program->read_stderr();
        }
        while (auto line = program->read_line(0ms))
            lines.push_back(*line);
        return lines;
    }

    // For the tests of what reaches standard error: the monitors write to
    // standard output alone, whatever befalls them.
    void expect_nothing_on_stderr() { EXPECT_EQ(program->read_stderr(), ""); }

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
    std::optional<vboard::LockStep> lockstep;

private:
    static std::vector<std::string> unwrapped(std::vector<std::string> argv) { return argv; }
    bool step_lost_ = false;
};

// The lock step needs the sleep shim loaded into the program; under an
// emulator, one built for the emulated machine (VBOARD_SLEEP_SHIM).
#define SKIP_WITHOUT_SLEEP_SHIM()                                                                  \
    do {                                                                                           \
        if (testing_support::emulated() && std::getenv("VBOARD_SLEEP_SHIM") == nullptr)            \
            GTEST_SKIP() << "no sleep shim for the emulated machine (VBOARD_SLEEP_SHIM)";          \
    } while (0)

#define SKIP_WITHOUT_STRACE()                                                                      \
    do {                                                                                           \
        if (testing_support::strace_path().empty())                                                \
            GTEST_SKIP() << "strace is not installed; it injects the faults of this test";         \
        if (testing_support::emulated())                                                           \
            GTEST_SKIP() << "under an emulator strace would see the emulator's calls";             \
    } while (0)
