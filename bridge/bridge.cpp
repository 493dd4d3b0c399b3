// Bridge: the edges of the source handed to the board's state one at a
// time, each once every reader has read the one before.
#include "bridge.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace bridge
{

using Clock = std::chrono::steady_clock;

Bridge::Bridge(const std::string& folder)
    : folder_(folder), state_([this] {
          if (vboard::BoardFiles* files = waking_.load())
              files->wake_waiters();
      })
{
    caught_up_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (caught_up_ < 0)
        throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
    state_.listen_to_readers([this](vboard::BoardState::Listening what, unsigned long seen) {
        if (what != vboard::BoardState::Listening::line)
            return;
        seen_ = seen;
        // presswatch waits with a 1 ms time-out: the serving loop is woken
        // only while it waits for readers, or has taken them for gone.
        if (!listening_.load())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(caught_up_, &one, sizeof one);
    });
    try {
        files_ = std::make_unique<vboard::BoardFiles>(folder, state_);
    } catch (...) {
        close(caught_up_);
        throw;
    }
    waking_ = files_.get();
}

Bridge::~Bridge()
{
    waking_ = nullptr;
    files_.reset();
    close(caught_up_);
}

// The board's own folder of its line, which its class folder's gpioN leads
// to, from the mount's root.
std::string Bridge::line_path()
{
    return std::string("/devices/platform/") + vboard::gpio_host_prefix + "0/gpiochip0/" +
           vboard::gpio_folder + "/" + vboard::line_prefix + std::to_string(state_.line_number());
}

std::string Bridge::line_folder()
{
    return folder_ + line_path();
}

int Bridge::set(const char* file, const char* text)
{
    std::uint64_t handle = 0;
    if (const int error = state_.open(line_path() + "/" + file, false, true, handle))
        return error;
    const int error = state_.write(handle, text);
    state_.release(handle);
    return error;
}

int Bridge::serve(LineSource& line, const Settings& settings, int stop_fd,
                  const std::function<void(const std::string&)>& say)
{
    int error = 0;
    bool stable = line.level(&error);
    if (error != 0)
        return error;
    // As the set-up leaves a line: exported an input, active_low and then
    // the edge applied, so that the edge selects edges of what value reads.
    state_.export_line(stable);
    if ((error = set("active_low", settings.active_low ? "1" : "0")) != 0 ||
        (error = set("edge", settings.edge == vboard::Edge::rising ? "rising" : "both")) != 0) {
        state_.unexport_line();
        return error;
    }

    std::deque<bool> waiting; // the levels of the edges not yet served
    std::size_t dropped = 0;
    std::optional<std::uint64_t> last_seqno;
    bool settling = false; // until `settles`, the debounce's end
    Clock::time_point settles{};
    // Whether the last edge served is one a reader has still to read, and
    // since when; a reader that has not read one within `hold` is taken for
    // gone, and edges stop waiting for readers until one waits again.
    bool unread = false;
    bool readers = true;
    listening_ = false;
    Clock::time_point served_at;
    std::vector<LineEvent> events;

    const auto end = [&](int status) {
        state_.unexport_line();
        return status;
    };
    for (;;) {
        while (!waiting.empty()) {
            const unsigned long count = state_.line_events();
            if (unread && seen_.load() >= count)
                unread = false;
            if (unread && readers && Clock::now() - served_at < hold)
                break;
            if (unread)
                readers = false;
            state_.edge_to(waiting.front());
            waiting.pop_front();
            ++served_;
            unread = state_.line_events() != count;
            served_at = Clock::now();
        }

        int timeout = -1;
        const auto now = Clock::now();
        const auto until = [&](Clock::time_point when) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
            const int ms = left < 0 ? 0 : static_cast<int>(left);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        if (settling)
            until(settles);
        if (!waiting.empty() && unread && readers)
            until(served_at + hold);
        // A kernel may not wake a line's waiters when its chip goes (6.1
        // does not): the line's descriptor is looked at again every second,
        // where it then reports the hang-up.
        until(now + chip_check);
        // Told of readers only while it waits for them (and then asked
        // again whether they have read meanwhile), or has taken them for gone.
        listening_ = !readers || (!waiting.empty() && unread);
        if (listening_.load() && readers && !waiting.empty() &&
            seen_.load() >= state_.line_events())
            continue;

        pollfd ready[3] = {
            {line.event_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {caught_up_, POLLIN, 0}};
        if (poll(ready, 3, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return end(errno);
        }
        if (ready[1].revents != 0)
            return end(0);
        if (ready[2].revents != 0) {
            std::uint64_t times = 0;
            [[maybe_unused]] const ssize_t n = read(caught_up_, &times, sizeof times);
            readers = true;
        }
        if (ready[0].revents != 0) {
            events.clear();
            const int failed = line.read_events(events);
            for (const LineEvent& event : events) {
                // The kernel drops the oldest events of a full queue, and
                // their numbers with them.
                if (last_seqno && event.seqno > *last_seqno + 1)
                    say("the kernel's event queue overflowed: " +
                        std::to_string(event.seqno - *last_seqno - 1) +
                        " edges of the line were lost");
                last_seqno = event.seqno;
                if (settings.debounce_here) {
                    settling = true;
                    settles = Clock::now() + std::chrono::milliseconds(settings.debounce_ms);
                } else {
                    waiting.push_back(event.rising);
                }
            }
            if (failed != 0)
                return end(failed);
            if (events.empty() && (ready[0].revents & (POLLERR | POLLHUP)) != 0)
                return end(ENODEV);
        }
        // As the kernel debounces: once no edge has come for the period,
        // the level is read, and an edge served where it has changed.
        if (settling && Clock::now() >= settles) {
            settling = false;
            const bool level = line.level(&error);
            if (error != 0)
                return end(error);
            if (level != stable) {
                stable = level;
                waiting.push_back(level);
            }
        }
        if (waiting.size() > queue_limit) {
            if (dropped == 0)
                say("no reader has read the line's edges for a while: the oldest are dropped, "
                    "beyond " +
                    std::to_string(queue_limit));
            dropped += waiting.size() - queue_limit;
            waiting.erase(waiting.begin(),
                          waiting.begin() + static_cast<long>(waiting.size() - queue_limit));
        }
    }
}

} // namespace bridge
