// The signals that ask a program to end, and the tool's handlers for them:
// what the sandbox passes into a board, and what ends everything on it.
#pragma once

#include <csignal>

namespace vboard
{

// The signals that ask a program to end: the sandbox passes them into the
// board, and the tool ends everything on it at each.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The tool runs as the init of the board's PID namespace, which the kernel
// shields from every signal it has no handler for: these handlers are what
// lets SIGINT, SIGTERM, SIGHUP and SIGQUIT end it at all. They record the
// signal and interrupt the system call under way (no SA_RESTART). SIGPIPE is
// ignored; a lost reader shows as a failed write instead.
void catch_stop_signals();

// The signal that asked the tool to stop, or 0.
int stop_signal();

} // namespace vboard
