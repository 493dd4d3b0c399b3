// VirtualBoard: the board's mounts, its calls handed to BoardState, and the
// requests a command on the board writes to the control file.
#include "virtual_board.hpp"

#include "board_files.hpp"
#include "common/errors.hpp"
#include "sandbox.hpp"
#include "scenario/syntax.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vboard
{
namespace
{

// Creates every missing folder along an absolute path, parents first. For "/a/b" the prefixes are
// "/a" and then "/a/b": the search starts at 1 to skip the root's slash, and the last round, where
// no slash is found, takes the whole path.
void make_dirs(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        // A folder that is there already is no error, so callers may repeat the call or share
        // parents.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            throw_errno("mkdir " + prefix);
        if (slash == std::string::npos)
            return;
    }
}

// Shows the folder `source` at `at` as well. The mount point has to exist before a bind, so it is
// made first.
void bind_folder(const std::string& source, const char* at)
{
    make_dirs(at);
    check(mount(source.c_str(), at, nullptr, MS_BIND, nullptr) == 0, std::string("bind ") + at);
}

// A file of the GPIO class (export, unexport) or of the line's folder.
Node gpio_file(std::string_view name)
{
    // The class's own files are looked up before the line's, so a name found in both would mean
    // the class's.
    if (const auto file = node_named(Folder::gpio_class, name))
        return *file;
    if (const auto file = node_named(Folder::line, name))
        return *file;
    throw std::invalid_argument("no GPIO file " + std::string(name));
}

// Where a file of the board's root is bound: `gpio` at the GPIO class.
std::string board_file(Node node)
{
    return std::string(board_files_dir) + "/" + attribute_of(node).name;
}

// The board refuses an edge of a button whose line is not exported with
// ENOENT (BoardState::edge_to).
const char* const not_exported = "the button's GPIO line is not exported on this board";

// One request to the board, its control file's word and the word's
// argument, in one write, refused as the board refuses it.
void ask_board(std::string_view word, std::optional<std::string_view> argument = std::nullopt)
{
    // The word and its argument are joined first, so that the request goes out in a single write
    // instead of arriving in pieces.
    std::string what(word);
    if (argument)
        what.append(" ").append(*argument);
    const int fd = open(board_control_path, O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "open the board's control file");
    const ssize_t n = write(fd, what.data(), what.size());
    // close() may change errno, and both the tests below and the final check need the one write()
    // left.
    const int saved = errno;
    close(fd);
    if (n < 0 && saved == ENOENT)
        throw std::runtime_error(not_exported);
    if (n < 0 && saved == E2BIG)
        throw std::runtime_error("the converter's text is longer than the " +
                                 std::to_string(attribute_limit) + " bytes sysfs shows");
    errno = saved;
    // A short write counts as a refusal too, since the board would have had just part of the
    // request.
    check(n == static_cast<ssize_t>(what.size()), "the board refused");
}

} // namespace

// The callback goes to `state_` before any BoardFiles exists, so it looks the pointer up at each
// call: while `waking_` is null a wake-up does nothing. `waking_` is atomic because the callback
// may run on another thread than the one that sets or clears it.
VirtualBoard::VirtualBoard()
    : state_([this] {
          if (BoardFiles* files = waking_.load())
              files->wake_waiters();
      })
{
    // Comes before the first mount, so a process outside the sandbox changes nothing on the
    // machine.
    require_sandbox("VirtualBoard");
    // The destructor does not run for an object whose constructor throws, so whatever was mounted
    // so far is undone here before the error goes on.
    try {
        // Both tmpfs mounts come first: the folders made for the bind mounts below are then
        // created on them and not on the sysfs underneath.
        mount_tmpfs(sys_bus_dir);
        mount_tmpfs(sys_class_dir);
        make_dirs(board_files_dir);
        files_ = std::make_unique<BoardFiles>(board_files_dir, state_);
        waking_ = files_.get();
        bind_folder(board_file(Node::gpio_class), gpio_class_dir);
        // Each flag is set right after its own bind, so that take_down() unmounts exactly what was
        // bound if the next step throws.
        gpio_bound_ = true;
        bind_folder(board_file(Node::iio_devices), iio_devices_dir);
        iio_bound_ = true;
    } catch (...) {
        take_down();
        throw;
    }
}

VirtualBoard::~VirtualBoard()
{
    take_down();
}

// Undoes the constructor in reverse, and also copes with a board that was only partly built: the
// flags, the pointer and the list say what there is to undo. They are cleared on the way, so a
// second call finds nothing left. Results of the unmounts are ignored because this runs in the
// destructor and while another error is being handled. MNT_DETACH lets a mount go even while a
// program still holds something open on it.
void VirtualBoard::take_down()
{
    // The bound folders first: the file system cannot go while they are
    // there.
    if (gpio_bound_)
        umount2(gpio_class_dir, MNT_DETACH);
    if (iio_bound_)
        umount2(iio_devices_dir, MNT_DETACH);
    gpio_bound_ = iio_bound_ = false;
    // Cleared before the files are destroyed, so that a wake-up looking it up from here on finds
    // null and not a dead object.
    waking_ = nullptr;
    files_.reset();
    // Last mounted, first unmounted.
    for (auto it = tmpfs_.rbegin(); it != tmpfs_.rend(); ++it)
        umount2(*it, MNT_DETACH);
    tmpfs_.clear();
}

void VirtualBoard::mount_tmpfs(const char* where)
{
    check(mount("vboard", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0,
          std::string("mount tmpfs on ") + where);
    // Recorded after the mount succeeded, so a failed one is never unmounted. The pointer is kept,
    // not the text: `where` must outlive the board.
    tmpfs_.push_back(where);
}

void VirtualBoard::set_adc(std::string_view text)
{
    state_.set_adc(text);
}

void VirtualBoard::set_adc_absent()
{
    state_.set_adc_absent();
}

void VirtualBoard::set_adc_failing()
{
    state_.set_adc_failing();
}

void VirtualBoard::listen_to_intents(BoardState::IntentListener listener)
{
    state_.listen_to_intents(std::move(listener));
}

void VirtualBoard::listen_to_readers(BoardState::ReaderListener listener)
{
    state_.listen_to_readers(std::move(listener));
}

unsigned long VirtualBoard::line_events()
{
    return state_.line_events();
}

void VirtualBoard::set_wiring(Wiring wiring)
{
    state_.set_wiring(wiring);
}

void VirtualBoard::export_line(std::string_view level)
{
    // A text that is no level still exports the line, with the button released, and is then put
    // over the value. The export has to come first, as the odd value is shown on that line.
    const auto pressed = scenario::parse_level(level);
    state_.export_line(pressed.value_or(false));
    if (!pressed)
        state_.show_odd_value(level);
}

void VirtualBoard::set_level(std::string_view level)
{
    if (const auto pressed = scenario::parse_level(level))
        state_.set_level(*pressed);
    else
        state_.show_odd_value(level);
}

void VirtualBoard::edge_to(std::string_view level)
{
    // Odd text raises no edge through edge_to(); it just replaces what the value reads. For a real
    // level, a nonzero result from the state means the line is not exported, and becomes an
    // exception.
    const auto pressed = scenario::parse_level(level);
    if (!pressed)
        state_.show_odd_value(level);
    else if (state_.edge_to(*pressed) != 0)
        throw std::runtime_error(not_exported);
}

void VirtualBoard::unexport_line()
{
    state_.unexport_line();
}

void VirtualBoard::emulate_gpio_interface(const std::vector<GpioChip>& chips, int offset)
{
    // The checks come before the state is touched, so a refused call leaves the board as it was.
    if (state_.gpio_interface_emulated())
        throw std::logic_error("the GPIO interface is emulated already");
    if (!gpio_bound_)
        throw std::logic_error("emulate_gpio_interface on a board without /sys/class/gpio");
    // Lines count from 0: on a first chip of 32 lines, offset 31 is accepted and 32 refused. With
    // an empty list there is no chip to compare with, and just a negative offset is refused here.
    if (offset < 0 || (!chips.empty() && offset >= chips.front().ngpio))
        throw std::invalid_argument("the button's line " + std::to_string(offset) +
                                    " is not on the first chip");
    state_.emulate_gpio_interface(chips, offset);
}

int VirtualBoard::line_number()
{
    return state_.line_number();
}

std::string VirtualBoard::line_dir()
{
    return std::string(gpio_class_dir) + "/" + line_prefix + std::to_string(line_number());
}

void VirtualBoard::set_converter_name(std::string_view name)
{
    state_.set_converter_name(name);
}

void VirtualBoard::add_iio_device(std::string_view name, std::string_view text)
{
    state_.add_iio_device(name, text);
}

int VirtualBoard::converter_number()
{
    return state_.converter_number();
}

std::string VirtualBoard::converter_dir()
{
    // The number is looked up at each call, since the converter may come back under another one.
    // While it is absent the number is -1 and the path names no device.
    return std::string(iio_devices_dir) + "/" + iio_device_prefix +
           std::to_string(converter_number());
}

void VirtualBoard::add_gpio_chip(const GpioChip& chip)
{
    state_.add_gpio_chip(chip);
}

void VirtualBoard::fail_writes(std::string_view file, int error)
{
    // gpio_file() throws std::invalid_argument for an unknown name before the state is asked for
    // anything.
    state_.fail_writes(gpio_file(file), error);
}

void VirtualBoard::hide(std::string_view file)
{
    state_.hide(gpio_file(file));
}

void VirtualBoard::remove_gpio_class()
{
    // Refused while a line or the control files exist, since they live in the folder that is about
    // to go.
    if (state_.gpio_interface_emulated() || state_.line_exported())
        throw std::logic_error("remove_gpio_class on a board with a line or control files");
    state_.remove_gpio_class();
    if (gpio_bound_) {
        // A mount point cannot be removed, so the bind has to go before the rmdir below. Clearing
        // the flag keeps take_down() from unmounting it again, and makes a later
        // emulate_gpio_interface() throw.
        check(umount2(gpio_class_dir, MNT_DETACH) == 0, "unmount /sys/class/gpio");
        gpio_bound_ = false;
    }
    check(rmdir(gpio_class_dir) == 0, "rmdir /sys/class/gpio");
}

bool VirtualBoard::line_exported()
{
    return state_.line_exported();
}

std::string VirtualBoard::value_text()
{
    return state_.value_text();
}

std::string VirtualBoard::pin()
{
    return state_.pin() == Level::high ? "1" : "0";
}

void set_adc_on_board(std::string_view text)
{
    // The text passed here is the name the exception reports, so it is the command as the user
    // typed it.
    require_sandbox("vboard set adc");
    ask_board(control_word::adc, text);
}

void set_adc_absent_on_board()
{
    require_sandbox("vboard set adc");
    ask_board(control_word::adc_absent);
}

void edge_on_board(std::string_view level)
{
    require_sandbox("vboard set edge");
    ask_board(control_word::edge, level);
}

void level_on_board(std::string_view level)
{
    require_sandbox("vboard set level");
    ask_board(control_word::level, level);
}

} // namespace vboard
