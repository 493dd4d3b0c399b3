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
#include <termios.h>
#include <unistd.h>

namespace vboard::cli
{
using namespace std::chrono_literals;

namespace
{

// Job control's signals, recorded for the loop: SIGTSTP asks the job to
// stop (the init of the board's PID namespace is shielded from its default
// action), SIGCONT says it goes on.
volatile sig_atomic_t suspend_asked = 0;
volatile sig_atomic_t continued = 0;

void job_control(int signal)
{
    if (signal == SIGTSTP)
        suspend_asked = 1;
    else
        continued = 1;
}

// What a queued line holds of memory: its bytes, and the string's and the
// queue's own share, so that the queue's limit bounds what it takes.
std::size_t cost(const std::string& line)
{
    return line.size() + sizeof(std::string) + 32;
}

timespec timespec_of(Session::Clock::duration left)
{
    left = std::max(Session::Clock::duration(0), left);
    return {
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left % 1s).count())};
}

} // namespace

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
    const double seconds = std::chrono::duration<double>(Clock::now() - player_.started()).count();
    char mark[64];
    std::snprintf(mark, sizeof mark, "%8.3f  %-10s | ", seconds, from);
    std::string line = mark;
    if (text.size() > shown_limit)
        line.append(text, 0, shown_limit).append(Program::cut_mark);
    else
        line += text;
    line += '\n';
    // The board's notes come from the player's thread; neither thread
    // waits for standard output here.
    std::lock_guard<std::mutex> lock(output_mutex_);
    if (output_bytes_ + cost(line) > output_limit) {
        ++output_dropped_;
        return;
    }
    output_bytes_ += cost(line);
    output_.push_back(std::move(line));
}

bool Session::output_waiting()
{
    std::lock_guard<std::mutex> lock(output_mutex_);
    return !output_.empty() || output_dropped_ != 0;
}

void Session::flush_output()
{
    std::unique_lock<std::mutex> lock(output_mutex_);
    // The lines lost while the queue was full are counted where they were.
    if (output_dropped_ != 0 && output_bytes_ + 128 <= output_limit) {
        const std::string said = "vboard: " + std::to_string(output_dropped_) +
                                 " lines not shown: standard output did not keep up\n";
        output_dropped_ = 0;
        output_bytes_ += cost(said);
        output_.push_back(said);
    }
    // One write of at most a pipe's atomic size, which a pipe or terminal
    // that reported room takes without waiting.
    while (!output_.empty()) {
        const std::string& front = output_.front();
        const std::size_t size = std::min<std::size_t>(front.size() - written_of_front_, 4096);
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&out, 1, 0) <= 0 || (out.revents & POLLOUT) == 0) {
            if ((out.revents & (POLLERR | POLLHUP)) != 0)
                output_lost_ = true;
            return;
        }
        const ssize_t n = write(STDOUT_FILENO, front.data() + written_of_front_, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            output_lost_ = true;
            return;
        }
        written_of_front_ += static_cast<std::size_t>(n);
        if (written_of_front_ == front.size()) {
            output_bytes_ -= cost(front);
            output_.pop_front();
            written_of_front_ = 0;
        }
    }
}

bool Session::relay(Program& program, const char* name)
{
    // A few lines at a time, so that a monitor that prints without end
    // cannot keep the loop from its controls.
    for (int i = 0; i < lines_per_round; ++i) {
        auto line = program.read_line(0ms);
        if (!line)
            break;
        show(name, *line);
    }
    if (program.running())
        return true;
    // What it printed before it ended, as far as the pipe holds it.
    for (int i = 0; i < 16 * lines_per_round; ++i) {
        auto line = program.read_line(0ms);
        if (!line)
            break;
        show(name, *line);
    }
    flush_output();
    const std::string path =
        name == std::string("voltprobe") ? monitors_.voltprobe : monitors_.presswatch;
    std::cerr << "vboard: " << path << " ended\n" << program.read_stderr();
    return false;
}

void Session::suspend(const sigset_t& waiting)
{
    if (on_suspend)
        on_suspend(true);
    for (Program* program : {&*volts_, &*button_})
        killpg(program->pid(), SIGSTOP);
    // The tool, the init of its namespace, cannot stop itself: it waits
    // for SIGCONT (the process outside, its job's leader, is stopped by the
    // same Ctrl-Z), then for the terminal, looking again every 100 ms after
    // a `bg`, whose SIGCONT comes before the job is in the foreground.
    const bool terminal = isatty(STDIN_FILENO) != 0;
    while (stop_signal() == 0) {
        if (continued != 0 && (!terminal || tcgetpgrp(STDIN_FILENO) == getpgrp()))
            break;
        const timespec look = timespec_of(100ms);
        ppoll(nullptr, 0, &look, &waiting);
    }
    for (Program* program : {&*volts_, &*button_})
        killpg(program->pid(), SIGCONT);
    if (stop_signal() != 0)
        return;
    if (on_suspend)
        on_suspend(false);
    note("continued");
}

int Session::run(std::optional<Clock::time_point> until, const std::function<bool(char)>& on_input)
{
    // The stop signals stay blocked but while waiting, so that one that
    // arrives between a check and the wait still ends the wait.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : stop_signals)
        sigaddset(&stops, signal);
    sigaddset(&stops, SIGTSTP);
    sigaddset(&stops, SIGCONT);
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    struct sigaction handled {
    };
    handled.sa_handler = job_control;
    sigemptyset(&handled.sa_mask);
    struct sigaction old_tstp {
    };
    struct sigaction old_cont {
    };
    sigaction(SIGTSTP, &handled, &old_tstp);
    sigaction(SIGCONT, &handled, &old_cont);
    int status = 0;
    for (;;) {
        // A ppoll that finds a descriptor ready at once puts the mask back
        // before any signal that came is handled: with a monitor that
        // prints without end it always does. The signals pending are
        // handled here instead, once a round.
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        if (stop_signal() != 0) {
            status = 128 + stop_signal();
            break;
        }
        if (suspend_asked != 0) {
            suspend_asked = 0;
            continued = 0;
            suspend(waiting);
            continue;
        }
        if (!relay(*volts_, "voltprobe") || !relay(*button_, "presswatch")) {
            status = 1;
            break;
        }
        flush_output();
        if (output_lost_) {
            status = 128 + SIGPIPE;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (until && now >= *until)
            break;
        // Timers due now run, in the order given.
        auto due = std::stable_partition(timers_.begin(), timers_.end(),
                                         [&](const auto& t) { return t.first > now; });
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
        // The player's notes come between two looks: the queue is looked at
        // again within 50 ms.
        if (output_waiting())
            wake = std::min(wake, now + 50ms);

        pollfd fds[4] = {{volts_->output_fd(), POLLIN, 0},
                         {button_->output_fd(), POLLIN, 0},
                         {STDOUT_FILENO, static_cast<short>(output_waiting() ? POLLOUT : 0), 0},
                         {STDIN_FILENO, POLLIN, 0}};
        const timespec timeout = timespec_of(wake - Clock::now());
        const nfds_t count = on_input ? 4 : 3;
        if (ppoll(fds, count, &timeout, &waiting) > 0 && on_input && (fds[3].revents != 0) &&
            suspend_asked == 0) {
            char byte = 0;
            const ssize_t n = read(STDIN_FILENO, &byte, 1);
            if ((n < 0 && errno == EINTR) || (n < 0 && errno == EIO && suspend_asked != 0))
                continue;
            if (n <= 0 || !on_input(byte))
                break;
        }
    }
    flush_output();
    sigaction(SIGTSTP, &old_tstp, nullptr);
    sigaction(SIGCONT, &old_cont, nullptr);
    sigprocmask(SIG_SETMASK, &waiting, nullptr);
    return status;
}

} // namespace vboard::cli
