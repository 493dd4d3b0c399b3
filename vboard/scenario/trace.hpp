#pragma once

#include "event.hpp"
#include "syntax.hpp"

#include <iosfwd>
#include <string>
#include <vector>

namespace vboard::scenario
{

// The first line of every trace; the number is the format's version.
inline constexpr const char* trace_header = "# vboard trace 1";

// A trace file that cannot be read or says nothing sound; the message names
// the file and the line.
class BadTrace : public Invalid
{
public:
    using Invalid::Invalid;
};

// Reads a whole trace. Throws BadTrace as "NAME:LINE: what" for a missing or
// unknown header, a malformed line or a time that goes backwards.
std::vector<Event> read_trace(std::istream& in, const std::string& name);
// Reads the file; BadTrace also when it cannot be opened.
std::vector<Event> read_trace_file(const std::string& path);

// One event as a trace line, newline included.
std::string trace_line(const Event& event);

// The events of a trace that pass the filter, one at a time.
std::unique_ptr<Source> trace_source(std::vector<Event> events, bool (*keep)(const Event&));

} // namespace vboard::scenario
