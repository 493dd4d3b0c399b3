// GpioLine: what the kernel's sysfs GPIO interface does with the button's
// line and every other line of the chips (export, direction, edge, value,
// active_low), and what the outside world does to the button's pin.
#pragma once

#include "board_nodes.hpp"
#include "board_paths.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vboard
{

// What the board's pin and line can be, as the kernel's GPIO class names
// them.
enum class Level { low, high };
enum class Direction { in, out };
enum class Edge { none, rising, falling, both };

// How the board's button is wired to its line. active_high: pressing it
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

// The words the edge attribute takes and shows.
std::optional<Edge> parse_edge(std::string_view text);
const char* edge_name(Edge edge);
// A level word ("0" or "1") as sysfs_streq takes it, one newline after it
// ignored.
std::optional<Level> parse_level(std::string_view text);

// The button's line, the chips and their other lines, as the kernel keeps
// them. It takes no lock: its owner holds one over every call (BoardState,
// or any other server of the line), and `notify` is called, under it,
// whenever a wait on the line's files may see something new.
//
// The button is wired to line `offset` (button_offset unless told) of the
// first chip: the line's number, and the N of its folder gpioN, is the
// chip's base plus that offset (the offset alone on a board without chips).
// Export and unexport take the number of any line of a chip, as the kernel
// exports every line its chips have; a number no chip has is EINVAL. Every
// line's files follow the same rules; the lines other than the button's
// have no pin the outside world drives, so that as an input each reads 0
// (before active_low), and as an output what it drives. The writes answer
// as the kernel does, or with its error: each answer is a row of
// conformance/gpio_rows.txt, which runs against this board and against the
// kernel.
//
// The value attribute's event count moves at each edge its `edge` setting
// selects, of the level value reads (inverted while active low); an
// export starts a new generation of the line's files, so that the files
// opened on an earlier one are stale.
class GpioLine
{
public:
    explicit GpioLine(std::function<void()> notify);

    // The layout: the chips, and whether the class has the export and
    // unexport files (the GPIO interface) or is gone altogether.
    void emulate_interface(const std::vector<GpioChip>& chips, int offset);
    void add_chip(const GpioChip& chip);
    bool interface() const { return interface_; }
    void remove_class() { class_removed_ = true; }
    const std::vector<GpioChip>& chips() const { return chips_; }
    // The line's global number, and its folder's name gpioN.
    int number() const;
    std::string folder_name() const;

    // The button's line's export, generation and event count; with a
    // number, those of that line (nothing exported for a line no chip has).
    bool exported() const { return button_.exported; }
    unsigned long generation() const { return button_.generation; }
    unsigned long value_events() const { return button_.value_events; }
    bool exported(int number) const;
    unsigned long generation(int number) const;
    unsigned long value_events(int number) const;
    // The numbers of the exported lines, lowest first, and the index of the
    // chip whose folder holds a line's (the first for the button's line).
    std::vector<int> exported_lines() const;
    int chip_of(int number) const;
    // Whether a line's folder lists the file: neither hidden nor an edge
    // file its chip cannot have.
    bool shows(int number, Node file) const;
    // The line's folder lacks the file from now on, as a driver that does
    // not create it would leave it.
    void hide(Node file) { hidden_.insert(file); }

    // The outside world, through the wiring (pressed: true). export_line
    // exports the line as a set-up leaves it (input, edge both, active_low
    // 0) with the button at the level, unexporting it first; set_level
    // moves the button (an edge where the level changes); edge_to raises an
    // edge after which the button is at the level, going away and back in
    // quick succession when it is there already. An edge on a line nobody
    // exported: where the class has the export file, only a write to it
    // exports the line, and the edge is ENOENT, as it is without the class;
    // on a class without an export file, the edge exports the line at the
    // level. 0 or ENOENT.
    void set_wiring(Wiring wiring);
    void export_line(bool pressed);
    void unexport_line();
    void set_level(bool pressed);
    int edge_to(bool pressed);
    // The value attribute reads the text until the level next changes, a
    // report raised wherever edges are on: what a driver gone wrong shows.
    void show_odd_value(std::string_view text);
    // The outside world puts the level on the pin.
    void move_pin(Level level);
    Level pin() const { return outside_; }

    // The attributes' writes to the line of the number, each 0 or the
    // kernel's errno.
    int store_export(long number);
    int store_unexport(long number);
    int store_value(int number, std::string_view text);
    int store_direction(int number, std::string_view word);
    int store_edge(int number, Edge edge);
    void store_active_low(int number, bool active_low);
    // What they show, without the newline: the button's line's value, or
    // the line's of the number.
    std::string value_text() const { return value_text(number()); }
    std::string value_text(int number) const;
    Direction direction(int number) const;
    Edge edge(int number) const;
    bool active_low(int number) const;

private:
    // What the kernel keeps for an exported line: the generation and event
    // count of its files, and its attributes' settings.
    struct LineFiles {
        bool exported = false;
        unsigned long generation = 0;
        unsigned long value_events = 1;
        Direction direction = Direction::in;
        Edge edge = Edge::none;
        bool active_low = false;
        Level driven = Level::low; // what the line drives as an output
    };

    // The chip that covers the button's line: the first, where it has the
    // line's offset; none on a board without chips, or where it has not.
    const GpioChip* line_chip() const;
    // The index of the chip that has the line of the number, other than
    // the button's; -1 for none.
    int covering_chip(long number) const;
    // The line's of the number: the button's, or another line's (nullptr
    // where it was never exported).
    const LineFiles* files_of(int number) const;
    LineFiles& files_of(int number);
    void export_now(Direction direction, Edge edge);
    void unexport_now();
    static void start_files(LineFiles& files, Direction direction, Edge edge);
    Level line_level(int number, const LineFiles& files) const;
    bool reads_high() const;
    Level wired(bool pressed) const;
    // Raises the report that the change from what value read before calls
    // for.
    void reported(bool was_high, const std::optional<std::string>& was_odd);

    std::function<void()> notify_;
    bool interface_ = false;
    bool class_removed_ = false;
    std::vector<GpioChip> chips_;
    int offset_ = button_offset;
    std::set<Node> hidden_;

    LineFiles button_;
    // The other lines, by number, once exported: an entry stays after the
    // unexport, so that a later export's generation is ahead of the files
    // opened on an earlier one.
    std::map<int, LineFiles> others_;
    Level outside_ = Level::low; // what the outside world puts on the pin
    std::optional<std::string> odd_;
    Wiring wiring_ = Wiring::active_high;
};

} // namespace vboard
