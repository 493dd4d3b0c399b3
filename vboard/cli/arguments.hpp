// The tool's command line: its options and words, and the usage error.
#pragma once

#include "virtual_board.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::cli
{

// A command line that does not say what the tool should do: exit status 2.
class Usage : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A board's layout, as the layout options give it (on_board.hpp), parsed
// before the board is made: its chips (label, base, ngpio), the offset of
// the button's line on the first (its global number is the chip's base plus
// that offset), and its IIO devices (name, count) in the order they are
// probed, the converter last.
struct BoardLayout {
    // --gpio-base none: no /sys/class/gpio at all.
    bool gpio_class = true;
    // The GPIO interface's export and unexport files, with these chips.
    bool interface = false;
    std::vector<GpioChip> chips;
    int line_offset = button_offset;
    struct IioDevice {
        std::string name;
        long long count = 0;
    };
    std::vector<IioDevice> iio_devices;
    std::optional<std::string> converter_name;
};

// A subcommand's arguments: options, plain arguments, and the command after
// "--"; and, for a command that lays out a board, its layout.
struct Arguments {
    std::map<std::string, std::string> options;
    // The values of the options that may be given more than once, in order.
    std::map<std::string, std::vector<std::string>> repeated;
    std::vector<std::string> plain;
    std::vector<std::string> command;
    bool help = false;
    BoardLayout layout;

    std::string option(const std::string& name, const std::string& fallback) const
    {
        const auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    }
    bool has(const std::string& name) const
    {
        return options.count(name) != 0 || repeated.count(name) != 0;
    }
    std::vector<std::string> all(const std::string& name) const
    {
        const auto found = repeated.find(name);
        return found == repeated.end() ? std::vector<std::string>{} : found->second;
    }
};

// Parses "--name VALUE", "--name=VALUE" (and -o VALUE) for the options
// named, -h and --help, and plain arguments; with wants_command, everything
// after "--" is the command, which must not be empty. An option is refused
// when given twice, but for those named in `repeatable`, whose values are
// kept in order. Throws Usage naming what was wrong.
Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::vector<std::string>& options, bool wants_command,
                          const std::vector<std::string>& repeatable = {});

// A whole number as the board's options take one: decimal digits alone (no
// sign, space or base prefix), from `least` to `most`. Throws Usage naming
// the option and the value.
long long option_number(const std::string& text, const std::string& option, long long least,
                        long long most);

// The wiring's words, as --wiring and a trace's wiring line write them:
// active-high or active-low.
const char* wiring_word(Wiring wiring);
std::optional<Wiring> wiring_named(std::string_view word);

// --wiring's value: active-high (the default) or active-low. Throws Usage
// for anything else.
Wiring wiring_option(const Arguments& args, Wiring fallback = Wiring::active_high);

// The layout the options give: with --button unexported, the GPIO
// interface with one chip based at --gpio-base ("none": no /sys/class/gpio
// at all); with --gpio-chip LABEL:BASE:NGPIO (repeatable) or --button-line
// OFFSET, the interface with those chips, the button on line OFFSET of the
// first, whatever the button does; --iio-device NAME[:COUNT] (repeatable)
// and --converter-name. Throws Usage (or scenario::Invalid) naming a value
// it refuses.
BoardLayout parse_layout(const Arguments& args);
// Builds the layout on the board, and the wiring.
void lay_out(VirtualBoard& board, const BoardLayout& layout, Wiring wiring);

// The folder of the running tool.
std::string tool_dir();

} // namespace vboard::cli
