// vboard demo: both monitors on a fresh board, the converter swept end to
// end and back like a potentiometer, the button pressed every few seconds.
#include "commands.hpp"
#include "scenario/pattern.hpp"
#include "scenario/signal.hpp"
#include "scenario/syntax.hpp"
#include "session.hpp"

#include <iostream>

namespace vboard::cli
{

// Turns the arguments into two monitor programs and a running time, pairs them with two fixed
// input sources, and leaves the rest to a Session, whose result becomes the exit status.
const char* const demo_usage =
    "usage: vboard demo [--for DURATION] [VOLTPROBE [PRESSWATCH]]\n"
    "\n"
    "Runs both monitors on a fresh virtual board for 15 seconds (or DURATION),\n"
    "or until Ctrl-C. The converter sweeps from 0 to 4095 and back, and the\n"
    "button is pressed every 3 seconds. Each line shows the seconds since the\n"
    "start, where it came from, and what was printed. --for, Ctrl-C and SIGTERM\n"
    "end it within a second, whatever the monitors print: a line longer than\n"
    "1024 bytes is shown cut, and lines that standard output cannot take in\n"
    "time are counted and said to be lost.\n"
    "\n"
    "The monitors built beside vboard are used, else those on PATH, unless\n"
    "named. Exit status: 0 at the end, 130 after Ctrl-C, 1 when a monitor\n"
    "ended or the board could not be made, 2 on bad usage.\n";

int demo(const Arguments& args)
{
    // Throws Usage for more than two names; a single name replaces voltprobe only.
    const Monitors monitors = monitors_for(args.plain, "demo");
    // The default equals the sweep's period below, so an unmodified run spans one period; change
    // them together.
    const auto length = scenario::parse_duration(args.option("--for", "15s"));

    std::vector<std::unique_ptr<scenario::Source>> scenario;
    scenario.push_back(scenario::parse_signal("sweep:period=15s,step=100ms"));
    scenario.push_back(scenario::parse_pattern("periodic:every=3s,hold=200ms"));
    Session session(monitors, std::move(scenario));
    // The deadline is counted from here, after the Session is constructed, so time spent
    // constructing it does not shorten the demo.
    return session.run(Session::Clock::now() + length);
}

} // namespace vboard::cli
