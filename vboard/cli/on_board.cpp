// What the subcommands share on a board: its layout from the options, its
// inputs, and the command run on it until it ends.
#include "on_board.hpp"

#include "arguments.hpp"
#include "common/stop_signals.hpp"
#include "sandbox.hpp"
#include "spawn.hpp"

#include "scenario/pattern.hpp"
#include "scenario/signal.hpp"
#include "scenario/syntax.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vboard::cli
{
namespace
{

using Clock = std::chrono::steady_clock;

// The signals the tool waits for while the command runs; blocked, and taken
// one at a time with sigtimedwait, so that none slips past between checks.
sigset_t waited_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : stop_signals)
        sigaddset(&set, signal);
    sigaddset(&set, SIGCHLD);
    return set;
}

bool ended(pid_t pid, int& status)
{
    return waitpid(pid, &status, WNOHANG) == pid;
}

int exit_status(int status)
{
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

timespec until(Clock::time_point when)
{
    const auto left = std::max(Clock::duration(0), when - Clock::now());
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<std::time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
}

} // namespace

std::vector<std::unique_ptr<scenario::Source>> inputs(const std::string& adc,
                                                      const std::string& button)
{
    std::vector<std::unique_ptr<scenario::Source>> sources;
    if (adc != "absent")
        sources.push_back(scenario::parse_signal(adc));
    if (button != "unexported")
        sources.push_back(scenario::parse_pattern(button));
    return sources;
}

void prepare_board(VirtualBoard& board, const Arguments& args, Wiring wiring)
{
    lay_out(board, args.layout, wiring_option(args, wiring));
}

Monitors monitors_for(const std::vector<std::string>& named, const char* subcommand)
{
    if (named.size() > 2)
        throw Usage(std::string(subcommand) + " takes at most two programs");
    const std::string build = tool_dir() + "/..";
    Monitors found{build + "/voltprobe/voltprobe", build + "/presswatch/presswatch"};
    if (access(found.voltprobe.c_str(), X_OK) != 0)
        found.voltprobe = "voltprobe";
    if (access(found.presswatch.c_str(), X_OK) != 0)
        found.presswatch = "presswatch";
    if (!named.empty())
        found.voltprobe = named[0];
    if (named.size() > 1)
        found.presswatch = named[1];
    return found;
}

std::string command_path()
{
    // This tool, and the monitors built beside it when it runs from a build
    // folder, come before the caller's PATH.
    std::string path = tool_dir();
    const Monitors built = monitors_for({}, "run");
    for (const std::string& program : {built.voltprobe, built.presswatch})
        if (program.find('/') != std::string::npos)
            path += ":" + program.substr(0, program.rfind('/'));
    const char* inherited = std::getenv("PATH");
    return path + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

int run_on_board(Player& player, const std::vector<std::string>& command)
{
    Launch how;
    how.argv = command;
    // The program is looked for on the command's PATH, not on this one's.
    how.path = command_path();
    for (char** setting = environ; *setting != nullptr; ++setting)
        how.environment.emplace_back(*setting);
    const std::string added[] = {board_variable + std::string("=") + sandbox_environment(),
                                 "PATH=" + how.path};
    for (const std::string& setting : added) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        auto& env = how.environment;
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& s) { return s.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    // The command starts as any program does: no signal blocked.
    how.plain_signals = true;

    const sigset_t waited = waited_signals();
    sigprocmask(SIG_BLOCK, &waited, nullptr);
    player.start();
    // A stop signal that came while the board was being made (the handler
    // took it before it was blocked here) ends the tool before the command
    // starts.
    if (stop_signal() != 0)
        return 128 + stop_signal();
    const Launched launched = launch(how);
    const pid_t pid = launched.pid;
    if (launched.exec_error != 0)
        std::cerr << cannot_run(command.at(0), launched.exec_error) << std::flush;

    int status = 0;
    for (;;) {
        siginfo_t info{};
        const int signal = sigwaitinfo(&waited, &info);
        if (signal < 0)
            continue;
        if (ended(pid, status))
            return exit_status(status);
        if (signal == SIGCHLD)
            continue;
        // The terminal's Ctrl-C and Ctrl-\ reached the command too, being of
        // the same process group: the command decides what they mean, as it
        // would outside the board.
        if ((signal == SIGINT || signal == SIGQUIT) && info.si_code == SI_KERNEL)
            continue;
        // Asked to end: the board stops moving, the command gets the signal
        // and a second to end by itself, then the end of this process takes
        // everything on the board with it (a shell's background jobs
        // included).
        player.stop();
        kill(pid, signal);
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (!ended(pid, status)) {
            if (Clock::now() >= deadline)
                return 128 + signal;
            const timespec wait = until(deadline);
            sigtimedwait(&waited, &info, &wait);
        }
        return exit_status(status);
    }
}

} // namespace vboard::cli
