// The button's patterns, each an event source.
#include "pattern.hpp"

#include "syntax.hpp"
#include "trace.hpp"

#include <iostream>

namespace vboard::scenario
{
namespace
{

using std::chrono::nanoseconds;

// a * b / c, rounded down, for a and b at least 0 and c above 0, where the
// quotient fits in 64 bits though the product may not: the product is taken
// in two 64-bit halves and divided a bit at a time, on every architecture
// (32-bit ones have no 128-bit integer).
long long scaled(long long a, long long b, long long c)
{
    using u64 = unsigned long long;
    const u64 x = static_cast<u64>(a), y = static_cast<u64>(b), d = static_cast<u64>(c);
    const u64 low = (x & 0xffffffffu) * (y & 0xffffffffu);
    const u64 middle = (x >> 32) * (y & 0xffffffffu) + (low >> 32);
    const u64 across = (middle & 0xffffffffu) + (x & 0xffffffffu) * (y >> 32);
    const u64 high = (x >> 32) * (y >> 32) + (middle >> 32) + (across >> 32);
    const u64 lower = (across << 32) | (low & 0xffffffffu);
    u64 quotient = 0;
    u64 rest = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const u64 next = bit >= 64 ? high >> (bit - 64) : lower >> bit;
        rest = (rest << 1) | (next & 1u);
        quotient <<= 1;
        if (rest >= d) {
            rest -= d;
            quotient |= 1u;
        }
    }
    return static_cast<long long>(quotient);
}

bool is_gpio(const Event& e)
{
    return !is_adc(e);
}

// The line exported at a level, then, at every period, a press: `edges`
// edges at level 1 spread over `within`, and a release `hold` after the
// press began. A press with one edge is a clean contact. Each event is made
// when asked for, so that a press of many edges takes no memory of its own;
// the pattern ends where its time could no longer be represented.
class Presses : public Source
{
public:
    Presses(std::string level, nanoseconds every, nanoseconds hold, long long edges,
            nanoseconds within)
        : level_(std::move(level)), every_(every), hold_(hold), edges_(edges), within_(within)
    {
    }
    std::optional<Event> next() override
    {
        if (!started_) {
            started_ = true;
            return Event{nanoseconds(0), Event::Kind::gpio, level_};
        }
        if (every_.count() == 0)
            return std::nullopt;
        if (edge_ == 0)
            ++presses_;
        const long long edge = edge_;
        edge_ = edge_ == edges_ ? 0 : edge_ + 1;
        // Edge i of a press comes within * i / (edges - 1) after it.
        const nanoseconds offset = edge == edges_ ? hold_
                                   : edges_ > 1
                                       ? nanoseconds(scaled(within_.count(), edge, edges_ - 1))
                                       : nanoseconds(0);
        const auto at = nth_time(presses_, every_, offset);
        if (!at) {
            every_ = nanoseconds(0);
            return std::nullopt;
        }
        return Event{*at, Event::Kind::edge, edge == edges_ ? "0" : "1"};
    }

private:
    std::string level_;
    nanoseconds every_;
    nanoseconds hold_;
    long long edges_;
    nanoseconds within_;
    bool started_ = false;
    long long presses_ = 0;
    // The next edge of the press: 0 to edges - 1 go down, edges is the release.
    long long edge_ = 0;
};

// Refuses a pattern whose edges come closer than the board can take them.
void expect_apart(const std::string& name, const char* what, nanoseconds gap)
{
    if (gap < finest_edge_gap)
        throw Invalid(name + ": " + what + " come " + std::to_string(gap.count()) +
                      "ns apart; the board takes edges at most every " +
                      std::to_string(finest_edge_gap.count() / 1000) + "us");
}

} // namespace

std::unique_ptr<Source> parse_pattern(std::string_view text)
{
    Choice choice = parse_choice(text, text.substr(0, 9) == "schedule:");
    if (choice.name == "schedule") {
        if (choice.argument.empty())
            throw Invalid("schedule needs a file: schedule:FILE");
        return trace_source(read_trace_file(choice.argument), is_gpio);
    }
    // "none" is the name the released button had before: still taken, with
    // a line that says so.
    if (choice.name == "none")
        std::cerr << "vboard: the pattern 'none' is the old name of 'released', read as it\n";
    if (choice.name == "released" || choice.name == "none" || choice.name == "held") {
        if (text.find(':') != std::string_view::npos)
            throw Invalid(choice.name + " takes no settings");
        const std::string level = choice.name == "held" ? "1" : "0";
        return std::make_unique<Presses>(level, nanoseconds(0), nanoseconds(0), 0, nanoseconds(0));
    }
    if (choice.name != "periodic" && choice.name != "bounce")
        throw Invalid("unknown button pattern '" + choice.name +
                      "' (released, held, unexported, periodic, bounce or schedule:FILE)");
    const nanoseconds every = choice.take_duration("every", "2s");
    const nanoseconds hold = choice.take_duration("hold", "100ms");
    long long edges = 1;
    nanoseconds within(0);
    if (choice.name == "bounce") {
        edges = parse_integer(choice.take("edges", "5"), "bounce edges");
        const std::string within_text = choice.settings.count("within") != 0
                                            ? choice.settings.at("within")
                                            : std::string("5ms");
        within = choice.take_duration("within", "5ms");
        if (edges < 2)
            throw Invalid("bounce: edges must be 2 or more");
        if (within >= hold)
            throw Invalid("bounce: the edges must come within the hold");
        const long long most = within / finest_edge_gap + 1;
        if (edges > most)
            throw Invalid("bounce: " + std::to_string(edges) + " edges within " + within_text +
                          " come closer than the board takes edges (one every " +
                          std::to_string(finest_edge_gap.count() / 1000) + "us): at most " +
                          std::to_string(most) + " edges within it");
    }
    if (hold >= every)
        throw Invalid(choice.name + ": hold must be shorter than every");
    expect_apart(choice.name, "a press's last edge and its release", hold - within);
    expect_apart(choice.name, "a release and the next press", every - hold);
    choice.expect_all_taken("--button");
    return std::make_unique<Presses>("0", every, hold, edges, within);
}

} // namespace vboard::scenario
