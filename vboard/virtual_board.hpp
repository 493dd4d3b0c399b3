#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vboard
{

// Where the kernel exposes the board's two inputs.
inline constexpr const char* adc_path = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
inline constexpr const char* gpio_dir = "/sys/class/gpio/gpio30";
inline constexpr const char* gpio_value_path = "/sys/class/gpio/gpio30/value";

// How the value attribute of GPIO line 30 is backed.
enum class GpioLine {
    // A line with an edge setting: every level change, and every
    // raise_edge(), raises POLLPRI once on each open reader, and each read
    // from offset 0 yields the level followed by a newline. Backed by the
    // host name of the board's own UTS namespace.
    edges,
    // A genuine sysfs attribute: it reports POLLPRI once right after it is
    // opened, until it is read, and when unexported it behaves as a removed
    // sysfs node does: every wait returns at once with POLLERR|POLLPRI and
    // every read fails with ENODEV. It never reports edges.
    sysfs,
};

class GpioControl;

// A GPIO controller as sysfs lists it: /sys/class/gpio/gpiochipBASE/ with
// its base, ngpio and label. Line 30 exists where a chip's range covers it.
struct GpioChip {
    int base = 0;
    int ngpio = 32;
    std::string label = "vboard-gpio";
};

// Held while a board has a hostname-backed line: one such line at a time on
// the whole machine. Waits, saying so on standard error, while another board
// holds it.
class EdgesLock
{
public:
    EdgesLock();
    ~EdgesLock();
    EdgesLock(const EdgesLock&) = delete;
    EdgesLock& operator=(const EdgesLock&) = delete;

private:
    int fd_ = -1;
};

// An emulated sysfs holding the converter and GPIO attributes at their real
// paths: tmpfs over /sys/bus and /sys/class. Programs started after the
// board is built see it. Built outside the sandbox it throws
// std::logic_error before it touches anything.
class VirtualBoard
{
public:
    VirtualBoard();
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // Converter channel 0. The text is replaced whole, atomically, so a
    // reader never sees half of it.
    void set_adc(std::string_view text);
    void remove_adc();
    // Puts a directory at the attribute's path: it opens, and every read
    // fails with EISDIR.
    void break_adc();

    // GPIO line 30. export_gpio makes gpio30/ appear in one step, with its
    // value attribute reading the given level.
    void export_gpio(std::string_view level, GpioLine kind = GpioLine::edges);
    // New level: for an edges line also one edge; a sysfs line only changes
    // what the next read returns.
    void set_gpio(std::string_view level);
    // One more edge at the current level (edges line only).
    void raise_edge();
    // A real value attribute reports once to each reader right after it is
    // opened; a hostname-backed one cannot tell a new reader from an old.
    // Called now and then, this raises one edge when a process has opened
    // the attribute since the last call (the older readers see it too).
    // Returns whether it did.
    bool report_to_new_readers();
    void unexport_gpio();

    // Emulates the rest of the sysfs GPIO interface: the chips, and the
    // control files export, unexport, and the line's direction and edge,
    // which answer writes as the kernel does (see GpioControl). Writing 30 to
    // export makes gpio30/ appear shortly after, reading 0, an input without
    // edges. Throws std::runtime_error where FUSE cannot be mounted.
    void emulate_gpio_interface(const std::vector<GpioChip>& chips = {GpioChip{}});
    // Whether the emulation runs: control() is usable.
    bool gpio_interface_emulated() const { return control_ != nullptr; }
    GpioControl& control() { return *control_; }
    // No /sys/class/gpio at all, as on a kernel built without the sysfs
    // GPIO interface.
    void remove_gpio_interface();

    bool gpio_exported() const { return exported_; }
    // What the value attribute reads now, without its newline.
    std::string gpio_level() const;

private:
    void mount_tmpfs(const char* where);
    void export_line(std::string_view level, GpioLine kind);

    // Export and unexport may come from the control files' thread as well.
    mutable std::recursive_mutex gpio_mutex_;
    std::unique_ptr<GpioControl> control_;
    std::vector<GpioChip> chips_;

    bool exported_ = false;
    GpioLine kind_ = GpioLine::edges;
    std::string level_;
    std::optional<EdgesLock> edges_lock_;
    std::set<std::string> readers_; // "PID/FD" holding the value attribute
};

// For a command started on a board (such as vboard set in a shell on it):
// changes that board's inputs as its VirtualBoard would. Each throws
// std::logic_error outside the sandbox (see join_sandbox).
void set_adc_on_board(std::string_view text);
void remove_adc_on_board();
// An edge of the hostname-backed line, after which it reads the level.
void raise_edge_on_board(std::string_view level);

} // namespace vboard
