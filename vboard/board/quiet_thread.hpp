// quiet_thread: the board's threads, which take no signal.
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace vboard
{

// A thread of the board's own that takes no signal: a signal sent to the
// process (SIGINT, SIGCHLD) then always reaches the caller's thread, which
// waits for it, and never a thread that would drop it. The thread is made
// with every signal blocked, and keeps that mask, as do the threads it makes.
template <typename Function> std::thread quiet_thread(Function&& function)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread thread(std::forward<Function>(function));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

} // namespace vboard
