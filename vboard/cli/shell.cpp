// vboard shell: a shell on the board; vboard set: moves the board's inputs
// from inside it.
#include "commands.hpp"
#include "on_board.hpp"
#include "sandbox.hpp"
#include "scenario/syntax.hpp"
#include "virtual_board.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>

namespace vboard::cli
{

// Two commands that work from opposite sides of a board. The shell command makes a board in its
// own process, starts a player for its inputs and hands the user's shell to run_on_board, whose
// result becomes the exit status. The set command runs as a separate process on a board that
// already exists: it checks its words first, joins the sandbox named by an environment variable,
// and only then moves an input.
const char* const shell_usage =
    "usage: vboard shell [--adc SIGNAL] [--button PATTERN] [--gpio-base N]\n"
    "                    [--wiring active-high|active-low] [LAYOUT...]\n"
    "\n"
    "Starts $SHELL (else /bin/sh) on a virtual board, its inputs as vboard run\n"
    "sets them (default: count 2048, button released, wired active-high).\n"
    "Inside, vboard set moves them; exit leaves the board and ends everything\n"
    "started on it. LAYOUT: --gpio-chip, --button-line, --iio-device,\n"
    "--converter-name, as vboard run takes them.\n"
    "\n"
    "Exit status: the shell's, 1 when the board could not be made, 2 on bad usage.\n";

const char* const set_usage =
    "usage: vboard set adc TEXT|absent\n"
    "       vboard set edge 0|1\n"
    "       vboard set level 0|1\n"
    "       vboard set press [HOLD]\n"
    "\n"
    "From a command on a virtual board (in vboard shell, run or replay): 'adc'\n"
    "makes the converter attribute read TEXT (a count, say) or removes it;\n"
    "'edge' (old name: 'button') raises an edge after which the button is at\n"
    "the level (1 pressed, 0 released; the board's wiring puts it on the\n"
    "line), going away and back when it is there already; 'level' puts the\n"
    "button at the level, with no edge of its own: an edge only where that\n"
    "changes it; 'press' raises one at 1 and one at 0 HOLD later (default\n"
    "100ms). The board applies each whole, as it applies its own pattern's\n"
    "edges, and refuses a TEXT longer than the 4095 bytes sysfs shows, and a\n"
    "button whose line nobody exported on a board with the export file. Only\n"
    "root may: the board's control file is root's alone, as its modes say.\n"
    "\n"
    "Exit status: 0 done, 1 not on a virtual board, 2 on bad usage.\n";

int shell(const Arguments& args)
{
    if (!args.plain.empty())
        throw Usage("shell takes no arguments");
    // Declared before the player that is built on it, so the board is destroyed after the player.
    VirtualBoard board;
    prepare_board(board, args);
    Player player(board, inputs(args.option("--adc", "2048"), args.option("--button", "released")));
    // A SHELL that is set but empty counts as unset, and /bin/sh is taken.
    const char* user_shell = std::getenv("SHELL");
    const std::string program =
        user_shell != nullptr && *user_shell != '\0' ? user_shell : "/bin/sh";
    std::cerr << "vboard: a shell on the virtual board; 'vboard set adc 1234', 'vboard set "
                 "edge 1', 'vboard set press' move its inputs; exit to leave\n";
    return run_on_board(player, {program});
}

int set(const Arguments& args)
{
    if (args.plain.empty())
        throw Usage("set needs adc, edge, level or press");
    // `button` is the old name of `edge`, still taken from scripts that use it.
    if (args.plain[0] == "button")
        std::cerr << "vboard set: 'button' is the old name of 'edge', read as it\n";
    // Later checks compare the current name, while the messages on counts and levels quote the
    // word as it was typed.
    const std::string what = args.plain[0] == "button" ? "edge" : args.plain[0];
    // The count includes the command word: press may have 1 or 2 words, the others exactly 2.
    // Everything but press can therefore read plain[1] below. An unknown word alone is refused
    // here, and with a value by the next check.
    if ((what == "press" && args.plain.size() > 2) || (what != "press" && args.plain.size() != 2))
        throw Usage("set " + args.plain[0] + " takes one value");
    if (what != "adc" && what != "edge" && what != "level" && what != "press")
        throw Usage("set adc, set edge, set level or set press, not set " + what);
    if ((what == "edge" || what == "level") && !scenario::parse_level(args.plain[1]))
        throw Usage("set " + args.plain[0] + " takes the level 0 or 1");
    const auto hold = scenario::parse_duration(
        what == "press" && args.plain.size() > 1 ? args.plain[1] : "100ms");

    // This must come before the calls below, which act on the board joined. When it fails, no
    // input has been touched.
    if (!join_sandbox(std::getenv(board_variable))) {
        std::cerr << "vboard set: not on a virtual board: run it in a command that 'vboard shell', "
                     "'vboard run' or 'vboard replay' started\n";
        return 1;
    }
    // The word absent is reserved, so it never becomes the attribute's text. Other text gets a
    // newline: 1234 is passed on as five bytes.
    if (what == "adc" && args.plain[1] == "absent")
        set_adc_absent_on_board();
    else if (what == "adc")
        set_adc_on_board(args.plain[1] + "\n");
    else if (what == "edge")
        edge_on_board(args.plain[1]);
    else if (what == "level")
        level_on_board(args.plain[1]);
    else {
        // This process times the release itself, so the command returns only after the hold, 100ms
        // for a plain press.
        edge_on_board("1");
        std::this_thread::sleep_for(hold);
        edge_on_board("0");
    }
    return 0;
}

} // namespace vboard::cli
