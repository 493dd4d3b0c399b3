#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vboard::scenario
{

// One change of the board's inputs, `at` after the start. One line of a
// trace file.
struct Event {
    enum class Kind {
        adc,       // the converter attribute now holds `text` and a newline
        adc_gone,  // the converter attribute is gone (driver unloaded)
        gpio,      // line 30 exported, reading `text`; no edge
        gpio_gone, // line 30 unexported
        edge,      // an edge; the line reads `text` after it
    };

    std::chrono::nanoseconds at{0};
    Kind kind = Kind::adc;
    std::string text;

    bool operator==(const Event& o) const { return at == o.at && kind == o.kind && text == o.text; }
};

// Whether the event changes the converter (rather than the GPIO line).
inline bool is_adc(const Event& e)
{
    return e.kind == Event::Kind::adc || e.kind == Event::Kind::adc_gone;
}

// A stream of events in time order: a signal, a button pattern or a trace.
class Source
{
public:
    virtual ~Source() = default;
    // The next event, or nothing once the source has no more.
    virtual std::optional<Event> next() = 0;
};

} // namespace vboard::scenario
