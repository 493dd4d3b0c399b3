#pragma once

#include "board_paths.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vboard
{

class GpioFiles;

// On a virtual board: the level the outside world puts on GPIO line 30's
// pin, read and written as "0" or "1" (as a simulated chip's debugfs file).
inline constexpr const char* gpio_pin_path = "/sys/bus/.vboard-gpio/input";

// How the board's button is wired to line 30. active_high: pressing it
// drives the pin high (a pull-down holds it low at rest). active_low:
// pressing it pulls the pin low (a pull-up holds it high at rest), so that a
// line with active_low 0 reads 1 while nobody presses.
enum class Wiring { active_high, active_low };

// A GPIO controller as sysfs lists it: /sys/class/gpio/gpiochipBASE/ with
// its base, ngpio and label. Line 30 exists where a chip's range covers it.
struct GpioChip {
    int base = 0;
    int ngpio = 32;
    std::string label = "vboard-gpio";
};

// An emulated sysfs holding the converter and GPIO attributes at their real
// paths: tmpfs over /sys/bus and /sys/class, and GPIO line 30 served by a
// FUSE file system of the board's own (GpioFiles), which answers waits and
// reads as the kernel's attribute does. Programs started after the board is
// built see it. Every board is independent of every other on the machine.
// Built outside the sandbox it throws std::logic_error before it touches
// anything. Its methods may be called from any thread.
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

    // Mounts the GPIO line's file system, if it is not yet: the other GPIO
    // methods do so themselves. Throws std::runtime_error, saying why and
    // what to do, where FUSE cannot be had.
    void serve_gpio();

    // How the button is wired (active_high unless told). The button keeps
    // its state; the pin shows it as the wiring does, with no edge.
    void set_wiring(Wiring wiring);

    // The button's state (1 pressed, 0 released) in the next three: the
    // wiring puts the pin's level for it on the line.
    //
    // GPIO line 30, as a set-up leaves it: gpio30/ appears in one step, an
    // input with edge setting `both` and active_low 0, the button at the
    // level. A line exported already is unexported first.
    void export_gpio(std::string_view level);
    // What the button does: a level other than the one it has is an edge.
    void set_gpio(std::string_view level);
    // An edge after which the button is at the level: a bouncing contact
    // that is already at it goes away and back in quick succession.
    void edge_to(std::string_view level);
    void unexport_gpio();

    // Emulates the rest of the sysfs GPIO interface: the chips, and the
    // control files export and unexport, which answer writes as the kernel
    // does (see GpioFiles). Writing 30 to export makes gpio30/ appear
    // shortly after, an input without edges.
    void emulate_gpio_interface(const std::vector<GpioChip>& chips = {GpioChip{}});
    // A chip whose driver probes now, late: it appears in sysfs, and export
    // takes its lines from then on.
    void add_gpio_chip(const GpioChip& chip);
    // The line's files, to make their writes fail.
    GpioFiles& gpio_files();
    // No /sys/class/gpio at all, as on a kernel built without the sysfs
    // GPIO interface.
    void remove_gpio_interface();

    bool gpio_exported();
    // What the value attribute reads now, without its newline.
    std::string gpio_level();
    // The level on the pin, before active_low inverts it.
    std::string gpio_pin();

private:
    void mount_tmpfs(const char* where);
    // The layout of gpio30/ in sysfs, as the kernel adds and removes it.
    void add_line();
    void remove_line();

    std::mutex adc_mutex_;
    // Adding and removing the line may come from the files' thread as well.
    std::recursive_mutex gpio_mutex_;
    std::unique_ptr<GpioFiles> gpio_;
    bool interface_emulated_ = false;
    bool line_placed_ = false;
    Wiring wiring_ = Wiring::active_high;
};

// For a command started on a board (such as vboard set in a shell on it):
// changes that board's inputs as its VirtualBoard would. Each throws
// std::logic_error outside the sandbox (see join_sandbox), and
// std::runtime_error when the input is not there.
void set_adc_on_board(std::string_view text);
void remove_adc_on_board();
// VirtualBoard::edge_to on the board's line.
void edge_on_board(std::string_view level);

} // namespace vboard
