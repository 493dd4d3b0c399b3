// The tool's command line read into options and plain words.
#include "arguments.hpp"

#include "scenario/syntax.hpp"

#include <algorithm>
#include <unistd.h>

namespace vboard::cli
{

// Walks the words once, sorting them into help, plain words and options, and takes everything
// after "--" as the command, unread. Plain words and options may be mixed. An option must be
// listed in `options` or `repeatable` and always has a value, given as --name=value or as the next
// word. Throws Usage for anything else.
Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::vector<std::string>& options, bool wants_command,
                          const std::vector<std::string>& repeatable)
{
    Arguments parsed;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Steps over the "--" itself, so that `i` stands at the command's first word when the
            // loop ends.
            ++i;
            break;
        }
        // Parsing goes on after a help request, so an unknown option beside it still throws.
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
            continue;
        }
        // A lone "-" is a plain word, not an option.
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.plain.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        // Without an '=' the position is npos and the whole word is the name.
        // "--wiring=active-low" splits into "--wiring" and "active-low"; further '=' signs stay in
        // the value.
        const std::string name = arg.substr(0, equals);
        const bool many = std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
        if (!many && std::find(options.begin(), options.end(), name) == options.end())
            throw Usage("unknown option " + name);
        // Repeatable options are stored in `repeated`, so this test never stops them.
        if (parsed.options.count(name) != 0)
            throw Usage(name + " given twice");
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else {
            if (i + 1 >= args.size())
                throw Usage(name + " needs a value");
            // The next word is taken as the value whatever it looks like, even "--" or one that
            // starts with a dash.
            value = args[++i];
        }
        if (many)
            parsed.repeated[name].push_back(value);
        else
            parsed.options[name] = value;
    }
    // Without a "--" the loop ran to the end, and this leaves the command empty.
    parsed.command.assign(args.begin() + static_cast<long>(i), args.end());
    // Help is answered before the command is checked, so --help works without one.
    if (parsed.help)
        return parsed;
    if (wants_command && parsed.command.empty())
        throw Usage("a command is needed after --");
    if (!wants_command && !parsed.command.empty())
        throw Usage("takes no command after --");
    return parsed;
}

const char* wiring_word(Wiring wiring)
{
    return wiring == Wiring::active_low ? "active-low" : "active-high";
}

std::optional<Wiring> wiring_named(std::string_view word)
{
    // Compares with what wiring_word() prints, so the two directions cannot drift apart in
    // spelling.
    for (const Wiring wiring : {Wiring::active_high, Wiring::active_low})
        if (word == wiring_word(wiring))
            return wiring;
    return std::nullopt;
}

Wiring wiring_option(const Arguments& args, Wiring fallback)
{
    if (!args.has("--wiring"))
        return fallback;
    const std::string wiring = args.option("--wiring", "");
    if (const auto named = wiring_named(wiring))
        return *named;
    throw Usage("--wiring takes active-high or active-low, not '" + wiring + "'");
}

long long option_number(const std::string& text, const std::string& option, long long least,
                        long long most)
{
    // Digits alone are accepted: no sign, space or base prefix. Leading zeros do not mean octal
    // here, so "030" is 30.
    const bool digits =
        !text.empty() && text.size() <= 19 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        throw Usage(option + " takes a whole number from " + std::to_string(least) + " to " +
                    std::to_string(most) + ", not '" + text + "'");
    const long long value = std::stoll(text);
    // Both ends of the range are allowed.
    if (value < least || value > most)
        throw Usage(option + " takes a whole number from " + std::to_string(least) + " to " +
                    std::to_string(most) + ", not " + text);
    return value;
}

namespace
{

// What the kernel could print as a name: no newline, no slash, not empty.
std::string checked_name(const std::string& name, const std::string& option,
                         const std::string& value)
{
    if (name.empty() || name.size() > 64 || name.find_first_of("\n/") != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw Usage(option + " needs a name of 1 to 64 characters without '/' or a newline, in '" +
                    value + "'");
    return name;
}

// LABEL:BASE:NGPIO, the label being everything before the last two colons.
GpioChip chip_option(const std::string& value)
{
    // The colons are searched from the right, so the label may hold some itself: "a:b:0:32" is
    // label "a:b", base 0 and 32 lines.
    const std::size_t last = value.rfind(':');
    // A colon at position 0 has nothing before it. It is handled apart because last - 1 would wrap
    // around to npos, and the search would find the same colon again.
    const std::size_t before =
        last == std::string::npos || last == 0 ? std::string::npos : value.rfind(':', last - 1);
    if (before == std::string::npos)
        throw Usage("--gpio-chip takes LABEL:BASE:NGPIO, not '" + value + "'");
    GpioChip chip;
    // An empty label, as in ":0:32", gets past the colon search and is refused here.
    chip.label = checked_name(value.substr(0, before), "--gpio-chip", value);
    chip.base = static_cast<int>(option_number(value.substr(before + 1, last - before - 1),
                                               "--gpio-chip's BASE", 0, 100000));
    chip.ngpio =
        static_cast<int>(option_number(value.substr(last + 1), "--gpio-chip's NGPIO", 1, 65535));
    return chip;
}

} // namespace

BoardLayout parse_layout(const Arguments& args)
{
    // Turns the options into a layout without touching a board, so that a bad combination is
    // refused before lay_out() changes anything. With neither chips, a button line nor an
    // unexported button asked for, the layout keeps its default interface setting.
    BoardLayout layout;
    const std::string button = args.option("--button", "released");
    const std::string base = args.option("--gpio-base", "");
    std::vector<GpioChip>& chips = layout.chips;
    for (const std::string& value : args.all("--gpio-chip"))
        chips.push_back(chip_option(value));
    // Either option asks for the emulated GPIO interface, whatever state the button is in.
    const bool laid_out = !chips.empty() || args.has("--button-line");
    if (!chips.empty() && !base.empty())
        throw Usage("--gpio-base and --gpio-chip do not go together: --gpio-chip LABEL:BASE:NGPIO "
                    "gives each chip its base");
    if (!base.empty() && button != "unexported")
        throw scenario::Invalid("--gpio-base goes with --button unexported");
    if (base == "none") {
        // Chips given together with a base were refused above, so here this can only mean
        // --button-line.
        if (laid_out)
            throw Usage("--gpio-base none leaves no chip for --button-line");
        layout.gpio_class = false;
    } else if (laid_out || button == "unexported") {
        // With no chip listed, one default chip is used, and --gpio-base moves it.
        if (chips.empty()) {
            chips.emplace_back();
            if (!base.empty())
                chips.back().base = static_cast<int>(option_number(base, "--gpio-base", 0, 100000));
        }
        // Checks each pair once. A chip covers base up to, but not including, base + ngpio: with
        // 32 lines at base 0, a second chip at base 32 fits, while one at base 31 overlaps.
        for (std::size_t i = 0; i < chips.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (chips[i].base < chips[j].base + chips[j].ngpio &&
                    chips[j].base < chips[i].base + chips[i].ngpio)
                    throw Usage("--gpio-chip: the lines of " + chips[i].label + " and " +
                                chips[j].label + " overlap, as the kernel refuses");
        const int offset =
            args.has("--button-line")
                ? static_cast<int>(option_number(args.option("--button-line", ""), "--button-line",
                                                 0, chips.front().ngpio - 1))
                : button_offset;
        if (offset >= chips.front().ngpio)
            throw Usage("--button-line: the first chip, " + chips.front().label + ", has " +
                        std::to_string(chips.front().ngpio) + " lines, so no line " +
                        std::to_string(offset) + ": give one");
        layout.interface = true;
        layout.line_offset = offset;
    }
    if (args.has("--converter-name")) {
        const std::string name = args.option("--converter-name", "");
        layout.converter_name = checked_name(name, "--converter-name", name);
    }
    for (const std::string& value : args.all("--iio-device")) {
        // Split at the first colon, unlike --gpio-chip: "temp:5" is the name "temp" with count 5,
        // and "temp" alone has count 0. A second colon lands in the count and is refused there.
        const std::size_t colon = value.find(':');
        const std::string name = checked_name(value.substr(0, colon), "--iio-device", value);
        const long long count = colon == std::string::npos
                                    ? 0
                                    : option_number(value.substr(colon + 1), "--iio-device's COUNT",
                                                    0, 1000000000000000000LL);
        layout.iio_devices.push_back({name, count});
    }
    return layout;
}

void lay_out(VirtualBoard& board, const BoardLayout& layout, Wiring wiring)
{
    // Expects a board whose line is not exported and whose GPIO interface is not emulated yet:
    // remove_gpio_class() and emulate_gpio_interface() throw otherwise. Any export of the line
    // therefore belongs after this call.
    board.set_wiring(wiring);
    if (!layout.gpio_class)
        board.remove_gpio_class();
    else if (layout.interface)
        board.emulate_gpio_interface(layout.chips, layout.line_offset);
    if (layout.converter_name)
        board.set_converter_name(*layout.converter_name);
    // The devices take the lowest free numbers in the order they were given. The newline is added
    // here because add_iio_device() shows the text exactly as it gets it.
    for (const BoardLayout::IioDevice& device : layout.iio_devices)
        board.add_iio_device(device.name, std::to_string(device.count) + "\n");
}

std::string tool_dir()
{
    char path[4096];
    // readlink() does not end the text with a null byte, so the string below is built from the
    // returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string exe(path, static_cast<std::size_t>(n));
    // Cuts the program's own name off: "/opt/x/tool" gives "/opt/x", without a slash at the end.
    return exe.substr(0, exe.rfind('/'));
}

} // namespace vboard::cli
