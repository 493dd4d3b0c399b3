#pragma once

#include "player.hpp"

#include <string>
#include <vector>

namespace vboard::cli
{

// Names the board's namespaces for the commands run on it, so that
// vboard set in them can join the board.
inline constexpr const char* board_variable = "VBOARD_SANDBOX";

// The programs the tool runs on the board.
struct Monitors {
    std::string voltprobe;
    std::string presswatch;
};

// The monitors built beside this tool, or else those on PATH, unless the
// subcommand's plain arguments name them (VOLTPROBE [PRESSWATCH]).
Monitors monitors_for(const std::vector<std::string>& named, const char* subcommand);

// The PATH of a command on the board: this tool's folder, the folders of the
// monitors built beside it, then the caller's PATH.
std::string command_path();

// Starts the player and runs the command on its board, until the command
// ends; returns its exit status (128 + the signal that ended it). A signal
// that asks the tool to end is passed on, and a second later everything on
// the board ends; Ctrl-C and Ctrl-\ from the terminal reach the command by
// themselves, as one of the terminal's foreground group, and it decides.
// The command finds vboard and the built monitors on its PATH, and may call
// vboard set.
int run_on_board(Player& player, const std::vector<std::string>& command);

// The converter signal and button pattern that --adc and --button name,
// "absent" and "unexported" leaving the attribute or the line out.
std::vector<std::unique_ptr<scenario::Source>> inputs(const std::string& adc,
                                                      const std::string& button);

// With the button "unexported", the board emulates the sysfs GPIO
// interface (export, unexport, direction, edge) with one chip based at
// `base` ("none": no /sys/class/gpio at all), so that a set-up can export
// the line; where that cannot be emulated it says so on standard error.
void prepare_gpio(VirtualBoard& board, const std::string& button, const std::string& base);

} // namespace vboard::cli
