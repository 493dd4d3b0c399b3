// What the subcommands share on a board: the layout options, the inputs,
// the monitors, and running a command on it.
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

struct Arguments;

// The options that lay out a board, taken by run, replay and shell.
inline constexpr const char* board_layout_options[] = {"--button-line", "--converter-name",
                                                       "--gpio-base"};
inline constexpr const char* board_repeatable_options[] = {"--gpio-chip", "--iio-device"};

// Sets the board up as the options say: the wiring (--wiring); with the
// button "unexported", the sysfs GPIO interface (export, unexport,
// direction, edge) with one chip based at --gpio-base ("none": no
// /sys/class/gpio at all), so that a set-up can export the line; with
// --gpio-chip LABEL:BASE:NGPIO (repeatable) or --button-line OFFSET, the
// interface with those chips, the button on line OFFSET (default 30) of the
// first, whatever the pattern; the IIO devices --iio-device NAME[:COUNT]
// names (repeatable), probed in order before the converter, and the
// converter's --converter-name. Throws Usage naming a value it refuses.
void prepare_board(VirtualBoard& board, const Arguments& args, Wiring wiring = Wiring::active_high);

} // namespace vboard::cli
