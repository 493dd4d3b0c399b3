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
#include <string>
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

    // What the inputs may wait for, asked before start(): a program that
    // listens. With `line`, the clock stops at the line's first edge until
    // a program waits on the line's value having read it (its poll finds
    // nothing to report); with `edges`, so too, and again at each later
    // edge until every reader of the line has read the edge before and one
    // waits, so that no edge is played while nobody waits for it, however
    // slow the program. With `converter`, it stops at the converter's second
    // text until a program has read the first. Events before those play in
    // time (the line's export, the converter's first count), so that a
    // program finds what it listens to.
    struct Listeners {
        bool line = false;
        bool edges = false;
        bool converter = false;
        bool any() const { return line || edges || converter; }
    };
    void wait_for(Listeners listeners) { waits_ = listeners; }

    // Starts the clock: the events at time 0 are on the board when it
    // returns (those held for a listener aside), the rest follow on the
    // player's thread. An error of the board while playing ends the
    // playing; error() then says what it was.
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

    // Called, on the player's thread, with the board's error that ended
    // the playing, as it happens (error() says it afterwards too).
    std::function<void(const std::string&)> on_error;

    // Where the sources' clock stands now: the time in the trace or pattern
    // played, whatever the speed; while the clock is held, where it stopped.
    nanoseconds_type source_time() const;

    // Stops playing, for good; what was played stays on the board.
    void stop();

    // When the sources' time 0 was, moved on by every hold of the clock.
    Clock::time_point started() const;
    std::string error();

private:
    struct Pending {
        std::unique_ptr<scenario::Source> source;
        std::optional<scenario::Event> next;
    };

    // Plays every event due by `by` (the converter's last count alone), and
    // returns when to look again, or nothing once every source has run dry
    // or the player was stopped.
    // In start(), an edge held for a listener ends the call, the edge
    // left for the player's thread, which waits for the listener.
    std::optional<Clock::time_point> play_due(std::chrono::nanoseconds by, bool starting = false);
    void play(const scenario::Event& event);
    void play_until_stopped();
    // When the sources' clock reaches `at`.
    Clock::time_point due(std::chrono::nanoseconds at) const;
    // Whether the event waits for a listener (mutex_ held): with `line` or
    // `edges`, an edge before any program waited on the line; with
    // `edges`, one before every reader of the line read the last edge;
    // with `converter`, a count after the first before a program read it.
    bool must_hold(const scenario::Event& event) const;
    // Stops the clock at the event, unless it is stopped already.
    void hold_clock(const scenario::Event& event);
    bool clock_held() const;
    // Holds the clock while the event must wait, then lets it go on from
    // the event; false on stop().
    bool hold_for(const scenario::Event& event);
    void listened(BoardState::Listening what, unsigned long line_count);

    VirtualBoard& board_;
    std::vector<Pending> pending_;
    double speed_;
    Listeners waits_;
    // The clock: written by the player's thread alone, under clock_mutex_,
    // and read elsewhere under it (source_time, from a command's intent).
    mutable std::mutex clock_mutex_;
    Clock::time_point start_;
    // While the clock is held: since when, and the held event's time,
    // where the sources' clock stands until the hold ends.
    std::optional<Clock::time_point> held_since_;
    nanoseconds_type held_at_{0};
    Clock::time_point converter_played_;
    Clock::time_point behind_said_;

    std::mutex mutex_;
    std::condition_variable stop_;
    std::atomic<bool> stopping_{false};
    std::string error_;
    // What the listeners did, under mutex_: the highest event count of the
    // line a waiting program was up to date with, and a read of the
    // converter. line_played_ is the line's count when the player came to
    // its next edge; converter_shown_, whether a readable count was played.
    unsigned long line_seen_ = 0;
    bool converter_read_ = false;
    bool converter_shown_ = false;
    unsigned long line_played_ = 0;
    bool holding_ = false;
    std::thread thread_;
};

// Applies one event to the board: what a trace line means.
void apply(VirtualBoard& board, const scenario::Event& event);

} // namespace vboard
