#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace vboard
{

// The write side of the kernel's sysfs GPIO interface, served by a FUSE file
// system of the board's own: `export` and `unexport` (write-only), and the
// line's `direction` and `edge`. Each answers a write as the kernel does, or
// with the error the kernel gives: EINVAL for a line number the board does
// not have, or a word the attribute does not take; EBUSY for exporting a
// line already exported. Its files are bind-mounted at their sysfs paths by
// the board.
class GpioControl
{
public:
    struct Board {
        // Whether the board has a GPIO line with global number 30 (a chip
        // whose range covers it).
        std::function<bool()> has_line;
        std::function<bool()> exported;
        // Run on a thread of this object's own, never on one that serves
        // the file system: they mount and rename on the board.
        std::function<void()> do_export;
        std::function<void()> do_unexport;
    };

    // Mounts the file system on the folder, which must exist.
    GpioControl(const std::string& folder, Board board);
    ~GpioControl();
    GpioControl(const GpioControl&) = delete;
    GpioControl& operator=(const GpioControl&) = delete;

    // Ends the thread that exports and unexports; a write to export or
    // unexport still succeeds after it, but changes nothing. Before the
    // board takes its bind mounts down, since the thread makes them.
    void stop_worker();

    // Where each file is, to bind-mount. Every bind mount must be gone
    // before this object is, or its file system cannot go.
    std::string path(const char* file) const { return folder_ + "/" + file; }

    // Every later write to the file ("export", "direction", ...) fails with
    // the error, as a driver or a security module may make it.
    void fail_writes(const std::string& file, int error);

    // A line exported by the board itself starts as an input with edges on
    // both sides; one exported through `export` as the kernel leaves it: an
    // input without edges.
    void reset_line(const std::string& direction, const std::string& edge);

    // What a FUSE request asks of the files; public for the file system's
    // callbacks, which are plain functions.
    int write_file(const std::string& file, const std::string& text);
    std::string read_file(const std::string& file);

    // How long the line's folder takes to appear after a write to export:
    // the kernel creates it and udev then makes it usable, after the write
    // has returned.
    static constexpr int export_delay_ms = 30;

private:
    void work();

    std::string folder_;
    Board board_;
    struct fuse* fuse_ = nullptr;
    std::thread loop_;
    std::thread worker_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> failing_;
    std::string direction_ = "in";
    std::string edge_ = "none";
    bool export_pending_ = false;
    bool unexport_pending_ = false;
    bool stopping_ = false;
};

} // namespace vboard
