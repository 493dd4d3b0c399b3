// Reading /proc/PID/stat and the other files of /proc.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vboard
{

// A process's /proc/PID/stat: its name, and the fields after it numbered as
// proc(5) numbers them (3 is the state, 14 and 15 its user and system time,
// 16 and 17 those of its reaped children, in clock ticks).
struct ProcStat {
    std::string name;
    std::vector<std::string> fields; // fields[0] is field 3

    const std::string& field(std::size_t number) const;
    long long ticks(std::size_t number) const;
};

// Nothing when the process is gone.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// The whole text of a file of /proc, or nothing when it cannot be read (its
// process ended, say). Plain calls: a file stream throws on such a read.
std::optional<std::string> read_proc_file(const std::string& path);

} // namespace vboard
