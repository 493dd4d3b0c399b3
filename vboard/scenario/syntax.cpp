// The words, numbers, durations and choices the inputs are written in.
#include "syntax.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace vboard::scenario
{

std::optional<bool> parse_level(std::string_view text)
{
    // The text is compared by its characters, but the word with level_words[1] by its address.
    // That works because `word` is itself a pointer out of the same array.
    for (const char* word : level_words)
        if (text == word)
            return word == level_words[1];
    return std::nullopt;
}

std::chrono::nanoseconds parse_duration(std::string_view text)
{
    // strtod needs a terminating null, which a string_view does not promise; hence the copy.
    const std::string whole(text);
    errno = 0;
    char* end = nullptr;
    const double number = std::strtod(whole.c_str(), &end);
    // What strtod left unread is the unit: "1.5s" gives 1.5 and "s", so 1500000000 nanoseconds.
    const std::string unit(end);
    double scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1e9;
    else if (unit == "ms")
        scale = 1e6;
    else if (unit == "us")
        scale = 1e3;
    else if (unit == "min")
        scale = 60e9;
    // An empty text has an empty unit too and would pass for seconds but for the first test.
    // strtod also takes "inf", "nan" and leading spaces, refused here. The 1e18 limit keeps the
    // rounded result within a long long.
    if (end == whole.c_str() || scale == 0 || errno != 0 || !std::isfinite(number) || number < 0 ||
        number * scale > 1e18 || whole.find_first_of(" \t") != std::string::npos)
        throw Invalid("not a duration: '" + whole + "' (say 250ms, 4s or 2min)");
    return std::chrono::nanoseconds(static_cast<long long>(std::llround(number * scale)));
}

long long parse_integer(std::string_view text, std::string_view what)
{
    const std::string whole(text);
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(whole.c_str(), &end, 10);
    // Decimal digits alone, a minus before them at most: no space, sign or
    // base prefix that strtoll would take.
    const std::size_t digits = whole.find_first_not_of('-') == 1 ? 1 : 0;
    // "-5" has its digits from 1 on. "", "-" and "--5" are refused: `digits` is 0 for them, so
    // there is either nothing to read or a minus where a digit must be.
    if (whole.size() == digits ||
        whole.find_first_not_of("0123456789", digits) != std::string::npos || *end != '\0')
        throw Invalid(std::string(what) + " is not a whole number: '" + whole + "'");
    // strtoll returns the nearest limit on overflow and tells only through errno, which it does
    // not clear on success; hence the reset before the call.
    if (errno == ERANGE)
        throw Invalid(std::string(what) + " is too large: '" + whole + "' (at most " +
                      std::to_string(LLONG_MAX) + ")");
    return value;
}

std::string Choice::take(const std::string& key, const std::string& fallback)
{
    const auto found = settings.find(key);
    if (found == settings.end())
        return fallback;
    // Copied before the erase, which destroys the stored string. A second take() of the same key
    // would get the fallback.
    std::string value = found->second;
    settings.erase(found);
    return value;
}

std::chrono::nanoseconds Choice::take_duration(const std::string& key, const std::string& fallback)
{
    const std::chrono::nanoseconds value = parse_duration(take(key, fallback));
    // parse_duration accepts 0, and rounds "0.0001us" to it. Wave divides by its period and step,
    // so neither may be 0.
    if (value.count() <= 0)
        throw Invalid(name + ": " + key + " must be more than 0");
    return value;
}

// The map is sorted, so the key named is the first in alphabetical order, not the first typed.
void Choice::expect_all_taken(std::string_view context) const
{
    if (!settings.empty())
        throw Invalid(std::string(context) + ": unknown setting '" + settings.begin()->first +
                      "' in " + name);
}

Choice parse_choice(std::string_view text, bool takes_file)
{
    Choice choice;
    const std::size_t colon = text.find(':');
    // Only the first colon splits, so a path may hold more of them. Without a colon, substr takes
    // the whole text as the name.
    choice.name = std::string(text.substr(0, colon));
    if (colon == std::string_view::npos)
        return choice;
    const std::string_view rest = text.substr(colon + 1);
    if (takes_file) {
        choice.argument = std::string(rest);
        return choice;
    }
    std::size_t at = 0;
    // The `<=` lets an empty last item through to the check below, so "walk:" and a trailing comma
    // are refused. After the last item `at` is one past the size, which ends the loop.
    while (at <= rest.size()) {
        const std::size_t comma = std::min(rest.find(',', at), rest.size());
        const std::string_view item = rest.substr(at, comma - at);
        // Only the first equals sign splits; the value may hold others or be empty.
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos || equals == 0)
            throw Invalid(choice.name + ": expected KEY=VALUE, got '" + std::string(item) + "'");
        const std::string key(item.substr(0, equals));
        if (!choice.settings.emplace(key, std::string(item.substr(equals + 1))).second)
            throw Invalid(choice.name + ": '" + key + "' given twice");
        at = comma + 1;
    }
    return choice;
}

} // namespace vboard::scenario
