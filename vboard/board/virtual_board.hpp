// VirtualBoard: an emulated sysfs with the board's converter and GPIO line
// at their real paths, and the calls by which a command on a board moves its
// inputs.
#pragma once

#include "board_paths.hpp"
#include "board_state.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vboard
{

class BoardFiles;

// An emulated sysfs holding the converter and GPIO attributes at their real
// paths: tmpfs over /sys/bus and /sys/class, and one FUSE file system of the
// board's own (BoardFiles, serving BoardState) bound at /sys/class/gpio and
// /sys/bus/iio/devices, which answers opens, waits, reads and writes as the
// kernel's attributes do. Programs started after the board is built see it.
// Every board is independent of every other on the machine. Built outside
// the sandbox it throws std::logic_error before it touches anything, and
// std::runtime_error, saying why and what to do, where FUSE cannot be had.
// Its methods may be called from any thread.
class VirtualBoard
{
public:
    VirtualBoard();
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // Converter channel 0 (absent until set): each read from offset 0 shows
    // the text as it is then, whole. set_adc_absent takes the device away,
    // as an unloaded driver does; set_adc_failing leaves the attribute
    // failing every read with EIO, as a driver whose read_raw fails does.
    void set_adc(std::string_view text);
    void set_adc_absent();
    void set_adc_failing();

    // Called with each change a command on the board made through the
    // control file (vboard set), as BoardState::listen_to_intents says; it
    // runs under the board's lock and must not call the board.
    void listen_to_intents(BoardState::IntentListener listener);

    // Called when a program waits on the line's value having read it, and
    // when one reads the converter, as BoardState::listen_to_readers says;
    // it runs under the board's lock and must not call the board.
    void listen_to_readers(BoardState::ReaderListener listener);
    // The line's event count, which a wait up to date has seen.
    unsigned long line_events();

    // How the button is wired (active_high unless told). The button keeps
    // its state; the pin shows it as the wiring does, with no edge.
    void set_wiring(Wiring wiring);

    // The button's state ("1" pressed, "0" released) in the next three: the
    // wiring puts the pin's level for it on the line. Any other text is no
    // level: the value attribute reads it as a driver gone wrong would, and
    // each change to or from it is reported wherever edges are on.
    //
    // GPIO line 30, as a set-up leaves it: gpio30/ appears in one step, an
    // input with edge setting `both` and active_low 0, the button at the
    // level. A line exported already is unexported first.
    void export_line(std::string_view level);
    // What the button does: a level other than the one it has is an edge,
    // the level it has raises nothing.
    void set_level(std::string_view level);
    // An edge after which the button is at the level: a bouncing contact
    // that is already at it goes away and back in quick succession. On a
    // line nobody exported, as BoardState::edge_to says: it exports the
    // line at the level, or, on a board with the export file, throws
    // std::runtime_error.
    void edge_to(std::string_view level);
    void unexport_line();

    // Emulates the rest of the sysfs GPIO interface: the chips, and the
    // control files export and unexport, which answer writes as the kernel
    // does (see BoardState). The button is wired to line `offset` of
    // the first chip, whose global number is chips[0].base + offset:
    // writing that number to export makes gpio<N>/ there when the write
    // returns, an input without edges. Any other number is EINVAL, a line of
    // a chip that is not the button's included (the board has nothing wired
    // to it). The default board's line is 30 on a chip at base 0 (gpio30).
    // Throws std::invalid_argument for an offset beyond the first chip.
    void emulate_gpio_interface(const std::vector<GpioChip>& chips = {GpioChip{}},
                                int offset = button_offset);
    // A chip whose driver probes now, late: it appears in sysfs, and export
    // takes its lines from then on.
    void add_gpio_chip(const GpioChip& chip);
    // Every later write to the line's file ("export", "direction", ...)
    // fails with the error, as a driver or a security module may make it.
    void fail_writes(std::string_view file, int error);
    // gpio30/ lacks the file ("edge", "value", ...) from now on, as a line
    // whose driver does not make it.
    void hide(std::string_view file);
    // No /sys/class/gpio at all, as on a kernel built without the sysfs
    // GPIO interface.
    void remove_gpio_class();

    // The button's line: its global number, and its folder as
    // /sys/class/gpio lists it (/sys/class/gpio/gpio<N>, a symbolic link to
    // the line's own folder under board_devices_dir). gpio_dir and
    // gpio_value_path (board_paths.hpp) stay the fixed paths the monitors
    // read, which on a board whose line is not 30 a set-up binds there.
    int line_number();
    std::string line_dir();

    // The IIO devices. The converter's `name` file reads the name and a
    // newline (vboard-adc unless told). add_iio_device probes another
    // device now, its in_voltage0_raw reading the text (a newline is not
    // added); it takes the lowest iio:deviceK number free, as the IIO core
    // does, and so does the converter each time it appears (set_adc after
    // set_adc_absent, or for the first time).
    void set_converter_name(std::string_view name);
    void add_iio_device(std::string_view name, std::string_view text);
    // The converter's number K (iio:deviceK), -1 while it is absent, and
    // its folder, /sys/bus/iio/devices/iio:deviceK.
    int converter_number();
    std::string converter_dir();

    bool line_exported();
    // What the value attribute reads now, without its newline.
    std::string value_text();
    // The level on the pin ("0" or "1"), before active_low inverts it.
    std::string pin();

private:
    void mount_tmpfs(const char* where);
    void take_down();

    BoardState state_;
    std::atomic<BoardFiles*> waking_{nullptr};
    std::unique_ptr<BoardFiles> files_;
    bool gpio_bound_ = false;
    bool iio_bound_ = false;
    std::vector<const char*> tmpfs_;
};

// For a command started on a board (such as vboard set in a shell on it):
// hands the board what it asks of its inputs, which the board applies whole,
// as it applies its player's. Each throws std::logic_error outside the
// sandbox (see join_sandbox), and std::runtime_error when the board refuses.
void set_adc_on_board(std::string_view text);
void set_adc_absent_on_board();
// VirtualBoard::edge_to, and set_level, on the board's button.
void edge_on_board(std::string_view level);
void level_on_board(std::string_view level);

} // namespace vboard
