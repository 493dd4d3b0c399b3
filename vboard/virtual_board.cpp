#include "virtual_board.hpp"

#include "gpio_control.hpp"
#include "sandbox.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vboard
{
namespace
{

constexpr const char* adc_dir = "/sys/bus/iio/devices/iio:device0";
constexpr const char* adc_staging = "/sys/bus/iio/devices/iio:device0/.in_voltage0_raw.new";
constexpr const char* gpio_staging = "/sys/class/gpio/.gpio30.new";
constexpr const char* gpio_staging_value = "/sys/class/gpio/.gpio30.new/value";
constexpr const char* gpio_leaving = "/sys/class/gpio/.gpio30.old";
constexpr const char* gpio_leaving_value = "/sys/class/gpio/.gpio30.old/value";
// The control files' own file system, out of the way of the attributes.
constexpr const char* control_dir = "/sys/bus/.vboard-gpio-control";
constexpr const char* control_files[] = {"export", "unexport"};
constexpr const char* line_files[] = {"direction", "edge"};

// The sysfs-backed line is an attribute of a virtual network device of the
// sandbox's own network namespace: removing the device removes the node.
constexpr const char* netdev = "vboard30";
constexpr const char* netdev_alias = "/sys/devices/virtual/net/vboard30/ifalias";

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void check(bool ok, const std::string& what)
{
    if (!ok)
        fail(what);
}

void make_dirs(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + prefix);
        if (slash == std::string::npos)
            return;
    }
}

void write_whole(const char* path, std::string_view text, int flags)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
    check(fd >= 0, std::string("open ") + path);
    const ssize_t n = write(fd, text.data(), text.size());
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

void remove_path(const char* path)
{
    const int rc = is_directory(path) ? rmdir(path) : unlink(path);
    check(rc == 0 || errno == ENOENT, std::string("remove ") + path);
}

void set_hostname(std::string_view text)
{
    check(sethostname(text.data(), text.size()) == 0, "sethostname");
}

std::string hostname()
{
    char name[256] = {};
    check(gethostname(name, sizeof name - 1) == 0, "gethostname");
    return name;
}

// The converter attribute is replaced whole, so a reader never sees half of
// the new text.
void write_adc(std::string_view text)
{
    write_whole(adc_staging, text, O_CREAT | O_TRUNC);
    if (is_directory(adc_path))
        remove_path(adc_path);
    check(rename(adc_staging, adc_path) == 0, "rename onto the converter attribute");
}

// Runs ip(8) from iproute2; the sandbox is root of its own network namespace.
void run_ip(std::vector<std::string> args)
{
    const char* candidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    const char* ip = nullptr;
    for (const char* candidate : candidates)
        if (access(candidate, X_OK) == 0)
            ip = candidate;
    if (ip == nullptr)
        throw std::runtime_error("ip(8) from iproute2 is not installed");

    args.insert(args.begin(), ip);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, ip, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        fail("spawning ip");
    }
    int status = 0;
    check(waitpid(pid, &status, 0) == pid, "waitpid ip");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ip " + args.at(1) + " " + args.at(2) + " failed");
}

// The kernel raises the host name's change notification on every open
// reader of /proc/sys/kernel/hostname on the machine, whatever its UTS
// namespace: while one board's hostname-backed line exists, another board's
// edges would reach its programs. Boards of every user and namespace take
// turns through one lock file in /tmp (the sandbox never covers /tmp). The
// lock is held from the first export of such a line until the board goes.
constexpr const char* edges_lock_path = "/tmp/vboard-hostname-edges.lock";

int open_edges_lock()
{
    // Never follow a planted link; an existing file of another user is only
    // opened for reading, which is all flock needs.
    for (;;) {
        int fd = open(edges_lock_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(edges_lock_path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

} // namespace

EdgesLock::EdgesLock()
{
    fd_ = open_edges_lock();
    check(fd_ >= 0, std::string("open ") + edges_lock_path);
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
        return;
    check(errno == EWOULDBLOCK, std::string("flock ") + edges_lock_path);
    std::cerr << "vboard: waiting for another virtual board on this machine to release its "
                 "button (host name edges reach every board; lock "
              << edges_lock_path << ")" << std::endl;
    while (flock(fd_, LOCK_EX) != 0)
        check(errno == EINTR, std::string("flock ") + edges_lock_path);
}

EdgesLock::~EdgesLock()
{
    close(fd_);
}

VirtualBoard::VirtualBoard()
{
    require_sandbox("VirtualBoard");
    mount_tmpfs("/sys/bus");
    mount_tmpfs("/sys/class");
    make_dirs(adc_dir);
    make_dirs("/sys/class/gpio");
}

VirtualBoard::~VirtualBoard()
{
    if (control_)
        control_->stop_worker();
    try {
        if (exported_)
            unexport_gpio();
    } catch (const std::exception&) {
        // The mounts below go anyway; nothing outlives the sandbox.
    }
    if (control_) {
        for (const char* file : control_files)
            umount2(("/sys/class/gpio/" + std::string(file)).c_str(), MNT_DETACH);
        control_.reset();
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
    write_adc(text);
}

void VirtualBoard::remove_adc()
{
    remove_path(adc_path);
}

void VirtualBoard::break_adc()
{
    remove_path(adc_path);
    check(mkdir(adc_path, 0755) == 0, "mkdir at the converter attribute");
}

void VirtualBoard::emulate_gpio_interface(const std::vector<GpioChip>& chips)
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (control_)
        throw std::logic_error("the GPIO interface is emulated already");
    make_dirs("/sys/class/gpio");
    for (const GpioChip& chip : chips) {
        const std::string dir = "/sys/class/gpio/gpiochip" + std::to_string(chip.base);
        make_dirs(dir);
        write_whole((dir + "/base").c_str(), std::to_string(chip.base) + "\n", O_CREAT | O_TRUNC);
        write_whole((dir + "/ngpio").c_str(), std::to_string(chip.ngpio) + "\n", O_CREAT | O_TRUNC);
        write_whole((dir + "/label").c_str(), chip.label + "\n", O_CREAT | O_TRUNC);
    }
    chips_ = chips;
    make_dirs(control_dir);
    GpioControl::Board board;
    board.has_line = [this] {
        for (const GpioChip& chip : chips_)
            if (chip.base <= 30 && 30 < chip.base + chip.ngpio)
                return true;
        return false;
    };
    board.exported = [this] {
        std::lock_guard<std::recursive_mutex> guard(gpio_mutex_);
        return exported_;
    };
    board.do_export = [this] {
        std::lock_guard<std::recursive_mutex> guard(gpio_mutex_);
        export_line("0", GpioLine::edges);
    };
    board.do_unexport = [this] { unexport_gpio(); };
    control_ = std::make_unique<GpioControl>(control_dir, std::move(board));
    for (const char* file : control_files) {
        const std::string at = "/sys/class/gpio/" + std::string(file);
        write_whole(at.c_str(), "", O_CREAT | O_TRUNC);
        check(mount(control_->path(file).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0,
              "bind " + at);
    }
}

void VirtualBoard::remove_gpio_interface()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (control_ || exported_)
        throw std::logic_error("remove_gpio_interface on a board with a line or control files");
    check(rmdir("/sys/class/gpio") == 0, "rmdir /sys/class/gpio");
}

void VirtualBoard::export_gpio(std::string_view level, GpioLine kind)
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (exported_)
        unexport_gpio();
    // Set up by whoever exported it: an input with edges on both sides.
    if (control_)
        control_->reset_line("in", "both");
    export_line(level, kind);
}

void VirtualBoard::export_line(std::string_view level, GpioLine kind)
{
    // Everything is put together beside gpio30 and renamed into place, so a
    // program never opens a half-made attribute.
    make_dirs(gpio_staging);
    write_whole(gpio_staging_value, "", O_CREAT | O_TRUNC);
    const char* source = "/proc/sys/kernel/hostname";
    if (kind == GpioLine::sysfs) {
        run_ip({"link", "add", netdev, "type", "veth", "peer", "name", std::string(netdev) + "p"});
        source = netdev_alias;
    }
    if (kind == GpioLine::edges && !edges_lock_)
        edges_lock_.emplace();
    kind_ = kind;
    level_ = level;
    exported_ = true;
    set_gpio(level);
    check(mount(source, gpio_staging_value, nullptr, MS_BIND, nullptr) == 0,
          "bind the value attribute");
    if (control_) {
        for (const char* file : line_files) {
            const std::string at = std::string(gpio_staging) + "/" + file;
            write_whole(at.c_str(), "", O_CREAT | O_TRUNC);
            check(mount(control_->path(file).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0,
                  "bind " + at);
        }
    }
    check(rename(gpio_staging, gpio_dir) == 0, "rename gpio30 into place");
}

void VirtualBoard::set_gpio(std::string_view level)
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    level_ = level;
    if (kind_ == GpioLine::edges) {
        // The kernel raises POLLERR|POLLPRI on every open reader of
        // /proc/sys/kernel/hostname at each sethostname(), and the file then
        // reads as the new name and a newline: a sysfs GPIO edge.
        set_hostname(level);
    } else {
        // ifalias reads back as the text and a newline; an empty alias reads
        // as nothing at all.
        write_whole(netdev_alias, std::string(level) + "\n", 0);
    }
}

void VirtualBoard::raise_edge()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (kind_ != GpioLine::edges)
        throw std::logic_error("a sysfs-backed line reports no edges");
    // The level is the host name, which a command on the board may have
    // changed (vboard set button).
    set_hostname(hostname());
}

std::string VirtualBoard::gpio_level() const
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    return kind_ == GpioLine::edges && exported_ ? hostname() : level_;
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

void raise_edge_on_board(std::string_view level)
{
    require_sandbox("vboard set button");
    if (access(gpio_value_path, F_OK) != 0)
        throw std::runtime_error("GPIO line 30 is not exported on this board");
    set_hostname(level);
}

bool VirtualBoard::report_to_new_readers()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (!exported_ || kind_ != GpioLine::edges)
        return false;
    // Inside the board's PID namespace /proc lists only the board's own
    // processes, so the walk is short.
    std::set<std::string> readers;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    while (const dirent* process = readdir(proc)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9')
            continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* fd = readdir(dir)) {
            char target[256];
            const std::string link = fds + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == gpio_value_path)
                readers.insert(std::string(process->d_name) + "/" + fd->d_name);
        }
        closedir(dir);
    }
    closedir(proc);
    bool fresh = false;
    for (const std::string& reader : readers)
        fresh = fresh || readers_.count(reader) == 0;
    readers_ = std::move(readers);
    if (fresh)
        raise_edge();
    return fresh;
}

void VirtualBoard::unexport_gpio()
{
    std::lock_guard<std::recursive_mutex> lock(gpio_mutex_);
    if (!exported_)
        return;
    exported_ = false;
    // The path goes away in one step; open descriptors keep what they hold.
    check(rename(gpio_dir, gpio_leaving) == 0, "rename gpio30 away");
    check(umount2(gpio_leaving_value, MNT_DETACH) == 0, "unmount the value attribute");
    for (const char* file : line_files) {
        const std::string at = std::string(gpio_leaving) + "/" + file;
        if (umount2(at.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT)
            remove_path(at.c_str());
    }
    remove_path(gpio_leaving_value);
    remove_path(gpio_leaving);
    if (kind_ == GpioLine::sysfs)
        run_ip({"link", "del", netdev});
}

} // namespace vboard
