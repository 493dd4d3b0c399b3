#pragma once

#include <string>
#include <vector>

namespace vboard::cli
{

// The programs the tool runs on the board.
struct Monitors {
    std::string voltprobe;
    std::string presswatch;
};

// The monitors built beside this tool, or else those on PATH.
Monitors built_monitors();

// Each returns the tool's exit status.
int demo(const Monitors& monitors);
int run(const std::vector<std::string>& command, const std::string& adc, const std::string& gpio);

} // namespace vboard::cli
