// How sysfs reads what is written to an attribute.
#include "sysfs_words.hpp"

#include <cctype>
#include <cerrno>
#include <limits>

namespace vboard
{

// Strips a single trailing newline, so "1\n" gives "1" while "1\n\n" keeps one. The result is a
// view into the caller's text and lives no longer than it does.
std::string_view word(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

int parse_number(std::string_view text, long& number)
{
    // `number` is written just before the successful return, so a caller's value survives either
    // error.
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    // The prefix counts when a hex digit follows it. A bare "0x" is read as octal instead: the 0
    // is taken, the x is left over, and the result is EINVAL.
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[2]))) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
    }
    unsigned long long value = 0;
    std::size_t digits = 0;
    bool overflow = false;
    for (; digits < text.size(); ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits])));
        // A character that is no digit maps to `base` itself, which ends the loop. In "08" the 8
        // ends it too, being beyond octal.
        const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                               : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                      : base;
        if (digit >= base)
            break;
        // The loop goes on after an overflow so that the whole text is still checked: a huge
        // number with junk behind it is EINVAL, not ERANGE.
        if (value > (std::numeric_limits<unsigned long long>::max() - digit) / base)
            overflow = true;
        value = value * base + digit;
    }
    if (digits == 0)
        return EINVAL;
    text.remove_prefix(digits);
    if (!text.empty() && text[0] == '\n')
        text.remove_prefix(1);
    if (!text.empty())
        return EINVAL;
    constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<long>::max());
    // A negative number may be one larger in magnitude, since the smallest long is -largest - 1.
    if (overflow || value > largest + (negative ? 1 : 0))
        return ERANGE;
    number = negative ? static_cast<long>(0 - value) : static_cast<long>(value);
    return 0;
}

} // namespace vboard
