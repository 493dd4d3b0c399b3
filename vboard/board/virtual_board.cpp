#include "virtual_board.hpp"

#include "board_files.hpp"
#include "common/errors.hpp"
#include "sandbox.hpp"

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

// The board's file system, out of the way of the attributes; its folders
// are bound where the kernel has them.
constexpr const char* files_dir = "/sys/bus/.vboard";
constexpr const char* iio_devices_dir = "/sys/bus/iio/devices";

void make_dirs(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            throw_errno("mkdir " + prefix);
        if (slash == std::string::npos)
            return;
    }
}

void bind_folder(const std::string& source, const char* at)
{
    make_dirs(at);
    check(mount(source.c_str(), at, nullptr, MS_BIND, nullptr) == 0, std::string("bind ") + at);
}

std::optional<bool> pressed(std::string_view level)
{
    if (level == "0" || level == "1")
        return level == "1";
    return std::nullopt;
}

Node line_file(std::string_view file)
{
    constexpr std::pair<const char*, Node> files[] = {
        {"export", Node::export_file}, {"unexport", Node::unexport_file},
        {"value", Node::value},        {"direction", Node::direction},
        {"edge", Node::edge},          {"active_low", Node::active_low},
    };
    for (const auto& [name, node] : files)
        if (file == name)
            return node;
    throw std::invalid_argument("no GPIO file " + std::string(file));
}

// One request to the board, in one write, refused as the board refuses it.
void ask_board(std::string_view what)
{
    const int fd = open(board_control_path, O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "open the board's control file");
    const ssize_t n = write(fd, what.data(), what.size());
    const int saved = errno;
    close(fd);
    // The board answers ENOENT to a change of a button whose line is not
    // exported.
    if (n < 0 && saved == ENOENT)
        throw std::runtime_error("the button's GPIO line is not exported on this board");
    if (n < 0 && saved == E2BIG)
        throw std::runtime_error("the converter's text is longer than the " +
                                 std::to_string(attribute_limit) + " bytes sysfs shows");
    errno = saved;
    check(n == static_cast<ssize_t>(what.size()), "the board refused");
}

} // namespace

VirtualBoard::VirtualBoard()
    : state_([this] {
          if (BoardFiles* files = waking_.load())
              files->wake_waiters();
      })
{
    require_sandbox("VirtualBoard");
    try {
        mount_tmpfs("/sys/bus");
        mount_tmpfs("/sys/class");
        make_dirs(files_dir);
        files_ = std::make_unique<BoardFiles>(files_dir, state_);
        waking_ = files_.get();
        bind_folder(std::string(files_dir) + "/gpio", gpio_class_dir);
        gpio_bound_ = true;
        bind_folder(std::string(files_dir) + "/iio", iio_devices_dir);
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

void VirtualBoard::take_down()
{
    // The bound folders first: the file system cannot go while they are
    // there.
    if (gpio_bound_)
        umount2(gpio_class_dir, MNT_DETACH);
    if (iio_bound_)
        umount2(iio_devices_dir, MNT_DETACH);
    gpio_bound_ = iio_bound_ = false;
    waking_ = nullptr;
    files_.reset();
    for (auto it = tmpfs_.rbegin(); it != tmpfs_.rend(); ++it)
        umount2(*it, MNT_DETACH);
    tmpfs_.clear();
}

void VirtualBoard::mount_tmpfs(const char* where)
{
    check(mount("vboard", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0,
          std::string("mount tmpfs on ") + where);
    tmpfs_.push_back(where);
}

void VirtualBoard::set_adc(std::string_view text)
{
    state_.set_adc(text);
}

void VirtualBoard::remove_adc()
{
    state_.remove_adc();
}

void VirtualBoard::break_adc()
{
    state_.break_adc();
}

void VirtualBoard::listen_to_commands(BoardState::IntentListener listener)
{
    state_.listen_to_intents(std::move(listener));
}

void VirtualBoard::set_wiring(Wiring wiring)
{
    state_.set_wiring(wiring);
}

void VirtualBoard::export_gpio(std::string_view level)
{
    const auto button = pressed(level);
    state_.export_line(button.value_or(false));
    if (!button)
        state_.show_odd_value(level);
}

void VirtualBoard::set_gpio(std::string_view level)
{
    if (const auto button = pressed(level))
        state_.set_button(*button);
    else
        state_.show_odd_value(level);
}

void VirtualBoard::edge_to(std::string_view level)
{
    if (const auto button = pressed(level))
        state_.button_edge_to(*button);
    else
        state_.show_odd_value(level);
}

void VirtualBoard::unexport_gpio()
{
    state_.unexport_line();
}

void VirtualBoard::emulate_gpio_interface(const std::vector<GpioChip>& chips, int button_offset)
{
    if (state_.interface_emulated())
        throw std::logic_error("the GPIO interface is emulated already");
    if (!gpio_bound_)
        throw std::logic_error("emulate_gpio_interface on a board without /sys/class/gpio");
    if (button_offset < 0 || (!chips.empty() && button_offset >= chips.front().ngpio))
        throw std::invalid_argument("the button's line " + std::to_string(button_offset) +
                                    " is not on the first chip");
    state_.emulate_interface(chips, button_offset);
}

int VirtualBoard::gpio_line()
{
    return state_.line_number();
}

std::string VirtualBoard::gpio_line_dir()
{
    return std::string(gpio_class_dir) + "/gpio" + std::to_string(gpio_line());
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
    return std::string(iio_devices_dir) + "/iio:device" + std::to_string(converter_number());
}

void VirtualBoard::add_gpio_chip(const GpioChip& chip)
{
    state_.add_chip(chip);
}

void VirtualBoard::fail_gpio_writes(std::string_view file, int error)
{
    state_.fail_writes(line_file(file), error);
}

void VirtualBoard::hide_gpio_file(std::string_view file)
{
    state_.hide(line_file(file));
}

void VirtualBoard::remove_gpio_interface()
{
    if (state_.interface_emulated() || state_.exported())
        throw std::logic_error("remove_gpio_interface on a board with a line or control files");
    if (gpio_bound_) {
        check(umount2(gpio_class_dir, MNT_DETACH) == 0, "unmount /sys/class/gpio");
        gpio_bound_ = false;
    }
    check(rmdir(gpio_class_dir) == 0, "rmdir /sys/class/gpio");
}

bool VirtualBoard::gpio_exported()
{
    return state_.exported();
}

std::string VirtualBoard::gpio_level()
{
    return state_.value_text();
}

std::string VirtualBoard::gpio_pin()
{
    return state_.pin() == Level::high ? "1" : "0";
}

void set_adc_on_board(std::string_view text)
{
    require_sandbox("vboard set adc");
    ask_board("adc " + std::string(text));
}

void remove_adc_on_board()
{
    require_sandbox("vboard set adc");
    ask_board("adc-absent");
}

void edge_on_board(std::string_view level)
{
    require_sandbox("vboard set button");
    ask_board("edge " + std::string(level));
}

void level_on_board(std::string_view level)
{
    require_sandbox("vboard set level");
    ask_board("level " + std::string(level));
}

} // namespace vboard
