#pragma once

#include <string>

namespace vboard
{

// Moves the calling process into private mount, UTS and network namespaces,
// preceded by a user namespace when it is not root, so that the virtual
// board's mounts and host name stay invisible to the rest of the machine.
// Must run while the process has a single thread. Returns an empty string on
// success, otherwise the reason the kernel gave for refusing.
std::string enter_sandbox();

} // namespace vboard
