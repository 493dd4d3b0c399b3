#pragma once

#include "scenario/event.hpp"
#include "virtual_board.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace vboard
{

// Plays the events of one or more sources into a board in real time, or
// faster: an event due `at` after the start is played `at / speed` after the
// player was made.
class Player
{
public:
    using Clock = std::chrono::steady_clock;

    Player(VirtualBoard& board, std::vector<std::unique_ptr<scenario::Source>> sources,
           double speed = 1.0);

    // Plays every event due by now, and returns when the next one is due, or
    // nothing once every source has run dry.
    std::optional<Clock::time_point> play_due();

    // Called with each event once it is played, at its time in the sources.
    std::function<void(const scenario::Event&)> on_played;

    Clock::time_point started() const { return start_; }

private:
    struct Pending {
        std::unique_ptr<scenario::Source> source;
        std::optional<scenario::Event> next;
    };

    void play(const scenario::Event& event);
    Clock::time_point due(const scenario::Event& event) const;

    VirtualBoard& board_;
    std::vector<Pending> pending_;
    double speed_;
    Clock::time_point start_;
};

// Applies one event to the board: what a trace line means.
void apply(VirtualBoard& board, const scenario::Event& event);

} // namespace vboard
