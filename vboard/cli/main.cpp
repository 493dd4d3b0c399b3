// vboard: runs programs on an emulated board, and records a real board's
// inputs for replay on it.
#include "commands.hpp"
#include "common/stop_signals.hpp"
#include "on_board.hpp"
#include "sandbox.hpp"
#include "scenario/trace.hpp"

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace
{

const char* const commands_usage =
    "usage: vboard COMMAND [ARG...]\n"
    "\n"
    "Runs the monitors, or any program, on a virtual board: an emulated sysfs\n"
    "with the board's converter attribute and GPIO line 30, in private\n"
    "namespaces that nothing else on the machine sees.\n"
    "\n"
    "  demo         both monitors on a board that sweeps and presses by itself\n"
    "  interactive  both monitors on a board driven from the keyboard\n"
    "  run          a command on a board whose inputs follow a signal and pattern\n"
    "  replay       a command on a board that replays a recorded trace\n"
    "  shell        a shell on a board; 'vboard set' inside moves its inputs\n"
    "  set          (in a command on a board) sets the count or the button\n"
    "  record       on a real board: its inputs, as a trace for replay\n"
    "\n"
    "'vboard help COMMAND' or 'vboard COMMAND --help' says more; 'vboard\n"
    "--version' gives the version. Everything started on a board ends with\n"
    "vboard, however vboard ends.\n";

// The usage, with the words the board's inputs are written in, from the
// tables that read and write them.
std::string usage_text()
{
    using namespace vboard;
    return std::string(commands_usage) + "\nA trace's events: " + scenario::trace_word_list() +
           ".\nLevels: " + scenario::level_words[1] + " pressed, " + scenario::level_words[0] +
           " released. Wiring: " + cli::wiring_word(Wiring::active_high) + " or " +
           cli::wiring_word(Wiring::active_low) + ".\n";
}
const std::string usage_string = usage_text();
const char* const usage = usage_string.c_str();

struct Command {
    const char* name;
    const char* const* usage;
    std::vector<std::string> options;
    bool wants_command;
    bool on_board;
    int (*action)(const vboard::cli::Arguments&);
    // The options that may be given more than once: a board's layout's,
    // which the tool parses before it makes the board.
    std::vector<std::string> repeatable = {};
    bool lays_out() const { return !repeatable.empty(); }
};

// A subcommand's own options, and those that lay out its board.
std::vector<std::string> with_layout(std::vector<std::string> own)
{
    // Appends to the by-value copy: run's four options and the three layout names make seven. The
    // repeatable layout options are not among them and go in the row's last field.
    own.insert(own.end(), std::begin(vboard::cli::board_layout_options),
               std::end(vboard::cli::board_layout_options));
    return own;
}

// Has to stay above the table: objects in one source file are initialised from top to bottom, and
// the rows copy this vector.
const std::vector<std::string> layout_repeatable(std::begin(vboard::cli::board_repeatable_options),
                                                 std::end(vboard::cli::board_repeatable_options));

const Command commands[] = {
    {"demo", &vboard::cli::demo_usage, {"--for"}, false, true, vboard::cli::demo},
    {"interactive", &vboard::cli::interactive_usage, {}, false, true, vboard::cli::interactive},
    {"run", &vboard::cli::run_usage,
     with_layout({"--adc", "--button", "--log", "--wiring", "--wait-for"}), true, true,
     vboard::cli::run, layout_repeatable},
    {"replay", &vboard::cli::replay_usage,
     with_layout({"--speed", "--log", "--wiring", "--wait-for"}), true, true, vboard::cli::replay,
     layout_repeatable},
    {"shell", &vboard::cli::shell_usage, with_layout({"--adc", "--button", "--wiring"}), false,
     true, vboard::cli::shell, layout_repeatable},
    {"set", &vboard::cli::set_usage, {}, false, false, vboard::cli::set},
    {"record", &vboard::cli::record_usage, {"--for", "-o"}, false, false, vboard::cli::record},
};

// "vboard: what", or "vboard COMMAND: what", then the usage.
int bad_usage(const std::string& what, const char* text, const char* command = nullptr)
{
    std::cerr << "vboard" << (command != nullptr ? std::string(" ") + command : "") << ": " << what
              << "\n"
              << text;
    // Returned so that callers can pass it straight on as the exit status.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return bad_usage("no command given", usage);
    if (args[0] == "--version") {
        std::cout << "vboard " << VBOARD_VERSION << "\n";
        return 0;
    }
    const auto find = [](const std::string& name) -> const Command* {
        for (const Command& c : commands)
            if (name == c.name)
                return &c;
        return nullptr;
    };
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        if (args.size() == 1) {
            std::cout << usage;
            return 0;
        }
        const Command* about = find(args[1]);
        if (args.size() > 2 || about == nullptr)
            return bad_usage("help takes one command name: demo, interactive, run, replay, shell, "
                             "set or record",
                             usage);
        std::cout << *about->usage;
        return 0;
    }
    const Command* command = find(args[0]);
    if (command == nullptr)
        return bad_usage("unknown command " + args[0], usage);

    vboard::cli::Arguments parsed;
    try {
        parsed = vboard::cli::parse_arguments({args.begin() + 1, args.end()}, command->options,
                                              command->wants_command, command->repeatable);
    } catch (const vboard::cli::Usage& e) {
        return bad_usage(e.what(), *command->usage, command->name);
    }
    if (parsed.help) {
        std::cout << *command->usage;
        return 0;
    }
    try {
        if (command->lays_out())
            parsed.layout = vboard::cli::parse_layout(parsed);
    } catch (const vboard::cli::Usage& e) {
        return bad_usage(e.what(), *command->usage, command->name);
    } catch (const vboard::scenario::Invalid& e) {
        std::cerr << "vboard " << command->name << ": " << e.what() << "\n";
        return 2;
    }

    if (command->on_board) {
        // Blocked across the sandbox's fork, as the init of a PID namespace
        // drops a signal it has no handler for but keeps a blocked one
        // pending: a stop signal that comes while the sandbox is made waits
        // for the handlers below (or, on the outside, the relay).
        sigset_t stops;
        sigemptyset(&stops);
        for (int signal : vboard::stop_signals)
            sigaddset(&stops, signal);
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        const std::string why = vboard::enter_sandbox();
        if (!why.empty()) {
            std::cerr << "vboard: cannot set up the virtual board: " << why
                      << "\nvboard: run it as root, or let users create namespaces "
                         "(sysctl kernel.unprivileged_userns_clone=1, and on Ubuntu "
                         "kernel.apparmor_restrict_unprivileged_userns=0)\n";
            return 1;
        }
        // From here on this process is the init of the board's PID namespace.
        vboard::catch_stop_signals();
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    }
    try {
        return command->action(parsed);
    } catch (const vboard::cli::Usage& e) {
        return bad_usage(e.what(), *command->usage, command->name);
    } catch (const vboard::scenario::BadTrace& e) {
        std::cerr << "vboard " << command->name << ": " << e.what() << "\n";
        return 1;
    } catch (const vboard::scenario::Invalid& e) {
        std::cerr << "vboard " << command->name << ": " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "vboard " << command->name << ": " << e.what() << "\n";
        return 1;
    }
}
