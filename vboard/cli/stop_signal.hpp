#pragma once

namespace vboard::cli
{

// The tool runs as the init of the board's PID namespace, which the kernel
// shields from every signal it has no handler for: these handlers are what
// lets SIGINT, SIGTERM, SIGHUP and SIGQUIT end it at all. They record the
// signal and interrupt the system call under way (no SA_RESTART). SIGPIPE is
// ignored; a lost reader shows as a failed write instead.
void catch_stop_signals();

// The signal that asked the tool to stop, or 0.
int stop_signal();

} // namespace vboard::cli
