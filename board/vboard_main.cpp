// vboard: runs the monitors on an emulated board, for a demo or by hand.
#include "program.hpp"
#include "sandbox.hpp"
#include "virtual_board.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const char* const usage =
    "usage: vboard demo VOLTPROBE [PRESSWATCH]\n"
    "       vboard run [--adc TEXT] [--gpio LEVEL] -- PROGRAM [ARG...]\n"
    "\n"
    "demo  sweeps the converter across its range and, given PRESSWATCH, presses\n"
    "      the button now and then, relaying what the programs print.\n"
    "run   sets the converter attribute to TEXT and exports GPIO line 30 at\n"
    "      LEVEL, then runs PROGRAM on the board until it ends. Inside,\n"
    "      'hostname 1' and 'hostname 0' move the button (an edge each), and\n"
    "      the converter attribute can be written as an ordinary file.\n";

// Steps through the counts in time with voltprobe: set a count, wait for its line, and use the
// pause that follows for the button. An empty presswatch leaves the button out.
int demo(const std::string& voltprobe, const std::string& presswatch)
{
    using namespace std::chrono_literals;
    vboard::VirtualBoard board;
    const unsigned counts[] = {0, 512, 1000, 1234, 2048, 2265, 3000, 3500, 4095, 4096};
    // The converter needs a count before voltprobe starts, or its first pass could find none.
    board.set_adc(std::to_string(counts[0]) + "\n");
    if (!presswatch.empty())
        board.export_gpio("0");

    vboard::Program volts({voltprobe});
    // Optional, since the second program may not be wanted. Both programs are declared after the
    // board, so they are destroyed before it.
    std::optional<vboard::Program> button;
    if (!presswatch.empty())
        button.emplace(std::vector<std::string>{presswatch});

    // Each count is set while voltprobe pauses, so its next pass reads it.
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        board.set_adc(std::to_string(counts[i]) + "\n");
        const auto line = volts.read_line(2s);
        if (!line) {
            std::cerr << "vboard: voltprobe printed nothing for 2 s\n";
            return 1;
        }
        std::cout << "voltprobe  | " << *line << "\t(count " << counts[i] << " on the converter)"
                  << std::endl;
        // voltprobe now pauses for 500 ms: time for a press and a release.
        if (button && i % 3 == 1) {
            board.set_gpio("1");
            std::this_thread::sleep_for(50ms);
            board.set_gpio("0");
            for (const std::string& pressed : button->read_lines_for(100ms))
                std::cout << "presswatch | " << pressed << "\t(button pressed and released)"
                          << std::endl;
        }
    }
    return 0;
}

int run(const std::vector<std::string>& command, const std::string& adc, const std::string& gpio)
{
    vboard::VirtualBoard board;
    if (!adc.empty())
        board.set_adc(adc + "\n");
    if (!gpio.empty())
        board.export_gpio(gpio);

    // The board is set up before the fork, so the child inherits the mounts and sees it. SIGINT is
    // ignored only after the fork, because an ignored signal stays ignored across exec and the
    // program would then not react to Ctrl-C.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // execvp finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::perror(argv[0]);
        // _exit skips destructors and exit handlers, so a failed exec does not make the child take
        // down its copy of the board. 127 is the shell's status for a command not found.
        _exit(127);
    }
    // Ctrl-C is meant for the program; the board stays up until it ends.
    std::signal(SIGINT, SIG_IGN);
    int status = 0;
    // A signal can interrupt the wait; going on would take the board down under a running program.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: a program killed by signal 9 gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::cout << usage;
        return args.empty() ? 2 : 0;
    }

    const std::string why = vboard::enter_sandbox();
    if (!why.empty()) {
        std::cerr << "vboard: cannot set up the virtual board: " << why << "\n";
        return 1;
    }

    try {
        if (args[0] == "demo" && (args.size() == 2 || args.size() == 3))
            return demo(args[1], args.size() == 3 ? args[2] : "");
        if (args[0] == "run") {
            std::string adc;
            std::string gpio;
            std::size_t i = 1;
            // Options come in pairs, and the bound on i + 1 makes sure that a value follows. An
            // unknown option stops the loop short of "--", so the check below fails and the usage
            // is printed.
            for (; i + 1 < args.size() && args[i] != "--"; i += 2) {
                if (args[i] == "--adc")
                    adc = args[i + 1];
                else if (args[i] == "--gpio")
                    gpio = args[i + 1];
                else
                    break;
            }
            // At least one word must follow "--". For run --adc 1234 -- prog x, i stops at 3 and
            // the command is prog x.
            if (i < args.size() && args[i] == "--" && i + 1 < args.size())
                return run({args.begin() + static_cast<long>(i) + 1, args.end()}, adc, gpio);
        }
    } catch (const std::exception& e) {
        std::cerr << "vboard: " << e.what() << "\n";
        return 1;
    }
    std::cerr << usage;
    return 2;
}
