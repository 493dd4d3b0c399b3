// Session: both monitors on a board, for vboard demo and interactive.
#pragma once

#include "on_board.hpp"
#include "player.hpp"
#include "program.hpp"
#include "virtual_board.hpp"

#include <atomic>
#include <chrono>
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
class Session
{
public:
    using Clock = std::chrono::steady_clock;

    Session(const Monitors& monitors, std::vector<std::unique_ptr<scenario::Source>> scenario);

    VirtualBoard& board() { return board_; }

    // Shows a line from the board itself (what a key did, say).
    void note(const std::string& text) { show("board", text); }
    // Calls the action at the time given; the loop below runs it.
    void at(Clock::time_point when, std::function<void()> action);

    // Relays the monitors' output until the deadline, a stop signal, or a
    // monitor ending; with on_input, standard input is read too and each
    // byte handed over, until it returns false. Returns the tool's exit
    // status: 0, 128 + a stop signal, 141 when the reader of standard output
    // went away, 1 when a monitor ended.
    int run(std::optional<Clock::time_point> until, const std::function<bool(char)>& on_input = {});

private:
    void show(const char* from, const std::string& text);
    // Whether a monitor printed or ended; false once one has ended.
    bool relay(Program& program, const char* name);

    // Before the player, whose thread shows its notes until it is gone.
    std::mutex output_mutex_;
    std::atomic<bool> output_lost_{false};
    VirtualBoard board_;
    Player player_;
    Monitors monitors_;
    std::optional<Program> volts_;
    std::optional<Program> button_;
    std::vector<std::pair<Clock::time_point, std::function<void()>>> timers_;
};

} // namespace vboard::cli
