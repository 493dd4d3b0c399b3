// vboard interactive: both monitors on a board driven from the keyboard.
#include "arguments.hpp"
#include "commands.hpp"
#include "scenario/pattern.hpp"
#include "scenario/signal.hpp"
#include "session.hpp"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace vboard::cli
{

const char* const interactive_usage =
    "usage: vboard interactive [VOLTPROBE [PRESSWATCH]]\n"
    "\n"
    "Runs both monitors on a virtual board driven from the keyboard, showing\n"
    "their output live:\n"
    "  space        press and release the button\n"
    "  h            hold the button down until the next key\n"
    "  up, down     move the converter's count by 256\n"
    "  right, left  move it by 16\n"
    "  q            quit (as does Ctrl-C)\n"
    "  Ctrl-Z       suspend, with the terminal as it was; fg goes on\n"
    "The converter starts at 2048 of 0..4095. q, Ctrl-C and SIGTERM end it\n"
    "within a second, whatever the monitors print.\n"
    "\n"
    "Exit status: 0 after q, 130 after Ctrl-C, 1 when a monitor ended or the\n"
    "board could not be made, 2 on bad usage.\n";

namespace
{

using namespace std::chrono_literals;

// Keys arrive one at a time, without echo, while the terminal is in this
// mode; the old mode comes back however the command returns, and while the
// job is suspended.
class KeysMode
{
public:
    KeysMode()
    {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        keys_ = saved_;
        keys_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys_.c_cc[VMIN] = 1;
        keys_.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &keys_) == 0;
    }
    ~KeysMode() { restore(); }
    KeysMode(const KeysMode&) = delete;
    KeysMode& operator=(const KeysMode&) = delete;

    // The terminal as it was, for the shell a suspended job hands it to.
    // The shell may have the terminal already: SIGTTOU is blocked, so that
    // the change is made from the background too rather than retried for
    // good (this process, the init of its namespace, never stops on it).
    void restore()
    {
        if (active_)
            set_from_anywhere(saved_);
    }
    // Keys again, back in the foreground; the shell may have changed the
    // modes meanwhile, and they are what the terminal comes back to.
    void take()
    {
        if (active_ && tcgetattr(STDIN_FILENO, &saved_) == 0)
            set_from_anywhere(keys_);
    }

private:
    static void set_from_anywhere(const termios& mode)
    {
        sigset_t ttou;
        sigset_t before;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &before);
        tcsetattr(STDIN_FILENO, TCSADRAIN, &mode);
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }

    termios saved_{};
    termios keys_{};
    bool active_ = false;
};

class Keyboard
{
public:
    explicit Keyboard(Session& session) : session_(session) {}

    // Handles one byte of input; false to quit.
    bool key(char byte)
    {
        // Arrow keys come as ESC [ A..D.
        if (escape_ == 1) {
            // Any byte but '[' is swallowed here, so ESC followed by q does not quit.
            escape_ = byte == '[' ? 2 : 0;
            return true;
        }
        if (escape_ == 2) {
            escape_ = 0;
            release_held();
            // Indexed by distance from 'A': right sends 'C', index 2, so +16.
            const int steps[] = {256, -256, 16, -16}; // A up, B down, C right, D left
            if (byte >= 'A' && byte <= 'D')
                move_count(steps[byte - 'A']);
            return true;
        }
        if (byte == '\x1b') {
            escape_ = 1;
            return true;
        }
        // Released before the switch, so even q lets go of a held button first. A space or h that
        // ends a hold does nothing more.
        const bool was_held = release_held();
        switch (byte) {
        case 'q':
        case 'Q':
            return false;
        case ' ':
            if (!was_held)
                press();
            break;
        case 'h':
        case 'H':
            if (!was_held) {
                session_.board().set_level("1");
                session_.note("button held down (any key releases it)");
                held_ = true;
            }
            break;
        default:
            break;
        }
        return true;
    }

private:
    void press()
    {
        session_.board().set_level("1");
        session_.note("button down");
        // The release comes later so that keys are still handled meanwhile. If h arrives within
        // the 150 ms, held_ is set and this release is skipped, leaving the button down.
        session_.at(Session::Clock::now() + 150ms, [this] {
            if (held_)
                return;
            session_.board().set_level("0");
            session_.note("button up");
        });
    }
    bool release_held()
    {
        if (!held_)
            return false;
        held_ = false;
        session_.board().set_level("0");
        session_.note("button up");
        return true;
    }
    void move_count(int by)
    {
        // Stops at the ends: eight ups from 2048 give 4095, not 4096, and one down then gives
        // 3839.
        count_ = std::clamp(count_ + by, 0, 4095);
        session_.board().set_adc(std::to_string(count_) + "\n");
        session_.note("count " + std::to_string(count_));
    }

    Session& session_;
    // Must equal the signal the session starts with, or the first arrow key would jump.
    int count_ = 2048;
    // 0 outside a sequence, 1 after ESC, 2 after ESC [.
    int escape_ = 0;
    bool held_ = false;
};

} // namespace

int interactive(const Arguments& args)
{
    const Monitors monitors = monitors_for(args.plain, "interactive");
    // Keys come from a terminal; anything else would end it at once.
    if (isatty(STDIN_FILENO) == 0)
        throw Usage("interactive reads keys from a terminal, and standard input is none "
                    "(for a board without one: vboard demo or vboard run)");

    std::vector<std::unique_ptr<scenario::Source>> scenario;
    scenario.push_back(scenario::parse_signal("2048"));
    scenario.push_back(scenario::parse_pattern("released"));
    Session session(monitors, std::move(scenario));
    std::cout << "space: press  h: hold  up/down: count +-256  right/left: +-16  q: quit"
              << std::endl;
    KeysMode keys;
    session.on_suspend = [&](bool suspended) {
        if (suspended)
            keys.restore();
        else
            keys.take();
    };
    Keyboard keyboard(session);
    return session.run(std::nullopt, [&](char byte) { return keyboard.key(byte); });
}

} // namespace vboard::cli
