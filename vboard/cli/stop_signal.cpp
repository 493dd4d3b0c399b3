/*
 * Handlers record the latest stop signal and whether the kernel raised it, in two flags that the
 * functions below read.
 */
#include "stop_signal.hpp"

#include <csignal>
#include <initializer_list>

namespace vboard::cli
{
namespace
{

volatile sig_atomic_t received = 0;
volatile sig_atomic_t from_terminal = 0;

void record(int signal, siginfo_t* info, void*)
{
    received = signal;
    // The kernel marks a signal from the terminal's keys, such as Ctrl-C, SI_KERNEL; one sent with
    // kill() carries SI_USER.
    from_terminal = info != nullptr && info->si_code == SI_KERNEL;
}

} // namespace

void catch_stop_signals()
{
    struct sigaction action {
    };
    action.sa_sigaction = record;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int stop_signal()
{
    return received;
}

bool stop_from_terminal()
{
    return from_terminal != 0;
}

} // namespace vboard::cli
