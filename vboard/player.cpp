/*
 * Plays timed events from several sources onto a virtual board. Each source has one event held
 * ready; play_due applies those whose time has come, refilling from the source, and returns when
 * to call it again. It does not sleep, so the caller does the waiting.
 */
#include "player.hpp"

namespace vboard
{

using scenario::Event;

void apply(VirtualBoard& board, const Event& event)
{
    switch (event.kind) {
    case Event::Kind::adc:
        board.set_adc(event.text + "\n");
        break;
    case Event::Kind::adc_gone:
        board.remove_adc();
        break;
    case Event::Kind::gpio:
        board.export_gpio(event.text);
        break;
    case Event::Kind::gpio_gone:
        board.unexport_gpio();
        break;
    // With the line at 1, an edge to "1" raises an edge without a level change, and an edge to "0"
    // sets the level.
    case Event::Kind::edge:
        // An edge on a line nobody exported exports it first.
        if (!board.gpio_exported())
            board.export_gpio(event.text);
        else if (board.gpio_level() == event.text)
            board.raise_edge();
        else
            board.set_gpio(event.text);
        break;
    }
}

Player::Player(VirtualBoard& board, std::vector<std::unique_ptr<scenario::Source>> sources,
               double speed)
    : board_(board), speed_(speed), start_(Clock::now())
{
    for (auto& source : sources) {
        Pending pending{std::move(source), std::nullopt};
        pending.next = pending.source->next();
        pending_.push_back(std::move(pending));
    }
}

Player::Clock::time_point Player::due(const Event& event) const
{
    // At speed 2 an event at 1 s is due 500 ms after construction.
    return start_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(
               static_cast<double>(event.at.count()) / speed_));
}

std::optional<Player::Clock::time_point> Player::play_due()
{
    for (;;) {
        // The earliest event of all sources, so that two sources interleave
        // in time order.
        Pending* earliest = nullptr;
        // On equal times the source listed first wins, as the comparison is strict.
        for (Pending& p : pending_)
            if (p.next && (earliest == nullptr || p.next->at < earliest->next->at))
                earliest = &p;
        if (earliest == nullptr)
            return std::nullopt;
        const Clock::time_point when = due(*earliest->next);
        if (when > Clock::now())
            return when;
        // Copied because the next line overwrites the slot it came from.
        const Event event = *earliest->next;
        earliest->next = earliest->source->next();
        play(event);
    }
}

void Player::play(const Event& event)
{
    apply(board_, event);
    // The callback is optional and runs once the board has changed.
    if (on_played)
        on_played(event);
}

} // namespace vboard
