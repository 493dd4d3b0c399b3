// The board's table of attributes: one row for each kind of file and
// folder, carrying its name, mode and folder, and what it shows, stores and
// lists, as the kernel's attribute groups carry their show and store. The
// kernfs tree (kernfs_tree.hpp) serves every request through it.
#pragma once

#include "board_nodes.hpp"
#include "gpio_line.hpp"
#include "iio_devices.hpp"
#include "scenario/event.hpp"
#include "scenario/trace.hpp"

#include <functional>
#include <optional>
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
// Those that make a trace's event take its word.
namespace control_word
{
inline constexpr std::string_view adc = scenario::trace_word(scenario::Event::Kind::adc);
inline constexpr std::string_view adc_absent =
    scenario::trace_word(scenario::Event::Kind::adc_absent);
inline constexpr std::string_view edge = scenario::trace_word(scenario::Event::Kind::edge);
inline constexpr std::string_view level = "level";
} // namespace control_word

// A node found at a path: its kind, the chip or IIO device it is of (for a
// line's folder and files, the line's number; -1 for none), the names a
// folder holds where the devices' layout decides them (board_layout.hpp),
// and where a link points.
struct Place {
    explicit Place(Node n, int i = -1, std::vector<std::string> folder_names = {},
                   std::string link_target = {})
        : node(n), index(i), names(std::move(folder_names)), target(std::move(link_target))
    {
    }
    Node node;
    int index = -1;
    std::vector<std::string> names;
    std::string target;
};

// Called with each change a command's intent (the control file) made, as
// the trace event that makes it (its time 0).
using IntentListener = std::function<void(const scenario::Event&)>;

// What the rows act on: the devices, and who hears the control file's
// intents.
struct Devices {
    GpioLine& line;
    IioDevices& iio;
    const IntentListener& intents;
};

// One kind of node as sysfs shows it: its name where the kernel fixes one,
// its type and mode (S_IFDIR, S_IFLNK or S_IFREG, and the permission bits),
// the folder that lists it, and its operations, each null where the kind
// has none (a read-only file's store is never reached: open refuses it). A
// link points where the layout puts its device's folder.
struct Attribute {
    const char* name; // nullptr where a number names it
    Node node;
    unsigned mode;
    Folder folder;
    // A file's text for the chip, device or line at `index`, or an errno.
    int (*show)(const Devices& devices, int index, Shown& text) = nullptr;
    // A write to the file: 0 or an errno.
    int (*store)(Devices& devices, int index, std::string_view text) = nullptr;
    // A folder's names, in its listing order.
    std::vector<std::string> (*list)(const Devices& devices, const Place& place) = nullptr;
    // value's event count moves at the line's edges; every other's stays
    // where a fresh open is behind it.
    bool notifies = false;
    // Shown afresh at every read, wherever it starts, as sysfs does for the
    // attributes it preallocates (value) rather than reading as a seq_file.
    bool preallocated = false;
    // Whom the board's reader listener hears about: a wait on the line's
    // value, or a read of the converter.
    std::optional<Listening> heard = std::nullopt;
};

// The row of the kind: the table has one row for each, in Node's order, as
// a build-time check proves.
const Attribute& attribute_of(Node node);
// The node that the folder lists under the name, if any.
std::optional<Node> node_named(Folder folder, std::string_view name);
// What the folder lists under a fixed name, in the table's order: all of
// it, or what the folder of the line of the number shows.
std::vector<std::string> names_in(Folder folder, const GpioLine* shown = nullptr, int number = 0);

} // namespace vboard
