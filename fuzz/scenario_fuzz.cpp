// Feeds arbitrary text to the parsers of the board's inputs: trace files,
// the converter's signals, the button's patterns, durations and the trace's
// escapes. Besides the sanitizers' findings, an input fails when a parser
// throws anything but its own error, or when what it took breaks a rule of
// the format: times that go backwards, a line that does not read back as the
// event written, an escape that does not undo.
#include "scenario/pattern.hpp"
#include "scenario/signal.hpp"
#include "scenario/syntax.hpp"
#include "scenario/trace.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace
{

using vboard::scenario::Event;
using namespace std::chrono_literals;

void expect(bool holds, const char* rule)
{
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", rule);
        std::abort();
    }
}

void check_trace(const std::string& text)
{
    std::istringstream in(text);
    const auto events = vboard::scenario::read_trace(in, "fuzz");
    std::string written = std::string(vboard::scenario::trace_header) + "\n";
    for (std::size_t i = 0; i < events.size(); ++i) {
        expect(i == 0 || events[i - 1].at <= events[i].at, "a trace's times never go backwards");
        written += vboard::scenario::trace_line(events[i]);
    }
    // What is written reads back exactly, times to the nanosecond.
    std::istringstream again(written);
    const auto read = vboard::scenario::read_trace(again, "again");
    expect(read.size() == events.size(), "a written trace reads back whole");
    for (std::size_t i = 0; i < read.size(); ++i) {
        const Event& kept = events[i];
        expect(read[i] == kept, "a written line reads back as its event");
    }
}

// A source's first events, asked for as a player does: one at a time, or
// the last due by a time that moves on.
void check_source(vboard::scenario::Source& source, bool gpio, std::uint8_t pace)
{
    std::chrono::nanoseconds last{-1};
    std::chrono::nanoseconds horizon{0};
    for (int i = 0; i < 2000; ++i) {
        horizon += std::chrono::nanoseconds(pace) * 100000;
        // A player takes the first event as it is, at time 0.
        const auto event = pace % 2 == 0 || i == 0 ? source.next() : source.next_due(horizon);
        if (!event)
            return;
        expect(event->at >= last, "a source's times never go backwards");
        expect(i > 0 || event->at.count() == 0, "a source starts at time 0");
        expect(vboard::scenario::is_adc(*event) != gpio, "a source keeps to its input");
        last = event->at;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t pick = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (pick % 5) {
        case 0:
            check_trace(text);
            break;
        case 1:
            // A named file would be read from the machine: not the parser's
            // business.
            if (text.rfind("trace:", 0) != 0)
                check_source(*vboard::scenario::parse_signal(text), false, pick);
            break;
        case 2:
            if (text.rfind("schedule:", 0) != 0)
                check_source(*vboard::scenario::parse_pattern(text), true, pick);
            break;
        case 3:
            expect(vboard::scenario::parse_duration(text).count() >= 0,
                   "a duration is never negative");
            break;
        case 4: {
            const std::string escaped = vboard::scenario::escape_text(text);
            expect(escaped.find_first_of("\n\r") == std::string::npos,
                   "an escaped text fits on one line");
            for (const char c : escaped)
                expect(c >= 32 && c < 127, "an escaped text is printable");
            expect(vboard::scenario::unescape_text(escaped) == text, "an escape undoes");
            vboard::scenario::unescape_text(text);
            break;
        }
        }
    } catch (const vboard::scenario::Invalid&) {
    } catch (const vboard::scenario::BadTrace&) {
    }
    return 0;
}
