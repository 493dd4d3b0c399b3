// Bridge: the button's line, taken from a LineSource, served as the sysfs
// GPIO class's gpio30/ by the virtual board's own rules and file system.
#pragma once

#include "board_files.hpp"
#include "board_state.hpp"
#include "line_source.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace bridge
{

// How the line is served, as the set-up applies them on the sysfs path.
struct Settings {
    vboard::Edge edge = vboard::Edge::both; // both or rising
    bool active_low = false;
    // The debounce period in milliseconds (0: none), and whether the bridge
    // applies it (where the kernel did not take it).
    unsigned debounce_ms = 0;
    bool debounce_here = false;
};

// Serves, on a folder, the file system of a board whose line is the one a
// LineSource gives: `gpio` holds gpio30/ (value, edge, direction,
// active_low), with the kernel's rules for each (vboard::BoardState), and
// gpio30 leads to the line's folder (line_folder()), which a link of the
// set-up's points presswatch at.
//
// Each edge of the source is one edge of value, in order, with the level
// after it. An edge waits until every reader of value that has read it
// before has read the last one and waits again, so that none is merged
// with the next while a reader is between two waits (as the kernel would
// merge them); a reader that does not come back within `hold` no longer
// holds the edges up. Edges that wait are kept, up to `queue_limit`, the
// oldest dropped beyond it (and said so).
class Bridge
{
public:
    // Mounts on the folder, which must exist; the line is not exported until
    // serve(). Throws std::runtime_error where FUSE cannot be had.
    explicit Bridge(const std::string& folder);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The line's folder, under the mount: gpio30/ as presswatch reads it.
    std::string line_folder();

    // Serves the line until stop_fd turns readable (0) or the source fails
    // (its errno; ENODEV: the chip went away). On return the line is
    // unexported: the files open on it answer as the kernel's do after an
    // unexport. Messages (an overflow, lost edges) go to `say`.
    int serve(LineSource& line, const Settings& settings, int stop_fd,
              const std::function<void(const std::string&)>& say);

    // What a reader sees now, for a look from outside: whether gpio30/ is
    // there, what value reads,
    // whether every reader of it waits having read the last edge, and how
    // many edges it has served since it was made.
    bool exported() { return state_.line_exported(); }
    std::string value() { return state_.value_text(); }
    bool readers_up_to_date() { return seen_.load() >= state_.line_events(); }
    unsigned long edges_served() const { return served_.load(); }

    static constexpr std::chrono::milliseconds hold{1000};
    static constexpr std::chrono::milliseconds chip_check{1000};
    static constexpr std::size_t queue_limit = 4096;

private:
    std::string line_path();
    int set(const char* file, const char* text);

    std::string folder_;
    vboard::BoardState state_;
    std::atomic<vboard::BoardFiles*> waking_{nullptr};
    std::unique_ptr<vboard::BoardFiles> files_;
    // Written whenever a reader of value waits up to date: `seen` is the
    // line's event count every such reader has read.
    int caught_up_ = -1;
    std::atomic<unsigned long> seen_{0};
    // Whether the serving loop wants to be woken by readers.
    std::atomic<bool> listening_{false};
    std::atomic<unsigned long> served_{0};
};

} // namespace bridge
