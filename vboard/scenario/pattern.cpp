#include "pattern.hpp"

#include "syntax.hpp"
#include "trace.hpp"

#include <deque>

namespace vboard::scenario
{
namespace
{

using std::chrono::nanoseconds;

bool is_gpio(const Event& e)
{
    return !is_adc(e);
}

// The line exported at a level, then, at every period, a press: `edges`
// edges at level 1 spread over `within`, and a release `hold` after the
// press began. A press with one edge is a clean contact.
class Presses : public Source
{
public:
    Presses(std::string level, nanoseconds every, nanoseconds hold, long long edges,
            nanoseconds within)
        : every_(every), hold_(hold), edges_(edges), within_(within)
    {
        queued_.push_back({nanoseconds(0), Event::Kind::gpio, std::move(level)});
    }
    std::optional<Event> next() override
    {
        if (queued_.empty()) {
            if (every_.count() == 0)
                return std::nullopt;
            const nanoseconds press(every_.count() * ++presses_);
            for (long long i = 0; i < edges_; ++i) {
                const nanoseconds offset(edges_ > 1 ? within_.count() * i / (edges_ - 1) : 0);
                queued_.push_back({press + offset, Event::Kind::edge, "1"});
            }
            queued_.push_back({press + hold_, Event::Kind::edge, "0"});
        }
        Event event = queued_.front();
        queued_.pop_front();
        return event;
    }

private:
    nanoseconds every_;
    nanoseconds hold_;
    long long edges_;
    nanoseconds within_;
    long long presses_ = 0;
    std::deque<Event> queued_;
};

} // namespace

std::unique_ptr<Source> parse_pattern(std::string_view text)
{
    Choice choice = parse_choice(text, text.substr(0, 9) == "schedule:");
    if (choice.name == "schedule") {
        if (choice.argument.empty())
            throw Invalid("schedule needs a file: schedule:FILE");
        return trace_source(read_trace_file(choice.argument), is_gpio);
    }
    // "none" is the name the released button had before.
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
        within = choice.take_duration("within", "5ms");
        if (edges < 2)
            throw Invalid("bounce: edges must be 2 or more");
        if (within >= hold)
            throw Invalid("bounce: the edges must come within the hold");
    }
    if (hold >= every)
        throw Invalid(choice.name + ": hold must be shorter than every");
    choice.expect_all_taken("--button");
    return std::make_unique<Presses>("0", every, hold, edges, within);
}

} // namespace vboard::scenario
