// Event and Source: one change of the board's inputs, and a stream of them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vboard::scenario
{

// One change of the board's inputs, `at` after the start. One line of a
// trace file.
struct Event {
    enum class Kind {
        adc,             // the converter attribute now holds `text` and a newline
        adc_bare,        // the converter attribute now holds `text` alone
        adc_absent,      // the converter attribute is gone (driver unloaded)
        gpio,            // line 30 exported, reading `text`; no edge
        gpio_unexported, // line 30 unexported
        edge,            // an edge; the line reads `text` after it
        adc_failing,     // the converter attribute opens, and every read fails (EIO)
    };

    std::chrono::nanoseconds at{0};
    Kind kind = Kind::adc;
    std::string text;

    bool operator==(const Event& o) const { return at == o.at && kind == o.kind && text == o.text; }
};

// Whether the event changes the converter (rather than the GPIO line).
inline bool is_adc(const Event& e)
{
    return e.kind == Event::Kind::adc || e.kind == Event::Kind::adc_bare ||
           e.kind == Event::Kind::adc_absent || e.kind == Event::Kind::adc_failing;
}

// The converter's text as the attribute holds it.
inline std::string shown_text(const Event& e)
{
    return e.kind == Event::Kind::adc ? e.text + "\n" : e.text;
}
inline std::size_t shown_size(const Event& e)
{
    return e.text.size() + (e.kind == Event::Kind::adc ? 1 : 0);
}

// The event after which the converter attribute holds `text`: an adc event
// (its newline implied) for a text that ends in a newline, else adc_bare.
inline Event converter_event(std::chrono::nanoseconds at, std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        return {at, Event::Kind::adc, std::string(text.substr(0, text.size() - 1))};
    return {at, Event::Kind::adc_bare, std::string(text)};
}

// The most a sysfs attribute shows: its show() fills one page, and sysfs
// keeps PAGE_SIZE - 1 bytes of a longer text (4096-byte pages). A trace's
// converter text beyond it is refused where the trace gives it; the board
// shows a longer text cut there, and refuses a command's whole (E2BIG).
inline constexpr std::size_t attribute_limit = 4095;

// A stream of events in time order: a signal, a button pattern or a trace.
class Source
{
public:
    virtual ~Source() = default;
    // The next event, or nothing once the source has no more.
    virtual std::optional<Event> next() = 0;
    // The same, for a player that has fallen behind: the converter's counts
    // due by `by` replace one another, so a source may skip to the last of
    // them rather than make each one. The line's events are never skipped.
    virtual std::optional<Event> next_due(std::chrono::nanoseconds by)
    {
        static_cast<void>(by);
        return next();
    }
};

// The closest two edges of a pattern may come: the board applies each
// edge on its own, and a faster pattern would leave it ever further behind.
inline constexpr std::chrono::nanoseconds finest_edge_gap{10000};

// A time in nanoseconds from the start, n * step plus offset, or nothing
// when it cannot be represented (past some 292 years).
inline std::optional<std::chrono::nanoseconds> nth_time(long long n, std::chrono::nanoseconds step,
                                                        std::chrono::nanoseconds offset = {})
{
    long long at = 0;
    if (__builtin_mul_overflow(n, step.count(), &at) ||
        __builtin_add_overflow(at, offset.count(), &at))
        return std::nullopt;
    return std::chrono::nanoseconds(at);
}

} // namespace vboard::scenario
