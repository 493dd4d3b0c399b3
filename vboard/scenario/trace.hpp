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

// The words of a trace's events. Each kind has one word, the one written;
// the states take the names the options give them (--adc absent, --button
// unexported). An old word is one that traces of earlier versions hold: it
// is still read, as the kind's word, with a line on standard error that
// says so, and never written.
struct TraceWord {
    const char* word;
    Event::Kind kind;
    bool has_text;
    bool old = false;
};
inline constexpr TraceWord trace_words[] = {
    {"adc", Event::Kind::adc, true},
    {"adc-bare", Event::Kind::adc_bare, true},
    {"adc-absent", Event::Kind::adc_absent, false},
    {"gpio", Event::Kind::gpio, true},
    {"gpio-unexported", Event::Kind::gpio_unexported, false},
    {"edge", Event::Kind::edge, true},
    {"adc-gone", Event::Kind::adc_absent, false, true},
    {"gpio-gone", Event::Kind::gpio_unexported, false, true},
};

// One word that is not old for each kind, from adc to edge: a kind added
// without its word, or given two, stops the build.
constexpr bool one_word_each()
{
    for (int kind = 0; kind <= static_cast<int>(Event::Kind::edge); ++kind) {
        int words = 0;
        for (const TraceWord& each : trace_words)
            words += static_cast<int>(each.kind) == kind && !each.old ? 1 : 0;
        if (words != 1)
            return false;
    }
    return true;
}
static_assert(one_word_each(), "every event kind has one word that a trace is written with");

// The word a trace writes the kind with; the board's control file takes the
// same words for the same changes.
constexpr const char* trace_word(Event::Kind kind)
{
    for (const TraceWord& w : trace_words)
        if (w.kind == kind && !w.old)
            return w.word;
    // one_word_each() proves every kind has its word.
    throw std::logic_error("no trace word for an event kind");
}
// The words written, in the table's order, comma-separated: what a message
// or a usage lists.
std::string trace_word_list();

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
