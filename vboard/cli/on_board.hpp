#pragma once

#include "player.hpp"

#include <string>
#include <vector>

namespace vboard::cli
{

// Runs the command on the board while the player plays, until the command
// ends; returns its exit status (128 + the signal that ended it). Signals
// that ask the tool to end are passed on; Ctrl-C reaches the command by
// itself, as one of the terminal's foreground group. `environment` holds
// NAME=VALUE settings added to the command's.
int run_on_board(VirtualBoard& board, Player& player, const std::vector<std::string>& command,
                 const std::vector<std::string>& environment = {});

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
