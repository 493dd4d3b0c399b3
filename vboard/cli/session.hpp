// Session: both monitors on a board, for vboard demo and interactive.
#pragma once

#include "on_board.hpp"
#include "player.hpp"
#include "program.hpp"
#include "virtual_board.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vboard::cli
{

// Both monitors on a fresh board driven by a scenario, their output shown
// on standard output a line each, marked with where it came from and the
// time since the start:
//       1.503  voltprobe  | 0.9 V
// Whatever the monitors print, and however slowly standard output takes it,
// the controls (the deadline, the stop signals, the keys) are looked at
// between any two reads of at most a few lines: the lines wait in a queue
// of at most output_limit bytes, and those that do not fit are counted and
// said to be lost.
class Session
{
public:
    using Clock = std::chrono::steady_clock;
    // A line longer than this is shown cut, ending in Program::cut_mark.
    static constexpr std::size_t shown_limit = 1024;
    static constexpr std::size_t output_limit = std::size_t{1024} * 1024;
    // The lines taken from each monitor between two looks at the controls.
    static constexpr int lines_per_round = 1024;

    Session(const Monitors& monitors, std::vector<std::unique_ptr<scenario::Source>> scenario);

    VirtualBoard& board() { return board_; }

    // Shows a line from the board itself (what a key did, say).
    void note(const std::string& text) { show("board", text); }
    // Calls the action at the time given; the loop below runs it.
    void at(Clock::time_point when, std::function<void()> action);

    // Called with true when the job is suspended (Ctrl-Z: SIGTSTP), before
    // it stops, and with false once it is continued in the foreground, as
    // a program that sets the terminal's modes must do for job control.
    std::function<void(bool)> on_suspend;

    // Relays the monitors' output until the deadline, a stop signal, or a
    // monitor ending; with on_input, standard input is read too and each
    // byte handed over, until it returns false. Returns the tool's exit
    // status: 0, 128 + a stop signal, 141 when the reader of standard output
    // went away, 1 when a monitor ended. A SIGTSTP stops the monitors and
    // the relay until a SIGCONT finds the tool in the foreground again.
    int run(std::optional<Clock::time_point> until, const std::function<bool(char)>& on_input = {});

private:
    void show(const char* from, const std::string& text);
    // Whether a monitor printed or ended; false once one has ended.
    bool relay(Program& program, const char* name);
    // Writes what is queued, as far as standard output takes it now.
    void flush_output();
    bool output_waiting();
    // Stops the monitors and waits to be continued in the foreground, or for
    // a stop signal.
    void suspend(const sigset_t& waiting);

    // Before the player, whose thread shows its notes until it is gone.
    std::mutex output_mutex_;
    std::deque<std::string> output_;
    std::size_t output_bytes_ = 0;
    std::size_t output_dropped_ = 0;
    std::size_t written_of_front_ = 0;
    std::atomic<bool> output_lost_{false};
    VirtualBoard board_;
    Player player_;
    Monitors monitors_;
    std::optional<Program> volts_;
    std::optional<Program> button_;
    std::vector<std::pair<Clock::time_point, std::function<void()>>> timers_;
};

} // namespace vboard::cli
