// How sysfs reads what is written to an attribute: a word as sysfs_streq
// compares it, a number as kstrtol reads it.
#pragma once

#include <string_view>

namespace vboard
{

// The word without the one newline sysfs_streq ignores after it.
std::string_view word(std::string_view text);

// A number as the kernel's kstrtol(text, 0) reads it: a sign, a base prefix
// (0x for 16, 0 for 8), at least one digit of the base, and at most one
// newline after it. 0, or EINVAL, or ERANGE for a number beyond a long.
int parse_number(std::string_view text, long& number);

} // namespace vboard
