// The converter's signals, each an event source.
#include "signal.hpp"

#include "syntax.hpp"
#include "trace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace vboard::scenario
{
namespace
{

using std::chrono::nanoseconds;

// The finest step of a walk: each is drawn in turn, also where the player
// skips the counts, so that a seed gives one walk.
constexpr nanoseconds finest_walk_step{10000};

// Constant, Wave and Walk build their events here, with the count as plain decimal digits: 2048
// becomes the text "2048", with no newline.
Event adc_at(nanoseconds at, long long count)
{
    return {at, Event::Kind::adc, std::to_string(count)};
}

// Gives one event at time 0 and then reports its end, since a count that stays the same needs no
// second event.
class Constant : public Source
{
public:
    explicit Constant(long long count) : count_(count) {}
    std::optional<Event> next() override
    {
        if (given_)
            return std::nullopt;
        given_ = true;
        return adc_at(nanoseconds(0), count_);
    }

private:
    long long count_;
    bool given_ = false;
};

// A periodic wave sampled every `step`: `shape` maps the phase in [0, 1) to
// a fraction of the way from min to max.
class Wave : public Source
{
public:
    Wave(double (*shape)(double), nanoseconds period, long long min, long long max,
         nanoseconds step)
        : shape_(shape), period_(period), min_(min), max_(max), step_(step)
    {
    }
    std::optional<Event> next() override
    {
        const auto at = nth_time(taken_, step_);
        // No time for this sample ends the wave. `taken_` is left as it is, so a later call asks
        // for the same sample again.
        if (!at)
            return std::nullopt;
        ++taken_;
        // The remainder is taken in whole nanoseconds before dividing, so the phase does not lose
        // precision as time grows. With a period of 8s, a sample at 10s has the remainder 2s and
        // the phase 0.25; triangle makes that 0.5, and between 0 and 4095 the count is 2047.5,
        // rounded to 2048.
        const double phase = static_cast<double>(at->count() % period_.count()) /
                             static_cast<double>(period_.count());
        const double span = static_cast<double>(max_ - min_);
        return adc_at(*at, min_ + std::llround(shape_(phase) * span));
    }
    // Each count depends on its time alone: the last one due is made at once.
    std::optional<Event> next_due(nanoseconds by) override
    {
        // Skips to the last sample not after `by`: with a step of 50ms and `by` at 1.02s the
        // division gives sample 20, the one at 1s. The max keeps samples already given from coming
        // again; when nothing new is due, next() gives the following one, which lies after `by`.
        taken_ = std::max<long long>(taken_, by.count() / step_.count());
        return next();
    }

private:
    double (*shape_)(double);
    nanoseconds period_;
    long long min_;
    long long max_;
    nanoseconds step_;
    long long taken_ = 0;
};

// Rises from 0 to 1 over the first half of the period and falls back over the second: 0.25 and
// 0.75 both give 0.5. The two branches meet at 1 when the phase is 0.5, so the wave has no jump.
double triangle(double phase)
{
    return phase < 0.5 ? 2 * phase : 2 - 2 * phase;
}

double sine(double phase)
{
    return 0.5 - 0.5 * std::cos(2 * M_PI * phase);
}

// The position carries over from event to event, while the noise is added only to the count handed
// out and does not build up. An event depends on the draws before it, so there is no shortcut past
// them as in Wave::next_due.
class Walk : public Source
{
public:
    Walk(long long start, long long step, long long noise, nanoseconds every, std::uint64_t seed,
         long long min, long long max)
        : position_(start), step_(step), noise_(noise), every_(every), random_(seed), min_(min),
          max_(max)
    {
    }
    std::optional<Event> next() override
    {
        const auto at = nth_time(taken_, every_);
        if (!at)
            return std::nullopt;
        // The first event keeps the start position; later ones move it first. The step is drawn
        // before the noise, and changing that order would change the walk a seed gives. At 4090, a
        // step of +16 makes 4106, held at a max of 4095.
        if (++taken_ > 1)
            position_ = clamp(position_ + pick(step_));
        return adc_at(*at, clamp(position_ + pick(noise_)));
    }

private:
    // Both ends can be drawn. The bound must not be negative, which count() sees to; a bound of 0
    // gives 0, so noise=0 leaves the position bare.
    long long pick(long long bound)
    {
        return std::uniform_int_distribution<long long>(-bound, bound)(random_);
    }
    // Relies on min_ not being above max_, which parse_signal checks before it builds a Walk.
    long long clamp(long long count) const { return std::max(min_, std::min(max_, count)); }

    long long position_;
    long long step_;
    long long noise_;
    nanoseconds every_;
    std::mt19937_64 random_;
    long long min_;
    long long max_;
    long long taken_ = 0;
};

// The largest count a setting takes: sums of two (a walk's position and its
// step) stay representable.
constexpr long long largest_count = 1000000000000000000;

// The fallback passes the same checks as a given value. Taking the key also removes it from the
// choice, which expect_all_taken relies on.
long long count(Choice& choice, const std::string& key, const std::string& fallback)
{
    const long long value = parse_integer(choice.take(key, fallback), choice.name + " " + key);
    if (value < 0)
        throw Invalid(choice.name + ": " + key + " must not be negative");
    if (value > largest_count)
        throw Invalid(choice.name + ": " + key + " is at most " + std::to_string(largest_count));
    return value;
}

} // namespace

std::unique_ptr<Source> parse_signal(std::string_view text)
{
    // Only digits make a constant. An empty text needs its own test, as it has no character that
    // is not a digit; "-5" goes on to the names below and is refused as an unknown signal.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
        const long long value = parse_integer(text, "the count");
        if (value > largest_count)
            throw Invalid("the count is at most " + std::to_string(largest_count) + ", not " +
                          std::string(text));
        return std::make_unique<Constant>(value);
    }
    // The prefix is looked at before splitting, so that commas and equals signs in a file's path
    // are not read as settings. A bare "trace" has no colon and ends up with an empty argument,
    // refused below.
    Choice choice = parse_choice(text, text.substr(0, 6) == "trace:");
    std::unique_ptr<Source> signal;
    if (choice.name == "trace") {
        if (choice.argument.empty())
            throw Invalid("trace needs a file: trace:FILE");
        return trace_source(read_trace_file(choice.argument), is_adc);
    }
    if (choice.name == "sweep" || choice.name == "sine") {
        const nanoseconds period =
            choice.take_duration("period", choice.name == "sweep" ? "8s" : "4s");
        const long long min = count(choice, "min", "0");
        const long long max = count(choice, "max", "4095");
        const nanoseconds step = choice.take_duration("step", "50ms");
        if (max < min)
            throw Invalid(choice.name + ": max is below min");
        // With a step equal to the period, the samples would all fall on phase 0 and the count
        // would stay at min.
        if (step >= period)
            throw Invalid(choice.name + ": step must be shorter than period");
        signal = std::make_unique<Wave>(choice.name == "sweep" ? triangle : sine, period, min, max,
                                        step);
    } else if (choice.name == "walk") {
        const long long min = count(choice, "min", "0");
        const long long max = count(choice, "max", "4095");
        // The default needs min and max, so they are taken first: min=1000,max=2000 starts at
        // 1500. If max is below min the midpoint still lies between them, so the check further
        // down gets to report it.
        const long long start = count(choice, "start", std::to_string(min + (max - min) / 2));
        const long long step = count(choice, "step", "16");
        const long long noise = count(choice, "noise", "4");
        const nanoseconds every = choice.take_duration("every", "100ms");
        const long long seed = count(choice, "seed", "1");
        if (max < min)
            throw Invalid("walk: max is below min");
        // Each step of the walk is drawn, even where the player skips it.
        if (every < finest_walk_step)
            throw Invalid("walk: every must be at least " +
                          std::to_string(finest_walk_step.count() / 1000) +
                          "us (each step is drawn in turn)");
        signal = std::make_unique<Walk>(start, step, noise, every, static_cast<std::uint64_t>(seed),
                                        min, max);
    } else {
        throw Invalid("unknown signal '" + choice.name +
                      "' (a count, absent, sweep, sine, walk or trace:FILE)");
    }
    // Comes once the known keys are taken, so a misspelt one such as "perod" is reported instead
    // of silently leaving the default in force.
    choice.expect_all_taken("--adc");
    return signal;
}

} // namespace vboard::scenario
