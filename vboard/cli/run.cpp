// vboard run: a command on a board whose attributes hold fixed values.
#include "commands.hpp"
#include "virtual_board.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace vboard::cli
{
namespace
{

// The signals the tool waits for while the command runs; blocked, and taken
// one at a time with sigtimedwait, so that none slips past between checks.
sigset_t waited_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&set, signal);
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

} // namespace

int run(const std::vector<std::string>& command, const std::string& adc, const std::string& gpio)
{
    VirtualBoard board;
    if (!adc.empty())
        board.set_adc(adc + "\n");
    if (!gpio.empty())
        board.export_gpio(gpio);

    const sigset_t waited = waited_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &waited, &previous);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("vboard: fork");
        return 1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        std::signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        for (const std::string& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "vboard: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }

    // A held button shows to a reader that has just opened the line, as on
    // a real board.
    const bool greet = !gpio.empty();
    const timespec greeting_period = {0, 10000000};
    int status = 0;
    for (;;) {
        siginfo_t info{};
        const int signal =
            greet ? sigtimedwait(&waited, &info, &greeting_period) : sigwaitinfo(&waited, &info);
        if (greet)
            board.report_to_new_readers();
        if (signal < 0)
            continue;
        if (ended(pid, status))
            return exit_status(status);
        if (signal == SIGCHLD)
            continue;
        // Ctrl-C reached the command too, being of the same process group:
        // the command decides what it means, as it would outside the board.
        if (signal == SIGINT && info.si_code == SI_KERNEL)
            continue;
        kill(pid, signal);
        if (signal == SIGINT)
            continue;
        // Asked to end: the command gets a second to end by itself, then
        // the end of this process takes everything on the board with it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!ended(pid, status)) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return 128 + signal;
            const timespec wait = {static_cast<std::time_t>(left.count() / 1000000000),
                                   static_cast<long>(left.count() % 1000000000)};
            sigtimedwait(&waited, &info, &wait);
        }
        return exit_status(status);
    }
}

} // namespace vboard::cli
