// The trace format: a board's inputs written down, one event a line.
#pragma once

#include "event.hpp"
#include "syntax.hpp"

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard::scenario
{

// The first line of every trace; the number is the format's version. In
// version 2 the converter's text is escaped, so that it keeps every byte:
// \\, \n, \r, \t, \0 and \xHH for the other bytes below 32 and from 127
// on. Version 1, whose text was written as it stood, is still read.
inline constexpr const char* trace_header = "# vboard trace 2";
inline constexpr const char* trace_header_v1 = "# vboard trace 1";

// The longest line a trace may have, its newline aside: a reader refuses a
// longer one there, rather than reading on (a stray /dev/zero has none).
inline constexpr std::size_t trace_line_limit = 65536;

// A trace file that cannot be read or says nothing sound; the message names
// the file and the line.
class BadTrace : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What a trace says of the board besides its events, in comments a reader
// of an older version skips: "# wiring active-low" (or active-high), how the
// button was wired, which vboard run's --log writes and replay honours.
inline constexpr const char* wiring_comment = "# wiring ";
struct TraceSettings {
    std::string wiring; // empty when the trace does not say
};

// Reads a whole trace, and its settings where asked. Throws BadTrace as
// "NAME:LINE: what" for a missing or unknown header, a malformed line or a
// time that goes backwards.
std::vector<Event> read_trace(std::istream& in, const std::string& name,
                              TraceSettings* settings = nullptr);
// Reads the file; BadTrace also when it cannot be opened.
std::vector<Event> read_trace_file(const std::string& path, TraceSettings* settings = nullptr);

// One event as a trace line of the current version, newline included; the
// time to the nanosecond.
std::string trace_line(const Event& event);

// The converter's text as version 2 writes it, and back; unescape throws
// Invalid for a malformed escape.
std::string escape_text(const std::string& text);
std::string unescape_text(const std::string& text);

// The events of a trace that pass the filter, one at a time.
std::unique_ptr<Source> trace_source(std::vector<Event> events, bool (*keep)(const Event&));

} // namespace vboard::scenario
