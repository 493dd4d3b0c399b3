#pragma once

#include <csignal>

namespace vboard
{

// The signals that ask a program to end: the sandbox passes them into the
// board, and the tool ends everything on it at each.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

} // namespace vboard
