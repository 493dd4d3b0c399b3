// The sandbox: private namespaces for a board, and how a command joins one.
#pragma once

#include <string>

namespace vboard
{

// Moves the calling process into private user (when it is not root), mount,
// UTS, network and PID namespaces, so that the virtual board's mounts, host
// name and processes stay invisible to the rest of the machine.
//
// The process forks once: the child becomes the init of the new PID
// namespace and returns from here to run the caller's work; the parent
// stays outside, relays SIGINT, SIGTERM, SIGHUP and SIGQUIT to it, and exits
// with its status without ever returning. The kernel kills every process of
// the namespace when its init ends, and the init is killed when the parent
// dies, so nothing started inside can outlive the caller, however it ends.
//
// Must run while the process has a single thread. Returns an empty string on
// success, otherwise the reason the kernel gave for refusing (nothing was
// forked then).
std::string enter_sandbox();

// For a process started inside: a text naming the sandbox's namespaces, for
// the environment of a shell on the board, so that the commands it runs can
// join_sandbox() it.
std::string sandbox_environment();
// Whether the process runs inside the sandbox the text names (and the
// board's tmpfs covers /sys/class); if so it counts as inside_sandbox() from
// then on. False for nullptr.
bool join_sandbox(const char* environment);

// Whether this process entered the sandbox and is still inside it.
bool inside_sandbox();

// Throws std::logic_error naming `who` unless inside_sandbox(): the guard
// that keeps the board's mounts off the real machine.
void require_sandbox(const char* who);

} // namespace vboard
