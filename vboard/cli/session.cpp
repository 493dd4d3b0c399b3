// Session: both monitors on a board, their lines shown as they come.
#include "session.hpp"

#include "arguments.hpp"
#include "common/stop_signals.hpp"
#include "scenario/syntax.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace vboard::cli
{
using namespace std::chrono_literals;

// Members are built in declaration order: board_ before the player_ that drives it, then the
// monitors, which are destroyed first.
Session::Session(const Monitors& monitors, std::vector<std::unique_ptr<scenario::Source>> scenario)
    : player_(board_, std::move(scenario)), monitors_(monitors)
{
    // Set before start(), because the player's thread calls it. A text that parse_level does not
    // read as true notes the button as up.
    player_.on_played = [this](const scenario::Event& event) {
        if (event.kind == scenario::Event::Kind::edge)
            note(scenario::parse_level(event.text) == true ? "button down" : "button up");
    };
    // The board's state at time 0 is in place before the monitors start.
    player_.start();
    volts_.emplace(std::vector<std::string>{monitors.voltprobe});
    button_.emplace(std::vector<std::string>{monitors.presswatch});
}

// timers_ has no lock: call this before run(), or from an action or on_input, which run() calls on
// its own thread.
void Session::at(Clock::time_point when, std::function<void()> action)
{
    timers_.emplace_back(when, std::move(action));
}

void Session::show(const char* from, const std::string& text)
{
    // The board's notes come from the player's thread.
    std::lock_guard<std::mutex> lock(output_mutex_);
    const double seconds = std::chrono::duration<double>(Clock::now() - player_.started()).count();
    char mark[64];
    std::snprintf(mark, sizeof mark, "%8.3f  %-10s | ", seconds, from);
    std::cout << mark << text << std::endl;
    // std::endl has flushed, so a reader that went away shows here as a failed stream; run() turns
    // the flag into its exit status.
    if (!std::cout)
        output_lost_ = true;
}

// Shows the lines already waiting, without blocking, and only then asks whether the program still
// runs.
bool Session::relay(Program& program, const char* name)
{
    while (auto line = program.read_line(0ms))
        show(name, *line);
    if (program.running())
        return true;
    // The std::string makes this compare characters; two char pointers would compare addresses.
    const std::string path =
        name == std::string("voltprobe") ? monitors_.voltprobe : monitors_.presswatch;
    std::cerr << "vboard: " << path << " ended\n" << program.read_stderr();
    return false;
}

int Session::run(std::optional<Clock::time_point> until, const std::function<bool(char)>& on_input)
{
    // The stop signals stay blocked but while waiting, so that one that
    // arrives between a check and the wait still ends the wait.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : stop_signals)
        sigaddset(&stops, signal);
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    int status = 0;
    for (;;) {
        if (stop_signal() != 0) {
            status = 128 + stop_signal();
            break;
        }
        if (!relay(*volts_, "voltprobe") || !relay(*button_, "presswatch")) {
            status = 1;
            break;
        }
        if (output_lost_) {
            status = 128 + SIGPIPE;
            break;
        }
        const Clock::time_point now = Clock::now();
        // Tested before the timers, so an action set for the deadline or later is not run.
        if (until && now >= *until)
            break;
        // Timers due now run, in the order given.
        auto due = std::stable_partition(timers_.begin(), timers_.end(),
                                         [&](const auto& t) { return t.first > now; });
        // The due actions leave timers_ before the first one runs, because an action may call
        // at(), and growing the vector would invalidate due.
        std::vector<std::function<void()>> actions;
        for (auto it = due; it != timers_.end(); ++it)
            actions.push_back(std::move(it->second));
        timers_.erase(due, timers_.end());
        for (auto& action : actions)
            action();

        Clock::time_point wake = now + 1h;
        if (until)
            wake = std::min(wake, *until);
        for (const auto& timer : timers_)
            wake = std::min(wake, timer.first);

        pollfd fds[3] = {{volts_->output_fd(), POLLIN, 0},
                         {button_->output_fd(), POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        // Actions may have run past wake; the floor of 0 keeps the timeout valid. 1.25 s left
        // becomes 1 s and 250000000 ns.
        const auto left = std::max(Clock::duration(0), wake - Clock::now());
        const timespec timeout = {
            static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left % 1s).count())};
        const nfds_t count = on_input ? 3 : 2;
        // ppoll puts the old mask back just while it waits. Interrupted, it returns -1 and the
        // next pass sees the signal; monitor output also waits for that pass, where relay() reads
        // it.
        if (ppoll(fds, count, &timeout, &waiting) > 0 && on_input && (fds[2].revents != 0)) {
            char byte = 0;
            // End of input or a failed read ends the loop with status 0, as on_input returning
            // false does.
            const ssize_t n = read(STDIN_FILENO, &byte, 1);
            if (n <= 0 || !on_input(byte))
                break;
        }
    }
    sigprocmask(SIG_SETMASK, &waiting, nullptr);
    return status;
}

} // namespace vboard::cli
