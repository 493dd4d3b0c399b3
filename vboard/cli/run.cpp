// vboard run and vboard replay: a command on a board whose inputs follow a
// scenario or a recorded trace.
#include "commands.hpp"
#include "on_board.hpp"
#include "scenario/syntax.hpp"
#include "scenario/trace.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace vboard::cli
{

const char* const run_usage =
    "usage: vboard run [--adc SIGNAL] [--button PATTERN] [--gpio-base N] [--log FILE]\n"
    "                  [--wiring active-high|active-low] [LAYOUT...] -- COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND on a virtual board whose converter follows SIGNAL (default\n"
    "2048) and whose button follows PATTERN (default released), until COMMAND\n"
    "ends.\n"
    "\n"
    "SIGNAL:  COUNT | absent | sweep[:period=8s,min=0,max=4095,step=50ms]\n"
    "         | sine[:period=4s,min=0,max=4095,step=50ms]\n"
    "         | walk[:start=2048,step=16,noise=4,every=100ms,seed=1,min=0,max=4095]\n"
    "         | trace:FILE\n"
    "PATTERN: released | held | unexported | periodic[:every=2s,hold=100ms]\n"
    "         | bounce[:every=2s,edges=5,within=5ms,hold=100ms] | schedule:FILE\n"
    "Durations: 250ms, 4s, 1.5s, 2min. FILE is a vboard trace (see vboard record).\n"
    "--log FILE writes what the board did, as a trace.\n"
    "--wiring says how the button is wired: active-high (the default), pressed\n"
    "drives line 30 high; active-low, pressed pulls it low (a pull-up holds it\n"
    "high at rest), so that with active_low 0 the line reads 1 while nobody\n"
    "presses. PATTERN says what the button does, whatever the wiring.\n"
    "With --button unexported the board also has the sysfs GPIO interface's\n"
    "export and unexport files, and gpio30/ has direction, edge and active_low,\n"
    "for a set-up to export line 30 and make it ready;\n"
    "--gpio-base N bases its one chip at N (its line 30 is then N + 30), 'none'\n"
    "leaves the interface out.\n"
    "\n"
    "LAYOUT, for a board laid out as another kernel's (run, replay and shell):\n"
    "  --gpio-chip LABEL:BASE:NGPIO  a GPIO chip, gpiochipBASE (repeatable);\n"
    "                                the first holds the button\n"
    "  --button-line OFFSET          the button's line on the first chip (30):\n"
    "                                /sys/class/gpio/gpioN, N = BASE + OFFSET\n"
    "  --iio-device NAME[:COUNT]     an IIO device named NAME whose\n"
    "                                in_voltage0_raw reads COUNT (0); repeatable,\n"
    "                                probed in order before the converter\n"
    "  --converter-name NAME         the converter's IIO name (vboard-adc)\n"
    "Numbers are decimal digits alone. With --gpio-chip or --button-line the\n"
    "board has the sysfs GPIO interface whatever PATTERN; the line and the IIO\n"
    "devices are symbolic links into /sys/bus/.vboard/devices, as the kernel's\n"
    "are into /sys/devices.\n"
    "\n"
    "Exit status: COMMAND's (128 + the signal that ended it), 127 when it cannot\n"
    "be run, 1 when the board could not be made, 2 on bad usage.\n";

const char* const replay_usage =
    "usage: vboard replay [--speed FACTOR] [--log FILE] [LAYOUT...] TRACE -- COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND on a virtual board that replays the recorded TRACE (see vboard\n"
    "record): the converter's texts, the line's edges, at the times recorded,\n"
    "or FACTOR times faster. COMMAND runs on after the trace ends, until it ends.\n"
    "--log FILE writes the events played, each at its time in TRACE.\n"
    "LAYOUT: --gpio-chip, --button-line, --iio-device, --converter-name, as\n"
    "vboard run takes them.\n"
    "\n"
    "Exit status: as vboard run's.\n";

namespace
{

// Every event the board plays, written to the file as a trace; the file is
// closed when the player lets go of its callback. A file that cannot be
// opened or written is reported before the command starts.
void log_to(Player& player, const std::string& path)
{
    if (path.empty())
        return;
    std::FILE* opened = std::fopen(path.c_str(), "we");
    if (opened == nullptr)
        throw std::runtime_error("--log: cannot open " + path + ": " + std::strerror(errno));
    const std::shared_ptr<std::FILE> file(opened, std::fclose);
    if (std::fprintf(file.get(), "%s\n", scenario::trace_header) < 0 ||
        std::fflush(file.get()) != 0)
        throw std::runtime_error("--log: cannot write " + path + ": " + std::strerror(errno));
    player.on_played = [file, path](const scenario::Event& event) {
        if (std::fputs(scenario::trace_line(event).c_str(), file.get()) < 0 ||
            std::fflush(file.get()) != 0)
            throw std::runtime_error("--log: cannot write " + path + ": " + std::strerror(errno));
    };
}

int play_and_run(std::vector<std::unique_ptr<scenario::Source>> sources, double speed,
                 const Arguments& args)
{
    VirtualBoard board;
    prepare_board(board, args);
    Player player(board, std::move(sources), speed);
    log_to(player, args.option("--log", ""));
    const int status = run_on_board(player, args.command);
    // The board stops playing at an error of its own (a log that filled
    // up, say); the command ran on, and its status alone would hide that.
    if (const std::string error = player.error(); !error.empty()) {
        std::cerr << "vboard: the board stopped playing: " << error << "\n";
        return status == 0 ? 1 : status;
    }
    return status;
}

} // namespace

int run(const Arguments& args)
{
    if (!args.plain.empty())
        throw Usage("unexpected argument " + args.plain[0] + " (the command goes after --)");
    return play_and_run(inputs(args.option("--adc", "2048"), args.option("--button", "released")),
                        1.0, args);
}

int replay(const Arguments& args)
{
    if (args.plain.size() != 1)
        throw Usage("replay takes one trace file");
    const std::string factor = args.option("--speed", "1");
    char* end = nullptr;
    errno = 0;
    const double speed = std::strtod(factor.c_str(), &end);
    // Any finite factor above 0 plays: a huge one plays the trace at once,
    // a tiny one holds every event past its first instant for good.
    if (end == factor.c_str() || *end != '\0' || !std::isfinite(speed) || !(speed > 0))
        throw Usage("--speed takes a finite factor above 0, such as 2 or 0.5, not '" + factor +
                    "'");
    // The converter and the line as two sources, so that the converter's
    // counts, paced on their own, never hold up an edge.
    std::vector<scenario::Event> events = scenario::read_trace_file(args.plain[0]);
    std::vector<std::unique_ptr<scenario::Source>> sources;
    sources.push_back(scenario::trace_source(events, scenario::is_adc));
    sources.push_back(scenario::trace_source(
        std::move(events), [](const scenario::Event& e) { return !scenario::is_adc(e); }));
    return play_and_run(std::move(sources), speed, args);
}

} // namespace vboard::cli
