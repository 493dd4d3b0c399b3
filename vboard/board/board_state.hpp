// BoardState: the one owner of the board's state behind one lock: the
// devices (the GPIO line and the IIO devices) and the kernfs tree that
// serves them as files.
#pragma once

#include "board_attributes.hpp"
#include "gpio_line.hpp"
#include "iio_devices.hpp"
#include "kernfs_tree.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard
{

using scenario::attribute_limit;

// The board behind one lock, so that a request from the file system, an
// edge of the player and an intent of a command on the board each happen
// whole. The devices decide (gpio_line.hpp, iio_devices.hpp), the tree
// serves them (kernfs_tree.hpp); the file system only passes requests on.
class BoardState
{
public:
    // Called, with the state's lock held, whenever a wait may now see
    // something new: it must only wake the waits, never call back in.
    explicit BoardState(const std::function<void()>& wake_waiters);

    using Attributes = KernfsTree::Stat;
    std::optional<Attributes> stat(std::string_view path);
    std::optional<std::vector<std::string>> list(std::string_view path);
    std::optional<std::string> link(std::string_view path);

    // The file requests, each returning 0 or an errno (KernfsTree).
    int open(std::string_view path, bool read, bool write, std::uint64_t& handle);
    void release(std::uint64_t handle);
    int read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text);
    int write(std::uint64_t handle, std::string_view text);
    unsigned poll(std::uint64_t handle);

    // Called, with the state's lock held, with each change a command's
    // intent (the control file) made, as the trace event that makes it (its
    // time 0): an edge of the button (a `level` that moved it included), the
    // converter's text, the converter gone. It must not call back in.
    using IntentListener = vboard::IntentListener;
    void listen_to_intents(IntentListener listener);
    // Called, with the state's lock held, as ReaderListener says.
    using Listening = vboard::Listening;
    using ReaderListener = vboard::ReaderListener;
    void listen_to_readers(ReaderListener listener);
    // The line's event count: it moves at each edge its `edge` setting
    // selects, and a wait that has seen it is up to date.
    unsigned long line_events();

    // The board's own inputs and settings, each GpioLine's or IioDevices'
    // under the lock.
    void set_wiring(Wiring wiring);
    void emulate_gpio_interface(const std::vector<GpioChip>& chips, int offset = button_offset);
    void add_gpio_chip(const GpioChip& chip);
    bool gpio_interface_emulated();
    // The board has no /sys/class/gpio from now on (VirtualBoard unbinds it).
    void remove_gpio_class();
    int line_number();
    void set_converter_name(std::string_view name);
    void add_iio_device(std::string_view name, std::string_view text);
    int converter_number();
    void export_line(bool pressed);
    void unexport_line();
    void set_level(bool pressed);
    int edge_to(bool pressed);
    void show_odd_value(std::string_view text);
    void fail_writes(Node file, int error);
    void hide(Node file);

    // The converter's channel 0: present with the text, absent, or failing
    // every read with EIO as a driver whose read_raw fails does.
    void set_adc(std::string_view text);
    void set_adc_absent();
    void set_adc_failing();

    bool line_exported();
    // What the value attribute reads, without its newline, and the level on
    // the pin before active_low inverts it.
    std::string value_text();
    Level pin();

private:
    std::mutex mutex_;
    IntentListener intents_;
    GpioLine line_;
    IioDevices iio_;
    KernfsTree tree_;
};

} // namespace vboard
