// The tool's command line read into options and plain words.
#include "arguments.hpp"

#include <algorithm>
#include <unistd.h>

namespace vboard::cli
{

// Reads the arguments in one pass, in which options and plain words may mix in any order up to
// "--". Option names are compared with their dashes, so callers list them as "--wiring".
Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::vector<std::string>& options, bool wants_command,
                          const std::vector<std::string>& repeatable)
{
    Arguments parsed;
    // Declared outside the loop because it marks where the command begins. Without a "--" it ends
    // at args.size(), and the command stays empty.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on after a help option, so a wrong option later still throws; only the
            // checks on the command are skipped.
            parsed.help = true;
            continue;
        }
        // An empty argument and a lone "-" are plain words; anything longer that starts with a
        // dash, "-5" included, is taken as an option.
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.plain.push_back(arg);
            continue;
        }
        // Only the first equals sign splits, so "--name=a=b" gives the value "a=b", and "--name="
        // an empty one. Without a sign, substr up to npos yields the whole argument.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const bool many = std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
        if (!many && std::find(options.begin(), options.end(), name) == options.end())
            throw Usage("unknown option " + name);
        // Repeatable options are stored in `repeated`, so they do not trip this test.
        if (parsed.options.count(name) != 0)
            throw Usage(name + " given twice");
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else {
            if (i + 1 >= args.size())
                throw Usage(name + " needs a value");
            // The next argument is taken whatever it looks like: after an option that lacks its
            // value, even "--" becomes the value and no longer starts the command.
            value = args[++i];
        }
        if (many)
            parsed.repeated[name].push_back(value);
        else
            parsed.options[name] = value;
    }
    parsed.command.assign(args.begin() + static_cast<long>(i), args.end());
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
    // Compares against wiring_word, so the spelling lives in one place and both directions agree.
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
    const bool digits =
        !text.empty() && text.size() <= 19 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // With a range of 1 to 10, "" and "+5" are refused here and "12" by the range test below,
    // while "007" passes as 7.
    if (!digits)
        throw Usage(option + " takes a whole number from " + std::to_string(least) + " to " +
                    std::to_string(most) + ", not '" + text + "'");
    const long long value = std::stoll(text);
    if (value < least || value > most)
        throw Usage(option + " takes a whole number from " + std::to_string(least) + " to " +
                    std::to_string(most) + ", not " + text);
    return value;
}

std::string tool_dir()
{
    // The kernel's link to the running program does not depend on the working directory or on how
    // the tool was called.
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    // readlink writes no terminating zero, so the length it returned sets the end of the text.
    const std::string exe(path, static_cast<std::size_t>(n));
    // Cuts at the last slash: "/opt/x/tool" gives "/opt/x".
    return exe.substr(0, exe.rfind('/'));
}

} // namespace vboard::cli
