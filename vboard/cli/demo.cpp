// vboard demo: both monitors on a fresh board, the converter swept across
// its range and the button pressed now and then.
#include "commands.hpp"
#include "program.hpp"
#include "stop_signal.hpp"
#include "virtual_board.hpp"

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace vboard::cli
{
namespace
{

using namespace std::chrono_literals;

// A status for a tool that ended because its reader went away, as a shell
// reports a process that SIGPIPE ended.
constexpr int reader_gone = 128 + 13;

bool show(const char* from, const std::string& line, const std::string& why)
{
    std::cout << from << " | " << line << "\t(" << why << ")" << std::endl;
    return static_cast<bool>(std::cout);
}

std::string exe_dir()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string exe(path, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

} // namespace

Monitors built_monitors()
{
    const std::string build = exe_dir() + "/..";
    Monitors found{build + "/voltprobe/voltprobe", build + "/presswatch/presswatch"};
    if (access(found.voltprobe.c_str(), X_OK) != 0)
        found.voltprobe = "voltprobe";
    if (access(found.presswatch.c_str(), X_OK) != 0)
        found.presswatch = "presswatch";
    return found;
}

int demo(const Monitors& monitors)
{
    VirtualBoard board;
    const unsigned counts[] = {0, 512, 1000, 1234, 2048, 2265, 3000, 3500, 4095, 4096};
    board.set_adc(std::to_string(counts[0]) + "\n");
    board.export_gpio("0");

    Program volts({monitors.voltprobe});
    Program button({monitors.presswatch});

    // Each count is set while voltprobe pauses, so its next pass reads it.
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        board.set_adc(std::to_string(counts[i]) + "\n");
        const auto line = volts.read_line(2s);
        if (stop_signal() != 0)
            return 128 + stop_signal();
        if (!line) {
            std::cerr << "vboard: " << monitors.voltprobe << " printed nothing for 2 s\n"
                      << volts.read_stderr();
            return 1;
        }
        if (!button.running()) {
            std::cerr << "vboard: " << monitors.presswatch << " ended\n" << button.read_stderr();
            return 1;
        }
        if (!show("voltprobe ", *line, "count " + std::to_string(counts[i]) + " on the converter"))
            return reader_gone;
        // voltprobe now pauses for 500 ms: time for a press and a release.
        if (i % 3 == 1) {
            board.set_gpio("1");
            std::this_thread::sleep_for(50ms);
            board.set_gpio("0");
            for (const std::string& pressed : button.read_lines_for(100ms))
                if (!show("presswatch", pressed, "button pressed and released"))
                    return reader_gone;
        }
    }
    return 0;
}

} // namespace vboard::cli
