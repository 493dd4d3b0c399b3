// vboard: runs the monitors on an emulated board, for a demo or by hand.
#include "commands.hpp"
#include "sandbox.hpp"
#include "stop_signal.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace
{

const char* const usage =
    "usage: vboard demo [VOLTPROBE [PRESSWATCH]]\n"
    "       vboard run [--adc TEXT] [--gpio LEVEL] -- COMMAND [ARG...]\n"
    "\n"
    "demo  runs both monitors, sweeps the converter across its range and\n"
    "      presses the button now and then, relaying what the monitors print.\n"
    "      The monitors built beside vboard are used unless named.\n"
    "run   sets the converter attribute to TEXT and exports GPIO line 30 at\n"
    "      LEVEL, then runs COMMAND on the board until it ends. Inside,\n"
    "      'hostname 1' and 'hostname 0' move the button (an edge each), and\n"
    "      the converter attribute can be written as an ordinary file.\n"
    "\n"
    "Everything started on the board ends with vboard, however vboard ends.\n";

int bad_usage(const std::string& what)
{
    std::cerr << "vboard: " << what << "\n" << usage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return bad_usage("no command given");
    if (args[0] == "-h" || args[0] == "--help") {
        std::cout << usage;
        return 0;
    }

    vboard::cli::Monitors monitors = vboard::cli::built_monitors();
    std::vector<std::string> command;
    std::string adc;
    std::string gpio;
    if (args[0] == "demo") {
        if (args.size() > 3)
            return bad_usage("demo takes at most two programs");
        if (args.size() > 1)
            monitors.voltprobe = args[1];
        if (args.size() > 2)
            monitors.presswatch = args[2];
    } else if (args[0] == "run") {
        std::size_t i = 1;
        for (; i < args.size() && args[i] != "--"; i += 2) {
            if (i + 1 >= args.size())
                return bad_usage(args[i] + " needs a value");
            if (args[i] == "--adc")
                adc = args[i + 1];
            else if (args[i] == "--gpio")
                gpio = args[i + 1];
            else
                return bad_usage("unknown option " + args[i]);
        }
        if (i + 1 >= args.size())
            return bad_usage("run needs -- and a command");
        command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    } else {
        return bad_usage("unknown command " + args[0]);
    }

    const std::string why = vboard::enter_sandbox();
    if (!why.empty()) {
        std::cerr << "vboard: cannot set up the virtual board: " << why
                  << "\nvboard: run it as root, or let users create namespaces "
                     "(sysctl kernel.unprivileged_userns_clone=1, and on Ubuntu "
                     "kernel.apparmor_restrict_unprivileged_userns=0)\n";
        return 1;
    }
    // From here on this process is the init of the board's PID namespace.
    vboard::cli::catch_stop_signals();
    try {
        return args[0] == "demo" ? vboard::cli::demo(monitors)
                                 : vboard::cli::run(command, adc, gpio);
    } catch (const std::exception& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 1;
    }
}
