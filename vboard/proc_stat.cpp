/*
 * Reads one process's stat file under /proc and splits what follows the name at blanks, so that a
 * field is then looked up by its place in that line, counted from 1.
 */
#include "proc_stat.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace vboard
{

const std::string& ProcStat::field(std::size_t number) const
{
    static const std::string none;
    // The pid and the name are fields 1 and 2, so the vector begins at field 3: field(14) is
    // fields[11].
    return number >= 3 && number - 3 < fields.size() ? fields[number - 3] : none;
}

long long ProcStat::ticks(std::size_t number) const
{
    const std::string& text = field(number);
    // An absent field counts as 0, while text that is no number makes stoll throw.
    return text.empty() ? 0 : std::stoll(text);
}

std::optional<ProcStat> read_proc_stat(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The name is in parentheses and may itself hold blanks and parentheses.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // A file that cannot be opened leaves the text empty, so a process that has ended gives
    // nothing here.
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
