// Enters the sandbox while the process still has one thread, then runs the
// tests; every program they start inherits the sandbox.
#include "board_fixture.hpp"
#include "sandbox.hpp"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace testing_support
{
namespace
{
// Holds text from the start, so that sandbox_error reports a failure until main has stored the
// real result; only an empty string means the sandbox was entered.
std::string sandbox_reason = "not entered";
}

const std::string& sandbox_error()
{
    return sandbox_reason;
}

std::string strace_path()
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    // The first folder in PATH order with an executable strace wins, as in a shell's own search.
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::vector<std::string> command_for(const char* built, const char* variable)
{
    std::vector<std::string> command;
    if (const char* emulator = std::getenv("MONITORS_EMULATOR")) {
        // Splits at white space alone, with no quoting: "qemu-arm -L /usr/lib" puts three words
        // before the program.
        std::istringstream words(emulator);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    const char* chosen = std::getenv(variable);
    // A variable that is set but empty counts as unset, and the built program is run.
    command.push_back(chosen != nullptr && *chosen != '\0' ? chosen : built);
    return command;
}

bool emulated()
{
    const char* emulator = std::getenv("MONITORS_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

} // namespace testing_support

int main(int argc, char** argv)
{
    // A failure does not end the run: the reason is kept for the tests to ask for through
    // sandbox_error.
    testing_support::sandbox_reason = vboard::enter_sandbox();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
