// The stop signals' handlers: each records the signal for stop_signal().
#include "stop_signals.hpp"

#include <csignal>
#include <initializer_list>

namespace vboard
{
namespace
{

volatile sig_atomic_t received = 0;

void record(int signal, siginfo_t*, void*)
{
    received = signal;
}

} // namespace

void catch_stop_signals()
{
    struct sigaction action {
    };
    action.sa_sigaction = record;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal : stop_signals)
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int stop_signal()
{
    return received;
}

} // namespace vboard
