#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct fuse;
struct fuse_pollhandle;

namespace vboard
{

// GPIO line 30 and the files of the kernel's sysfs GPIO interface that
// reach it, served by a FUSE file system of the board's own: `export` and
// `unexport` (write-only), and the line's `value`, `direction`, `edge` and
// `active_low`.
// The board bind-mounts them at their sysfs paths.
//
// The value attribute follows kernfs, which the kernel's GPIO class sits on:
// the attribute keeps an event count and each open file the count it last
// read at. A wait on a file whose count is behind reports POLLPRI|POLLERR at
// once; a read from offset 0 brings the file up to date and returns the
// level and a newline; an edge the `edge` setting selects bumps the count
// and wakes every waiter; a fresh open starts behind. After an unexport the
// files opened before it answer every wait at once with POLLPRI|POLLERR and
// every read or write with ENODEV, as a removed kernfs node does.
//
// The control files answer writes as the kernel does, or with its error:
// EINVAL for a line number the board does not have or a word the attribute
// does not take, EBUSY for exporting a line already exported, EPERM for
// writing the value of an input.
class GpioFiles
{
public:
    // What the board does when the kernel would create or remove gpio30/.
    // Run on a thread of this object's own, never on one that serves the
    // file system: they mount and rename on the board.
    struct Layout {
        std::function<void()> add_line;
        std::function<void()> remove_line;
    };

    // Mounts the file system on the folder, which must exist. Throws
    // std::runtime_error, saying why and what to do, where FUSE cannot be
    // had.
    GpioFiles(const std::string& folder, Layout layout);
    ~GpioFiles();
    GpioFiles(const GpioFiles&) = delete;
    GpioFiles& operator=(const GpioFiles&) = delete;

    // Where each file is, to bind-mount. Every bind mount must be gone
    // before this object is, or its file system cannot go.
    std::string path(const char* file) const { return folder_ + "/" + file; }

    // Ends the thread that adds and removes the line; a write to export or
    // unexport still succeeds after it, but changes nothing. Before the
    // board takes its bind mounts down, since the thread makes them.
    void stop_worker();

    // Whether a chip of the board covers global line 30, which export and
    // unexport need. False until told.
    void set_has_line(bool has_line);

    // The line comes into being (a new attribute, whose files start behind)
    // or goes; the board's layout follows.
    void line_added(const std::string& direction, const std::string& edge);
    void line_removed();
    bool exported();

    // What the pin sees. A level other than the one it has is a transition,
    // an edge if the setting selects it (a level starting with 1 counts as
    // high); the level it has already raises nothing.
    void set_level(std::string_view level);
    // A transition after which the line reads the level: one, or two in
    // quick succession when it reads that level already (a bouncing contact).
    void edge_to(std::string_view level);
    // The pin's level, and what the value attribute reads (the pin's level
    // inverted while the line is active low), without a newline.
    std::string level();
    std::string value();

    // How the button is wired: with pressed_pulls_low, pressing it pulls the
    // pin low (a pull-up holds it high at rest). Changing it leaves the
    // button as it is and shows it the other way round on the pin, with no
    // edge.
    void set_wiring(bool pressed_pulls_low);
    // set_level and edge_to, for the button's state (1 pressed, 0 released),
    // which the wiring puts on the pin.
    void set_button(std::string_view level);
    void button_edge_to(std::string_view level);

    // Every later write to the file ("export", "direction", ...) fails with
    // the error, as a driver or a security module may make it.
    void fail_writes(const std::string& file, int error);

    // How long the line's folder takes to appear after a write to export:
    // the kernel creates it and udev then makes it usable, after the write
    // has returned.
    static constexpr int export_delay_ms = 30;

    // What the FUSE requests ask of the files; public for the file system's
    // callbacks, which are plain functions. Each returns 0 or an errno.
    int open_file(const std::string& file, std::uint64_t& handle);
    void release_file(std::uint64_t handle);
    int read_file(std::uint64_t handle, std::size_t offset, std::string& text);
    int write_file(std::uint64_t handle, const std::string& text);
    // The events a wait sees now; keeps `waiter` (taking it over) to wake.
    unsigned poll_file(std::uint64_t handle, fuse_pollhandle* waiter);

private:
    struct OpenFile {
        std::string file;
        unsigned long attribute = 0; // the export it belongs to
        unsigned long event = 0;     // the attribute's count at its last read
        std::string read;            // the text of its last read from 0
        fuse_pollhandle* waiter = nullptr;
    };

    void work();
    // Called with mutex_ held.
    bool stale(const OpenFile& open) const;
    std::string value_text() const;
    bool logical_high() const;
    std::string pin_for(std::string_view button) const;
    void transition(std::string level);
    void transition_to(std::string level);
    void wake_waiters();

    std::string folder_;
    Layout layout_;
    struct fuse* fuse_ = nullptr;
    std::thread loop_;
    std::thread worker_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> failing_;
    std::map<std::uint64_t, OpenFile> open_;
    std::uint64_t next_handle_ = 1;

    bool has_line_ = false;
    bool exported_ = false;
    unsigned long attribute_ = 0; // counts the exports
    unsigned long event_ = 0;     // the value attribute's event count
    std::string level_ = "0";
    std::string direction_ = "in";
    std::string edge_ = "none";
    bool active_low_ = false;
    bool inverted_wiring_ = false;
    bool export_pending_ = false;
    bool unexport_pending_ = false;
    bool stopping_ = false;
};

} // namespace vboard
