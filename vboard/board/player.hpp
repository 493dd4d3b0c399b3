// The player: plays a board's inputs (signals, patterns, traces) into it
// in time, and what one event does to the board.
#pragma once

#include "scenario/event.hpp"
#include "virtual_board.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vboard
{

// Plays the events of one or more sources into a board in real time, or
// faster: an event due `at` after the start is played `at / speed` after
// start() was called. The events play on a thread of the player's own, so
// that whoever runs the board waits only for its own business.
//
// A player keeps the pace of its sources, and says when it cannot
// (on_behind). The converter's count changes at most once every
// converter_tick: of the counts due by then, the last is played and the
// others are skipped, as a reader could only ever have seen the last. The
// line's events are each played, in order (the patterns are held to a pace
// the board keeps up with, and the board wakes the waiting readers on a
// thread of its own); between any two events the player sees stop().
class Player
{
public:
    using Clock = std::chrono::steady_clock;
    using nanoseconds_type = std::chrono::nanoseconds;
    static constexpr std::chrono::milliseconds converter_tick{1};

    Player(VirtualBoard& board, std::vector<std::unique_ptr<scenario::Source>> sources,
           double speed = 1.0);
    ~Player() { stop(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Starts the clock: the events at time 0 are on the board when it
    // returns, the rest follow on the player's thread. An error of the board
    // while playing ends the playing; error() then says what it was.
    void start();

    // Called with each event once it is played, at its time in the sources,
    // on the player's thread (or start's, for the events at time 0).
    std::function<void(const scenario::Event&)> on_played;
    // Called with each converter count that a later one replaced before it
    // was shown (both due within one converter_tick), in its place in time
    // order; with on_played, every event of the sources.
    std::function<void(const scenario::Event&)> on_skipped;

    // Called, on the player's thread, when the events are played later than
    // they are due by more than lag_to_report, with how far behind they are;
    // at most once every second while that lasts. By default it says so on
    // standard error: a board that cannot keep up never hides it.
    static constexpr std::chrono::milliseconds lag_to_report{250};
    std::function<void(std::chrono::nanoseconds)> on_behind;

    // Where the sources' clock stands now: the time in the trace or pattern
    // played, whatever the speed.
    nanoseconds_type source_time() const;

    // Stops playing, for good; what was played stays on the board.
    void stop();

    Clock::time_point started() const { return start_; }
    std::string error();

private:
    struct Pending {
        std::unique_ptr<scenario::Source> source;
        std::optional<scenario::Event> next;
    };

    // Plays every event due by `by` (the converter's last count alone), and
    // returns when to look again, or nothing once every source has run dry
    // or the player was stopped.
    std::optional<Clock::time_point> play_due(std::chrono::nanoseconds by);
    void play(const scenario::Event& event);
    void play_until_stopped();
    // When the sources' clock reaches `at`.
    Clock::time_point due(std::chrono::nanoseconds at) const;

    VirtualBoard& board_;
    std::vector<Pending> pending_;
    double speed_;
    Clock::time_point start_;
    Clock::time_point converter_played_;
    Clock::time_point behind_said_;

    std::mutex mutex_;
    std::condition_variable stop_;
    std::atomic<bool> stopping_{false};
    std::string error_;
    std::thread thread_;
};

// Applies one event to the board: what a trace line means.
void apply(VirtualBoard& board, const scenario::Event& event);

} // namespace vboard
