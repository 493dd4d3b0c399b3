// spawn: starting a program safely from a process with threads.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vboard
{

// How to start a program. Everything is made before the fork, and the child
// only makes system calls that are safe in the child of a process with
// threads (no allocation, no locks): the board's threads may hold any lock
// of this process's at the moment of the fork.
struct Launch {
    // The program's path, searched for on `path` when it has no slash.
    std::vector<std::string> argv;
    std::string path;
    // The whole environment; empty: this process's own.
    std::vector<std::string> environment;
    // What the program's standard descriptors become; -1 leaves them as
    // they are. With null_input standard input is /dev/null.
    bool null_input = false;
    int output = -1;
    int errors = -1;
    // A process group of its own, with the program as its leader.
    bool own_group = false;
    // Only the three standard descriptors, whatever this process holds.
    bool standard_descriptors_only = false;
    // No signal blocked and SIGPIPE's default action, as from a shell,
    // whatever this process blocks or ignores.
    bool plain_signals = false;
};

struct Launched {
    pid_t pid = -1;
    // Why exec failed, or 0. The child then ends with status 127 (reap it as
    // any other); the caller says why, the child cannot.
    int exec_error = 0;
};

// Forks and execs the program. Throws std::system_error when there is no
// child at all (no pipe, no fork).
Launched launch(const Launch& how);

// "vboard: cannot run NAME: REASON\n".
std::string cannot_run(const std::string& name, int error);

// Where a program of that name is on the PATH (a name with a slash is taken
// as it is; one found nowhere too, for exec to fail on).
std::string find_program(const std::string& name, const std::string& path);

} // namespace vboard
