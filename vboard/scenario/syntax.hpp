// The words, numbers, durations and choices the inputs are written in.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vboard::scenario
{

// A text given by a user that does not say what it should; the message names
// what was wrong and where.
class Invalid : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// A level as the board, its command and its trace write it: "1" (true,
// high, or the button pressed) or "0"; nothing for any other text.
inline constexpr const char* level_words[] = {"0", "1"};
std::optional<bool> parse_level(std::string_view text);

// "250ms", "4s", "1.5s", "2min"; a bare number is seconds.
std::chrono::nanoseconds parse_duration(std::string_view text);

// A whole number, with the name of what it is for in the message.
long long parse_integer(std::string_view text, std::string_view what);

// "NAME" or "NAME:KEY=VALUE,KEY=VALUE"; a choice that takes a file is
// "NAME:PATH", its argument left whole in `argument`.
struct Choice {
    std::string name;
    std::string argument;
    std::map<std::string, std::string> settings;

    // The setting, or the default when absent; removes it, so that what is
    // left over once every known key was taken is unknown.
    std::string take(const std::string& key, const std::string& fallback);
    // take() read as a duration that must be more than zero.
    std::chrono::nanoseconds take_duration(const std::string& key, const std::string& fallback);
    // Throws Invalid naming the first key nobody took.
    void expect_all_taken(std::string_view context) const;
};

// Splits the settings of NAME:KEY=VALUE,...; with takes_file the argument is
// a path instead.
Choice parse_choice(std::string_view text, bool takes_file);

} // namespace vboard::scenario
