#include "virtual_board.hpp"

#include "errors.hpp"
#include "gpio_files.hpp"
#include "sandbox.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vboard
{
namespace
{

constexpr const char* adc_dir = "/sys/bus/iio/devices/iio:device0";
// Staging names lie on the same tmpfs as their targets, because rename cannot cross file systems.
constexpr const char* adc_staging = "/sys/bus/iio/devices/iio:device0/.in_voltage0_raw.new";
constexpr const char* gpio_staging = "/sys/class/gpio/.gpio30.new";
constexpr const char* gpio_leaving = "/sys/class/gpio/.gpio30.old";
// The GPIO line's own file system, out of the way of the attributes; a
// command on the board reaches the pin through its `input` file.
constexpr const char* gpio_files_dir = "/sys/bus/.vboard-gpio";
constexpr const char* gpio_button_path = "/sys/bus/.vboard-gpio/button";
constexpr const char* control_files[] = {"export", "unexport"};
constexpr const char* line_files[] = {"value", "direction", "edge", "active_low"};

// Creates each prefix in turn: for /sys/bus/x it tries /sys, /sys/bus and /sys/bus/x. The search
// starts at 1 to skip the root slash, and the last round, with slash at npos, takes the whole
// path. Directories already there are accepted.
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

// The text must go out in one write; a short count is an error too. With flags 0 the file must
// already exist.
void write_whole(const char* path, std::string_view text, int flags)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
    check(fd >= 0, std::string("open ") + path);
    const ssize_t n = write(fd, text.data(), text.size());
    // close may change errno, so the write's value is kept for the check.
    const int saved = errno;
    close(fd);
    errno = saved;
    check(n == static_cast<ssize_t>(text.size()), std::string("write ") + path);
}

bool is_directory(const char* path)
{
    struct stat st {
    };
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing path is no error: lstat fails, unlink is tried and ENOENT is accepted. A directory
// must be empty for rmdir to succeed.
void remove_path(const char* path)
{
    const int rc = is_directory(path) ? rmdir(path) : unlink(path);
    check(rc == 0 || errno == ENOENT, std::string("remove ") + path);
}

// An empty file at `at`, with the file of the GPIO file system bound on it.
void bind_file(const std::string& source, const std::string& at)
{
    // A bind mount needs an existing target, and a file can only be bound onto a file.
    write_whole(at.c_str(), "", O_CREAT | O_TRUNC);
    check(mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + at);
}

// The converter attribute is replaced whole, so a reader never sees half of
// the new text.
void write_adc(std::string_view text)
{
    write_whole(adc_staging, text, O_CREAT | O_TRUNC);
    // rename cannot put a file over a directory, and break_adc leaves one here.
    if (is_directory(adc_path))
        remove_path(adc_path);
    check(rename(adc_staging, adc_path) == 0, "rename onto the converter attribute");
}

} // namespace

VirtualBoard::VirtualBoard()
{
    require_sandbox("VirtualBoard");
    mount_tmpfs("/sys/bus");
    mount_tmpfs("/sys/class");
    make_dirs(adc_dir);
    make_dirs(gpio_class_dir);
}

VirtualBoard::~VirtualBoard()
{
    // The callbacks held by gpio_ capture this, so it is stopped and destroyed while the mutex and
    // flags they use still exist. Its bind mounts are detached before it goes.
    if (gpio_) {
        gpio_->stop_worker();
        try {
            unexport_gpio();
        } catch (const std::exception&) {
            // The mounts below go anyway; nothing outlives the sandbox.
        }
        if (interface_emulated_)
            for (const char* file : control_files)
                umount2((std::string(gpio_class_dir) + "/" + file).c_str(), MNT_DETACH);
        gpio_.reset();
    }
    umount2("/sys/class", MNT_DETACH);
    umount2("/sys/bus", MNT_DETACH);
}

void VirtualBoard::mount_tmpfs(const char* where)
{
    check(mount("vboard", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0,
          std::string("mount tmpfs on ") + where);
}

void VirtualBoard::set_adc(std::string_view text)
{
    std::lock_guard<std::mutex> lock(adc_mutex_);
    write_adc(text);
}

void VirtualBoard::remove_adc()
{
    std::lock_guard<std::mutex> lock(adc_mutex_);
    remove_path(adc_path);
}

void VirtualBoard::break_adc()
{
    std::lock_guard<std::mutex> lock(adc_mutex_);
    remove_path(adc_path);
    check(mkdir(adc_path, 0755) == 0, "mkdir at the converter attribute");
}

void VirtualBoard::serve_gpio()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (gpio_)
        return;
    make_dirs(gpio_files_dir);
    GpioFiles::Layout layout;
    // A write to export: the kernel makes an input without edges.
    layout.add_line = [this] {
        std::lock_guard<std::recursive_mutex> guard(gpio_mutex_);
        // The line's state is set before add_line makes gpio30 visible. The button is not touched
        // here, unlike in export_gpio.
        gpio_->line_added("in", "none");
        add_line();
    };
    layout.remove_line = [this] { unexport_gpio(); };
    gpio_ = std::make_unique<GpioFiles>(gpio_files_dir, std::move(layout));
    // A wiring chosen before this point was only stored in wiring_, so it is handed over now.
    gpio_->set_wiring(wiring_ == Wiring::active_low);
}

void VirtualBoard::set_wiring(Wiring wiring)
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    wiring_ = wiring;
    if (gpio_)
        gpio_->set_wiring(wiring_ == Wiring::active_low);
}

GpioFiles& VirtualBoard::gpio_files()
{
    serve_gpio();
    return *gpio_;
}

void VirtualBoard::emulate_gpio_interface(const std::vector<GpioChip>& chips)
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (interface_emulated_)
        throw std::logic_error("the GPIO interface is emulated already");
    serve_gpio();
    for (const GpioChip& chip : chips)
        add_gpio_chip(chip);
    for (const char* file : control_files)
        bind_file(gpio_->path(file), std::string(gpio_class_dir) + "/" + file);
    interface_emulated_ = true;
}

void VirtualBoard::add_gpio_chip(const GpioChip& chip)
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    serve_gpio();
    const std::string dir = std::string(gpio_class_dir) + "/gpiochip" + std::to_string(chip.base);
    make_dirs(dir);
    write_whole((dir + "/base").c_str(), std::to_string(chip.base) + "\n", O_CREAT | O_TRUNC);
    write_whole((dir + "/ngpio").c_str(), std::to_string(chip.ngpio) + "\n", O_CREAT | O_TRUNC);
    write_whole((dir + "/label").c_str(), chip.label + "\n", O_CREAT | O_TRUNC);
    if (chip.base <= 30 && 30 < chip.base + chip.ngpio)
        gpio_->set_has_line(true);
}

void VirtualBoard::remove_gpio_interface()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (interface_emulated_ || line_placed_)
        throw std::logic_error("remove_gpio_interface on a board with a line or control files");
    // rmdir refuses a directory with entries, so this throws once a chip has been added.
    check(rmdir(gpio_class_dir) == 0, "rmdir /sys/class/gpio");
}

void VirtualBoard::export_gpio(std::string_view level)
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    serve_gpio();
    // The old gpio30 must go first, since rename cannot replace a directory that has entries. The
    // mutex is recursive, so the nested locking is allowed.
    unexport_gpio();
    gpio_->set_button(level);
    gpio_->line_added("in", "both");
    add_line();
}

void VirtualBoard::add_line()
{
    // Everything is put together beside gpio30 and renamed into place, so a
    // program never opens a half-made attribute.
    make_dirs(gpio_staging);
    // The binds are made on files inside the staging directory, not on the directory itself, so it
    // can be renamed and the mounts move with it.
    for (const char* file : line_files)
        bind_file(gpio_->path(file), std::string(gpio_staging) + "/" + file);
    check(rename(gpio_staging, gpio_dir) == 0, "rename gpio30 into place");
    line_placed_ = true;
}

void VirtualBoard::unexport_gpio()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (!gpio_)
        return;
    // The files opened on the line fail from now on; then the path goes.
    gpio_->line_removed();
    remove_line();
}

void VirtualBoard::remove_line()
{
    if (!line_placed_)
        return;
    line_placed_ = false;
    // The path goes away in one step; open descriptors keep their files.
    check(rename(gpio_dir, gpio_leaving) == 0, "rename gpio30 away");
    for (const char* file : line_files) {
        const std::string at = std::string(gpio_leaving) + "/" + file;
        // A mounted file cannot be unlinked, hence the detach first. EINVAL means nothing was
        // mounted there and ENOENT that the file is missing; both may follow a partly built line,
        // and remove_path copes with either.
        if (umount2(at.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT)
            remove_path(at.c_str());
    }
    remove_path(gpio_leaving);
}

void VirtualBoard::set_gpio(std::string_view level)
{
    gpio_files().set_button(level);
}

void VirtualBoard::edge_to(std::string_view level)
{
    gpio_files().button_edge_to(level);
}

bool VirtualBoard::gpio_exported()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    // Only asks: unlike gpio_level and gpio_pin, it does not mount the GPIO file system when there
    // is none yet.
    return gpio_ && gpio_->exported();
}

std::string VirtualBoard::gpio_level()
{
    return gpio_files().value();
}

std::string VirtualBoard::gpio_pin()
{
    return gpio_files().level();
}

void set_adc_on_board(std::string_view text)
{
    require_sandbox("vboard set adc");
    write_adc(text);
}

void remove_adc_on_board()
{
    require_sandbox("vboard set adc");
    remove_path(adc_path);
}

void edge_on_board(std::string_view level)
{
    require_sandbox("vboard set button");
    // The value file is at this path only while gpio30 is in place, so its absence means the line
    // is not exported.
    if (access(gpio_value_path, F_OK) != 0)
        throw std::runtime_error("GPIO line 30 is not exported on this board");
    // The board decides the edge, through its wiring, in one step.
    write_whole(gpio_button_path, level, 0);
}

} // namespace vboard
