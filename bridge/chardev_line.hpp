// ChardevLine: the button's line requested from the kernel's GPIO character
// device (/dev/gpiochipN, uAPI v2) for its edges.
#pragma once

#include "line_source.hpp"

#include <optional>
#include <string>

namespace bridge
{

// A chip as its character device tells it: the device node, its name
// (gpiochipN), its label and how many lines it has.
struct Chip {
    std::string path;
    std::string name;
    std::string label;
    unsigned lines = 0;
};

// What finding the line came to: found (chip set), or why not.
enum class Found { found, no_devices, no_chip, several_chips, no_line };
struct ChipSearch {
    Found result = Found::no_devices;
    Chip chip;
    std::string labels; // the chips there are, "label (gpiochipN), ...", for a message
};

// The chip whose label is `label` among /dev/gpiochip* (the folder is there
// for the tests), with a line `offset`.
ChipSearch find_chip(const std::string& label, unsigned offset, const std::string& dev = "/dev");

// What the kernel says of a line: whether it is requested, by which
// consumer ("" where it names none), and the debounce period it applies.
struct LineInfo {
    bool used = false;
    std::string consumer;
    unsigned debounce_us = 0;
};
// Nothing where the line cannot be asked about.
std::optional<LineInfo> line_info(const Chip& chip, unsigned offset);

class ChardevLine : public LineSource
{
public:
    // Who holds the line, as the kernel shows a line's consumer.
    static constexpr const char* consumer = "monitors-board-bridge";

    // Requests the line as an input with both its edges and, where
    // debounce_ms is not 0, the kernel's debounce. 0 or the errno in
    // *error; `debounced` says whether the kernel took the debounce (a
    // kernel or driver that cannot debounce refuses it with EINVAL or
    // ENOTSUPP, and the line is then requested without).
    ChardevLine(const Chip& chip, unsigned offset, unsigned debounce_ms, int* error);
    ~ChardevLine() override;
    ChardevLine(const ChardevLine&) = delete;
    ChardevLine& operator=(const ChardevLine&) = delete;

    bool kernel_debounces() const { return kernel_debounces_; }

    int event_fd() const override { return fd_; }
    int read_events(std::vector<LineEvent>& events) override;
    bool level(int* error) override;

private:
    int fd_ = -1;
    bool kernel_debounces_ = false;
};

} // namespace bridge
