// The sleep shim's harness side, and the temporary files the harness makes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vboard
{

// The harness side of the sleep shim (shim/sleep_shim.cpp), which makes a
// program's sleeps return at once.

// A template for mkstemp or mkdtemp: STEM-XXXXXX in $TMPDIR, or in /tmp
// where TMPDIR is unset or empty.
std::string temporary_template(const std::string& stem);

// The settings that load the shim into a program: its sleeps return at once.
// With VBOARD_SLEEP_SHIM naming a shim built for an emulated board, that one,
// for a program run under qemu-user.
std::vector<std::string> no_sleep_environment();

// The command run with the settings added to its environment (through env).
std::vector<std::string> with_environment(const std::vector<std::string>& settings,
                                          const std::vector<std::string>& command);

// A program in lock step with the harness: each of its sleeps waits for
// go(), so that the harness can change the board between two passes and
// know which pass printed what.
class LockStep
{
public:
    LockStep();
    // The program runs freely from then on.
    ~LockStep();
    LockStep(const LockStep&) = delete;
    LockStep& operator=(const LockStep&) = delete;

    // The settings for the program's environment.
    std::vector<std::string> environment() const;
    // Waits until the program has finished a pass and sleeps; false when the
    // time-out passes first.
    bool wait_pass(std::chrono::milliseconds timeout);
    // Lets the sleeping program run its next pass.
    void go();
    // Passes finished so far.

private:
    std::string folder_;
    int tick_ = -1;
    int go_ = -1;
};

} // namespace vboard
