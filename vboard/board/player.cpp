// The player: a board's inputs played in time from their sources.
#include "player.hpp"

#include "quiet_thread.hpp"

#include <climits>
#include <cmath>
#include <cstdio>

namespace vboard
{

using scenario::Event;
using std::chrono::nanoseconds;

void apply(VirtualBoard& board, const Event& event)
{
    switch (event.kind) {
    case Event::Kind::adc:
    case Event::Kind::adc_bare:
        board.set_adc(scenario::shown_text(event));
        break;
    case Event::Kind::adc_absent:
        board.set_adc_absent();
        break;
    case Event::Kind::gpio:
        board.export_line(event.text);
        break;
    case Event::Kind::gpio_unexported:
        board.unexport_line();
        break;
    case Event::Kind::edge:
        board.edge_to(event.text);
        break;
    }
}

Player::Player(VirtualBoard& board, std::vector<std::unique_ptr<scenario::Source>> sources,
               double speed)
    : board_(board), speed_(speed), start_(Clock::now())
{
    on_behind = [](nanoseconds behind) {
        std::fprintf(stderr,
                     "vboard: the board is playing %.3f s behind its inputs' times: the "
                     "machine does not keep its pace\n",
                     std::chrono::duration<double>(behind).count());
    };
    for (auto& source : sources) {
        Pending pending{std::move(source), std::nullopt};
        pending.next = pending.source->next();
        pending_.push_back(std::move(pending));
    }
}

void Player::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // Once the board has taken the listener away, none runs any more.
    if (waits_.any())
        board_.listen_to_readers(nullptr);
}

void Player::start()
{
    {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        start_ = Clock::now();
    }
    converter_played_ = start_ - converter_tick;
    play_due(nanoseconds(0), true);
    // Before the command starts, so that none of its waits is missed.
    if (waits_.any()) {
        board_.listen_to_readers([this](BoardState::Listening what, unsigned long line_count) {
            listened(what, line_count);
        });
    }
    thread_ = quiet_thread([this] { play_until_stopped(); });
}

void Player::listened(BoardState::Listening what, unsigned long line_count)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (what == BoardState::Listening::converter)
            converter_read_ = true;
        else
            line_seen_ = std::max(line_seen_, line_count);
        // A program polls its line every few milliseconds: the player's
        // thread is woken only while it holds the clock for one.
        wake = holding_;
    }
    if (wake)
        stop_.notify_all();
}

bool Player::must_hold(const Event& event) const
{
    if (event.kind == Event::Kind::edge) {
        const bool waited = line_seen_ > 0 && line_seen_ >= line_played_;
        return ((waits_.line || waits_.edges) && line_seen_ == 0) || (waits_.edges && !waited);
    }
    return scenario::is_adc(event) && waits_.converter && converter_shown_ && !converter_read_;
}

void Player::hold_clock(const Event& event)
{
    // The clock stops at the held event, not at the moment the player came
    // to it: what happens during the hold (vboard set, say) is at the
    // event's time, never after it.
    std::lock_guard<std::mutex> clock(clock_mutex_);
    if (!held_since_) {
        held_since_ = Clock::now();
        held_at_ = event.at;
    }
}

bool Player::clock_held() const
{
    std::lock_guard<std::mutex> clock(clock_mutex_);
    return held_since_.has_value();
}

bool Player::hold_for(const Event& event)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (must_hold(event)) {
            hold_clock(event);
            holding_ = true;
            stop_.wait(lock, [&] { return stopping_.load() || !must_hold(event); });
            holding_ = false;
        }
    }
    // The clock goes on from the held event, due now, so that the events
    // after it keep their spacing from it (a player that came to the event
    // early waited for it: the hold is counted from then).
    std::lock_guard<std::mutex> clock(clock_mutex_);
    if (held_since_) {
        start_ += Clock::now() - std::min(*held_since_, due(event.at));
        held_since_.reset();
    }
    return !stopping_;
}

Player::Clock::time_point Player::started() const
{
    std::lock_guard<std::mutex> lock(clock_mutex_);
    return start_;
}

std::string Player::error()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void Player::play_until_stopped()
{
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            const auto next = play_due(source_time());
            lock.lock();
            // A wait of at most an hour at a time: a time point far off (a
            // slow replay's) is never handed to the wait itself.
            const auto wake = std::min(next.value_or(Clock::time_point::max()),
                                       Clock::now() + std::chrono::hours(1));
            stop_.wait_until(lock, wake, [this] { return stopping_.load(); });
        }
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = e.what();
        }
        if (on_error)
            on_error(e.what());
    }
}

nanoseconds Player::source_time() const
{
    const Clock::time_point now = Clock::now();
    Clock::time_point zero;
    {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        if (held_since_)
            return held_at_;
        zero = start_;
    }
    const double elapsed =
        static_cast<double>(std::chrono::duration_cast<nanoseconds>(now - zero).count());
    const double at = elapsed * speed_;
    // LLONG_MAX as a double is 2^63, itself out of range.
    if (!(at < 9.2e18))
        return nanoseconds(LLONG_MAX);
    return nanoseconds(static_cast<long long>(at));
}

Player::Clock::time_point Player::due(nanoseconds at) const
{
    // Past 1e18 ns (some 31 years) an event is as good as never due; a slow
    // enough speed puts every event there (1e-300: an infinite time).
    const double offset = std::ceil(static_cast<double>(at.count()) / speed_);
    if (!(offset < 1e18))
        return Clock::time_point::max();
    return start_ +
           std::chrono::duration_cast<Clock::duration>(nanoseconds(static_cast<long long>(offset)));
}

void Player::play(const Event& event)
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point was_due = due(event.at);
    if (was_due != Clock::time_point::max() && now - was_due > lag_to_report &&
        now - behind_said_ >= std::chrono::seconds(1)) {
        behind_said_ = now;
        if (on_behind)
            on_behind(std::chrono::duration_cast<nanoseconds>(now - was_due));
    }
    apply(board_, event);
    if (on_played)
        on_played(event);
}

std::optional<Player::Clock::time_point> Player::play_due(nanoseconds by, bool starting)
{
    // The converter's latest count due, played before any later event of
    // the line, or once nothing more is due.
    std::optional<Event> count;
    const auto play_count = [&] {
        if (count) {
            const Event played = std::move(*count);
            count.reset();
            play(played);
            converter_played_ = Clock::now();
            // Only a count a program can read: while the converter is
            // absent, nothing a program does makes the next event due.
            if (waits_.converter && played.kind != Event::Kind::adc_absent) {
                std::lock_guard<std::mutex> lock(mutex_);
                converter_shown_ = true;
            }
        }
    };
    for (;;) {
        if (stopping_)
            return std::nullopt;
        // The earliest event of all sources, so that two sources interleave
        // in time order.
        Pending* earliest = nullptr;
        for (Pending& p : pending_)
            if (p.next && (earliest == nullptr || p.next->at < earliest->next->at))
                earliest = &p;
        if (earliest == nullptr || earliest->next->at > by)
            break;
        // An event that waits for a listener: the clock stops until one
        // comes (the count due before it shown first).
        if (waits_.any()) {
            // An edge waits for a reader up to date with the line as it
            // stands: the count moves with every edge and export, a
            // program's own included.
            if (waits_.edges && earliest->next->kind == Event::Kind::edge) {
                const unsigned long line_count = board_.line_events();
                std::lock_guard<std::mutex> lock(mutex_);
                line_played_ = line_count;
            }
            const auto held = [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return must_hold(*earliest->next);
            };
            if (held())
                play_count();
            if (held() || clock_held()) {
                if (starting) {
                    // Held from the start: the command that comes finds the
                    // clock stopped already.
                    hold_clock(*earliest->next);
                    return std::nullopt;
                }
                if (!hold_for(*earliest->next))
                    return std::nullopt;
                // The clock went on from the held event: what was due
                // before the hold, after it, comes in its own time.
                by = std::max(earliest->next->at, std::min(by, source_time()));
            }
        }
        Event event = std::move(*earliest->next);
        earliest->next = earliest->source->next_due(by);
        if (scenario::is_adc(event)) {
            if (count && on_skipped)
                on_skipped(*count);
            count = std::move(event);
            continue;
        }
        play_count();
        play(event);
    }
    play_count();
    std::optional<Clock::time_point> wake;
    for (const Pending& p : pending_) {
        if (!p.next)
            continue;
        Clock::time_point when = due(p.next->at);
        if (scenario::is_adc(*p.next))
            when = std::max(when, converter_played_ + converter_tick);
        wake = wake ? std::min(*wake, when) : when;
    }
    return wake;
}

} // namespace vboard
