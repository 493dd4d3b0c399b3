// How the board's and the harness's system calls report failure: as
// std::system_error, with errno and what the call was doing.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace vboard
{

// Throws std::system_error with errno and what the failed call was doing.
[[noreturn]] inline void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

inline void check(bool ok, const std::string& what)
{
    if (!ok)
        throw_errno(what);
}

} // namespace vboard
