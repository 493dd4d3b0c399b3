// BoardState: the one owner of the board's state (the kernel's rules for
// the GPIO line and the IIO devices, behind one lock), and the table of the
// files and folders it serves.
#pragma once

#include "board_paths.hpp"
#include "scenario/event.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vboard
{

// The words of the board's control file, each followed by its argument
// where it takes one: `adc TEXT` (the converter's exact text), `adc-absent`,
// `edge 0|1` (an edge after which the button is at the level), `level 0|1`
// (the button moved there, an edge only where it changes).
namespace control_word
{
inline constexpr std::string_view adc = "adc";
inline constexpr std::string_view adc_absent = "adc-absent";
inline constexpr std::string_view edge = "edge";
inline constexpr std::string_view level = "level";
} // namespace control_word

// What the board's pin and line can be, as the kernel's GPIO class names
// them.
enum class Level { low, high };
enum class Direction { in, out };
enum class Edge { none, rising, falling, both };

// How the board's button is wired to line 30. active_high: pressing it
// drives the pin high (a pull-down holds it low at rest). active_low:
// pressing it pulls the pin low (a pull-up holds it high at rest), so that a
// line with active_low 0 reads 1 while nobody presses.
enum class Wiring { active_high, active_low };

// A GPIO controller as sysfs lists it: /sys/class/gpio/gpiochipBASE/ with
// its base, ngpio and label, lines BASE to BASE + ngpio - 1 by their global
// numbers. The button is wired to one line of the board's first chip.
struct GpioChip {
    int base = 0;
    int ngpio = 32;
    std::string label = board_chip_label;
    // Whether its lines can raise interrupts: the kernel gives an exported
    // line an `edge` file only where its chip can.
    bool interrupts = true;
};

using scenario::attribute_limit;

// Every file and folder of the board's file system. The file system's root
// holds `gpio` (the sysfs GPIO class, bound at /sys/class/gpio), `iio` (the
// IIO bus's devices, bound at /sys/bus/iio/devices), `devices` (the devices'
// own folders, which the class and bus folders link to), and the board's
// own `pin` and `control` (board_paths.hpp).
enum class Node {
    root,
    folder, // a folder of `devices` that holds only folders
    gpio_class,
    export_file,
    unexport_file,
    chip_link,
    chip_folder,
    chip_base,
    chip_ngpio,
    chip_label,
    line_link,
    line_folder,
    value,
    direction,
    edge,
    active_low,
    iio_devices,
    device_link,
    device_folder,
    device_name,
    adc_raw,
    pin,
    control,
};

// The folder whose listing names a node: the root, the GPIO class, a chip's
// folder, the line's, an IIO device's; `numbered` for what a number names
// (gpioN, gpiochipB, iio:deviceK and the devices' folders), which the state
// lists itself.
enum class Folder { root, gpio_class, chip, line, device, numbered };

// One node as sysfs shows it: its name where the kernel fixes one, its type
// and mode (S_IFDIR, S_IFLNK or S_IFREG, and the permission bits), and the
// folder that lists it.
struct Attribute {
    const char* name; // nullptr where a number names it
    Node node;
    unsigned mode;
    Folder folder;
};

// The board's one table of its nodes, in each folder's listing order: it
// drives lookup, listing, the modes, and the names VirtualBoard takes.
const Attribute& attribute_of(Node node);
// The node that the folder lists under the name, if any.
std::optional<Node> node_named(Folder folder, std::string_view name);

// What the kernel does with the button's GPIO line and the IIO devices, and
// the board's inputs to them: the one owner of that state, behind one lock, so that a
// request from the file system, an edge of the player and an intent of a
// command on the board each happen whole. It decides; the file system that
// serves it only passes requests on.
//
// The attributes follow kernfs, on which the kernel's sysfs sits. Each keeps
// an event count and each open file the count it last read at; a wait on a
// file whose count is behind reports POLLPRI|POLLERR at once. A fresh open
// starts behind, whatever the attribute; only value's count moves, by an
// edge its `edge` setting selects. Reads are those of a seq_file: a read
// from offset 0, or from any offset other than where the file's last read
// stopped, shows the attribute afresh and brings the file up to date; a read
// where the last one stopped goes on with the text shown then (but for
// value's, which sysfs preallocates: every read of it shows it afresh). After the
// line's unexport (or the converter's removal), the files opened on it
// answer every wait with POLLPRI|POLLERR and every read or write with
// ENODEV, as a removed kernfs node does.
//
// The writes answer as the kernel does, or with its error: numbers are read
// as kstrtol reads them (EINVAL, ERANGE); EINVAL for a line the chips do not
// have or a word an attribute does not take, EBUSY for exporting a line
// already exported, EPERM for writing the value of an input, EIO for an edge
// on an output, EACCES at open for reading a write-only file or writing a
// read-only one.
//
// The folders lie as the kernel lays them out: /sys/class/gpio/gpioN,
// /sys/class/gpio/gpiochipB and /sys/bus/iio/devices/iio:deviceK are
// symbolic links to the devices' own folders under board_devices_dir
// (devices/platform/vboard-gpio.0/gpiochip0/gpio/gpioN,
// devices/platform/vboard-gpio.I/gpio/gpiochipB,
// devices/platform/vboard-iio.J/iio:deviceK), absolute, so that a path
// resolved through them stays reachable after a bind over the class or bus
// folder.
//
// The button is wired to line `offset` (button_offset, 30, unless told) of the first
// chip: its global number, and the name of its folder gpioN, is the chip's
// base plus the offset (30 on a board without chips). Export and unexport
// take that number alone: any other, a line of a chip included, is EINVAL.
//
// The IIO devices are the converter and any added: each folder holds `name`
// (the device's name and a newline) and in_voltage0_raw. As the IIO core,
// each probe takes the lowest number no present device holds, so a
// converter that goes and comes back may come back with another.
class BoardState
{
public:
    // Called, with the state's lock held, whenever a wait may now see
    // something new: it must only wake the waits, never call back in.
    explicit BoardState(std::function<void()> wake_waiters);

    struct Attributes {
        bool directory = false;
        bool link = false; // a symbolic link, as the class and bus folders hold
        unsigned mode = 0; // permission bits
    };
    // What is at the path ("/gpio/gpio30/value"), if anything.
    std::optional<Attributes> stat(std::string_view path);
    // The names in the folder; nothing for a path that is none.
    std::optional<std::vector<std::string>> list(std::string_view path);
    // Where the symbolic link at the path points; nothing for a path that is
    // none.
    std::optional<std::string> link(std::string_view path);

    // The file requests, each returning 0 or an errno.
    int open(std::string_view path, bool read, bool write, std::uint64_t& handle);
    void release(std::uint64_t handle);
    int read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text);
    int write(std::uint64_t handle, std::string_view text);
    // The events a wait on the file sees now.
    unsigned poll(std::uint64_t handle);

    // Called, with the state's lock held, with each change a command's
    // intent (the control file) made, as the trace event that makes it (its
    // time 0): an edge of the button (a `level` that moved it included), the
    // converter's text, the converter gone. It must not call back in.
    using IntentListener = std::function<void(const scenario::Event&)>;
    void listen_to_intents(IntentListener listener);

    // Called, with the state's lock held, when a program waits on the
    // line's value with nothing to report (it has read the level and waits
    // for the next edge), with the lowest event count of the line that any
    // file open on it has read (every reader has seen the edges up to it);
    // and when a program reads the converter's attribute (count 0). It must
    // not call back in.
    enum class Listening { line, converter };
    using ReaderListener = std::function<void(Listening, unsigned long)>;
    void listen_to_readers(ReaderListener listener);
    // The line's event count: it moves at each edge its `edge` setting
    // selects, and a wait that has seen it is up to date.
    unsigned long line_events();

    // The board's own inputs and settings.
    void set_wiring(Wiring wiring);
    void emulate_gpio_interface(const std::vector<GpioChip>& chips, int offset = button_offset);
    void add_gpio_chip(const GpioChip& chip);
    bool gpio_interface_emulated();
    // The board has no /sys/class/gpio from now on (VirtualBoard unbinds it).
    void remove_gpio_class();
    // The button's line: its global number (the first chip's base plus the
    // offset), and where /sys/class/gpio lists it.
    int line_number();
    // The converter's `name` (vboard-adc unless told).
    void set_converter_name(std::string_view name);
    // Another IIO device, probed now, its in_voltage0_raw reading the text.
    void add_iio_device(std::string_view name, std::string_view text);
    // The iio:deviceK number the converter holds, or -1 while it is absent.
    int converter_number();
    // The button (true: pressed), through the wiring: export_line exports
    // the line as a set-up leaves it (input, edge both, active_low 0) with
    // the button at the level, unexporting it first; set_level moves the
    // button (an edge where the level changes); edge_to raises an edge
    // after which the button is at the level, going away and back in quick
    // succession when it is there already.
    //
    // An edge on a line nobody exported, whoever asks for it (the player, a
    // command through the control file): where the board has the GPIO
    // interface's export file, only a write to it exports the line (a
    // set-up's), and the edge is refused with ENOENT, as it is where the
    // board has no GPIO class at all; on a board with the class but no
    // export file, where nothing else can export the line, the edge exports
    // it at the level, as a trace that starts with an edge says. 0 or
    // ENOENT.
    void export_line(bool pressed);
    void unexport_line();
    void set_level(bool pressed);
    int edge_to(bool pressed);
    // The value attribute reads the text and a newline until the level next
    // changes, a report raised wherever edges are on: what a driver gone
    // wrong would show.
    void show_odd_value(std::string_view text);
    // Every later write to the file fails with the error, as a driver or a
    // security module may make it.
    void fail_writes(Node file, int error);
    // The line's folder lacks the file from now on, as a driver that does
    // not create it would leave it; files already open on it keep working.
    void hide(Node file);

    // The converter's channel 0: present with the text, absent, or failing every
    // read with EIO as a driver whose read_raw fails does.
    void set_adc(std::string_view text);
    void remove_adc();
    void break_adc();

    bool line_exported();
    // What the value attribute reads, without its newline, and the level on
    // the pin before active_low inverts it.
    std::string value_text();
    Level pin();

private:
    enum class Adc { absent, present, failing };

    struct SeqFile {
        std::size_t read_pos = 0; // where the last read stopped
        bool shown = false;       // the attribute's one record is in `text`
        // Shared with the attribute (the converter's text), not copied: a
        // thousand open files hold one text.
        std::shared_ptr<const std::string> text;
        std::size_t from = 0; // what of `text` is still to be read
    };
    struct OpenFile {
        Node node;
        int index = -1;               // of the chip, or of the IIO device
        unsigned long generation = 0; // of the line or the converter
        unsigned long event = 0;      // the attribute's count at its last show
        SeqFile seq;
    };
    struct Found {
        explicit Found(Node n, int i = -1, std::vector<std::string> folder_names = {})
            : node(n), index(i), names(std::move(folder_names))
        {
        }
        Node node;
        int index = -1;                 // of the chip, or of the IIO device
        std::vector<std::string> names; // what a Node::folder holds
    };
    struct IioDevice {
        std::string name;
        Adc state = Adc::absent;
        std::shared_ptr<const std::string> text;
        int number = -1; // iio:deviceK while present
        unsigned long generation = 0;
    };

    std::optional<Found> find(std::string_view path) const;
    std::optional<Found> find_device(const std::vector<std::string_view>& parts) const;
    // A device's own folder, `name`, at parts[at] of the path, under a
    // folder that holds it alone (nothing where there is no such device):
    // that folder, the device's (`folder`), or a file of the table's
    // `files` in it.
    std::optional<Found> find_in(const std::vector<std::string_view>& parts, std::size_t at,
                                 const std::optional<std::string>& name, const Found& folder,
                                 Folder files) const;
    int line() const;
    std::string line_name() const;
    int lowest_free_number() const;
    std::optional<std::size_t> device_numbered(std::string_view folder) const;
    bool stale(const OpenFile& file) const;
    unsigned long events(Node node) const;
    int show(OpenFile& file);
    int store(const OpenFile& file, std::string_view text);
    int take_intent(std::string_view text);
    // The chip that covers the button's line: the first, where it has the
    // line's offset; none on a board without chips, or where it has not.
    const GpioChip* line_chip() const;
    // Whether the exported line has an edge file: its chip raises
    // interrupts, or it has none (the board serves line 30 alone).
    bool line_has_edge() const;
    // Whether the line's folder lists the file: neither hidden nor an edge
    // file its chip cannot have.
    bool shows(Node file) const;
    void export_now(Direction direction, Edge edge);
    void unexport_now();
    // edge_to, with the state's lock held.
    int edge_now(bool pressed);
    void adc_now(Adc state, std::string_view text);
    std::string shown_value() const;
    Level line_level() const;
    bool reads_high() const;
    Level wired(bool pressed) const;
    // The outside world puts the level on the pin.
    void move_pin(Level level);
    // Raises the report that the change from what value read before calls
    // for.
    void reported(bool was_high, const std::optional<std::string>& was_odd);

    std::mutex mutex_;
    std::function<void()> wake_waiters_;
    IntentListener intents_;
    ReaderListener readers_;
    std::map<std::uint64_t, OpenFile> open_;
    std::uint64_t next_handle_ = 1;
    std::map<Node, int> failing_;
    std::set<Node> hidden_;

    bool interface_ = false;
    bool class_removed_ = false;
    std::vector<GpioChip> chips_;
    int button_offset_ = button_offset;

    bool exported_ = false;
    unsigned long line_generation_ = 0;
    unsigned long value_events_ = 1;
    Direction direction_ = Direction::in;
    Edge edge_ = Edge::none;
    bool active_low_ = false;
    Level outside_ = Level::low; // what the outside world puts on the pin
    Level driven_ = Level::low;  // what the line drives as an output
    std::optional<std::string> odd_;
    Wiring wiring_ = Wiring::active_high;

    // The converter first, then the devices added, in the order added.
    std::vector<IioDevice> iio_{IioDevice{board_converter_name, Adc::absent, nullptr, -1, 0}};
};

} // namespace vboard
