// Reading /proc: a process's stat line, and its other files.
#include "proc_stat.hpp"

#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace vboard
{

// Field 3 is fields[0], so field(14) reads fields[11]. A number below 3 or past the end gives the
// shared empty string, static so that the reference outlives the call.
const std::string& ProcStat::field(std::size_t number) const
{
    static const std::string none;
    return number >= 3 && number - 3 < fields.size() ? fields[number - 3] : none;
}

long long ProcStat::ticks(std::size_t number) const
{
    // A missing field counts as 0 ticks, but text that is no number, such as the state letter in
    // field 3, makes stoll throw.
    const std::string& text = field(number);
    return text.empty() ? 0 : std::stoll(text);
}

std::optional<std::string> read_proc_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    // The loop ends with 0 at end of file and a negative count on error, when the part already
    // read is dropped.
    if (n < 0)
        return std::nullopt;
    return text;
}

std::optional<ProcStat> read_proc_stat(pid_t pid)
{
    const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read)
        return std::nullopt;
    const std::string& text = *read;
    // The name is in parentheses and may itself hold blanks and parentheses.
    const std::size_t open = text.find('(');
    // The last parenthesis ends the name: "7 (a) b) S 1" gives the name "a) b" and the fields "S"
    // and "1".
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcStat parsed;
    parsed.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    parsed.fields.assign(std::istream_iterator<std::string>(rest),
                         std::istream_iterator<std::string>());
    return parsed;
}

} // namespace vboard
