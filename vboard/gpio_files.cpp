#define FUSE_USE_VERSION 31
#include "gpio_files.hpp"

#include "quiet_thread.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#ifdef VBOARD_GPIO_FILES
#include <fuse.h>
#endif
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>

namespace vboard
{
namespace
{

// The text of a write without the newline that echo adds; sysfs takes both.
std::string word(const std::string& text)
{
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

bool high(std::string_view level)
{
    return !level.empty() && level[0] == '1';
}

// A number as the kernel's kstrtol(text, 0) reads it: a sign, a base prefix
// (0x for 16, 0 for 8), at least one digit of the base, and at most one
// newline after it. 0, or EINVAL, or ERANGE for a number beyond a long.
int parse_number(std::string_view text, long& number)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[2]))) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
    }
    unsigned long long value = 0;
    std::size_t digits = 0;
    bool overflow = false;
    for (; digits < text.size(); ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits])));
        const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                               : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                      : base;
        if (digit >= base)
            break;
        if (value > (~0ULL - digit) / base)
            overflow = true;
        value = value * base + digit;
    }
    if (digits == 0)
        return EINVAL;
    text.remove_prefix(digits);
    if (!text.empty() && text[0] == '\n')
        text.remove_prefix(1);
    if (!text.empty())
        return EINVAL;
    constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<long>::max());
    if (overflow || value > largest + (negative ? 1 : 0))
        return ERANGE;
    number = negative ? static_cast<long>(0 - value) : static_cast<long>(value);
    return 0;
}

// What kernfs answers every wait with: readable and writable, as any
// regular file.
constexpr unsigned default_events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr unsigned event_pending = POLLERR | POLLPRI;

bool is_line_file(const std::string& file)
{
    return file == "value" || file == "direction" || file == "edge" || file == "active_low";
}

} // namespace

#ifdef VBOARD_GPIO_FILES
namespace
{

struct File {
    const char* name;
    mode_t mode;
};

// The kernel's modes: export and unexport are write-only. `input` and
// `button` are the board's own: the level the outside world puts on the pin,
// read and written as a simulated chip's debugfs file is; and the button,
// whose 0 or 1 moves the pin through the board's wiring (vboard set button).
constexpr File files[] = {
    {"export", S_IFREG | 0200},    {"unexport", S_IFREG | 0200}, {"value", S_IFREG | 0644},
    {"direction", S_IFREG | 0644}, {"edge", S_IFREG | 0644},     {"active_low", S_IFREG | 0644},
    {"input", S_IFREG | 0600},     {"button", S_IFREG | 0200},
};

GpioFiles& served()
{
    return *static_cast<GpioFiles*>(fuse_get_context()->private_data);
}

const File* find(const char* path)
{
    for (const File& file : files)
        if (path[0] == '/' && std::strcmp(path + 1, file.name) == 0)
            return &file;
    return nullptr;
}

int get_attributes(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const File* file = find(path);
    if (file == nullptr)
        return -ENOENT;
    st->st_mode = file->mode;
    st->st_nlink = 1;
    st->st_size = 4096; // as sysfs reports every attribute
    return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const File& file : files)
        fill(buffer, file.name, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int on_open(const char* path, fuse_file_info* info)
{
    const File* file = find(path);
    if (file == nullptr)
        return -ENOENT;
    std::uint64_t handle = 0;
    if (const int error = served().open_file(file->name, handle))
        return -error;
    info->fh = handle;
    // No page cache: every read and write reaches the handlers, as with
    // sysfs.
    info->direct_io = 1;
    return 0;
}

int on_release(const char*, fuse_file_info* info)
{
    served().release_file(info->fh);
    return 0;
}

int read_bytes(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    std::string text;
    if (const int error = served().read_file(info->fh, static_cast<std::size_t>(offset), text))
        return -error;
    const std::size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    return static_cast<int>(n);
}

int write_bytes(const char*, const char* buffer, size_t size, off_t, fuse_file_info* info)
{
    const int error = served().write_file(info->fh, std::string(buffer, size));
    return error != 0 ? -error : static_cast<int>(size);
}

int on_poll(const char*, fuse_file_info* info, fuse_pollhandle* waiter, unsigned* events)
{
    *events = served().poll_file(info->fh, waiter);
    return 0;
}

// A shell's "echo in > direction" opens with O_TRUNC; sysfs ignores it.
int truncate_file(const char* path, off_t, fuse_file_info*)
{
    return find(path) == nullptr ? -ENOENT : 0;
}

void* initialise(fuse_conn_info*, fuse_config* config)
{
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    return fuse_get_context()->private_data;
}

} // namespace

GpioFiles::GpioFiles(const std::string& folder, Layout layout)
    : folder_(folder), layout_(std::move(layout))
{
    static fuse_operations operations = [] {
        fuse_operations ops{};
        ops.getattr = get_attributes;
        ops.readdir = read_directory;
        ops.open = on_open;
        ops.release = on_release;
        ops.read = read_bytes;
        ops.write = write_bytes;
        ops.poll = on_poll;
        ops.truncate = truncate_file;
        ops.init = initialise;
        return ops;
    }();
    char program[] = "vboard-gpio";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr)
        throw std::runtime_error("cannot start the GPIO line's FUSE file system");
    if (fuse_mount(fuse_, folder_.c_str()) != 0) {
        fuse_destroy(fuse_);
        throw std::runtime_error(
            "cannot mount a FUSE file system, which serves the virtual GPIO line: /dev/fuse is "
            "missing or not usable by this user, or the kernel refuses FUSE in a user namespace "
            "(load the fuse module, make /dev/fuse readable and writable, or run as root)");
    }
    // Several threads, so that a write may wait for the worker while the
    // worker's mounts look the files up.
    loop_ = quiet_thread([this] { fuse_loop_mt(fuse_, 0); });
    worker_ = quiet_thread([this] { work(); });
}

void GpioFiles::wake_waiters()
{
    for (auto& [handle, open] : open_)
        if (open.waiter != nullptr)
            fuse_notify_poll(open.waiter);
}

#else
GpioFiles::GpioFiles(const std::string& folder, Layout layout)
    : folder_(folder), layout_(std::move(layout))
{
    throw std::runtime_error("vboard was built without FUSE (libfuse3-dev), which serves the "
                             "virtual GPIO line: rebuild with libfuse3-dev installed");
}

void GpioFiles::wake_waiters() {}
#endif

namespace
{

void destroy_waiter(fuse_pollhandle* waiter)
{
#ifdef VBOARD_GPIO_FILES
    if (waiter != nullptr)
        fuse_pollhandle_destroy(waiter);
#else
    (void)waiter;
#endif
}

} // namespace

void GpioFiles::stop_worker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

GpioFiles::~GpioFiles()
{
    stop_worker();
#ifdef VBOARD_GPIO_FILES
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    loop_.join();
    for (auto& [handle, open] : open_)
        destroy_waiter(open.waiter);
    fuse_destroy(fuse_);
#endif
}

void GpioFiles::set_has_line(bool has_line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    has_line_ = has_line;
}

void GpioFiles::line_added(const std::string& direction, const std::string& edge)
{
    std::lock_guard<std::mutex> lock(mutex_);
    exported_ = true;
    ++attribute_;
    // A new attribute: its count starts ahead of every file's, so that each
    // file opened on it reports at once, until it reads.
    event_ = 1;
    direction_ = direction;
    edge_ = edge;
    // Every export starts with the line active high.
    active_low_ = false;
}

void GpioFiles::line_removed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    exported_ = false;
}

bool GpioFiles::exported()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return exported_;
}

std::string GpioFiles::level()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return level_;
}

std::string GpioFiles::value()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return value_text();
}

std::string GpioFiles::value_text() const
{
    if (!active_low_)
        return level_;
    return high(level_) ? "0" : "1";
}

bool GpioFiles::logical_high() const
{
    return high(level_) != active_low_;
}

std::string GpioFiles::pin_for(std::string_view button) const
{
    if (!inverted_wiring_)
        return std::string(button);
    return high(button) ? "0" : "1";
}

void GpioFiles::set_wiring(bool pressed_pulls_low)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pressed_pulls_low == inverted_wiring_)
        return;
    // The button keeps its state; the pin shows it the other way round.
    inverted_wiring_ = pressed_pulls_low;
    level_ = high(level_) ? "0" : "1";
}

void GpioFiles::set_button(std::string_view level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transition(pin_for(level));
}

void GpioFiles::button_edge_to(std::string_view level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transition_to(pin_for(level));
}

void GpioFiles::set_level(std::string_view level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transition(std::string(level));
}

void GpioFiles::edge_to(std::string_view level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transition_to(std::string(level));
}

void GpioFiles::transition_to(std::string level)
{
    if (level_ == level)
        transition(high(level) ? "0" : "1");
    transition(std::move(level));
}

void GpioFiles::transition(std::string level)
{
    // Edges are of the level the value attribute reads, inverted while the
    // line is active low.
    const bool was_high = logical_high();
    const bool changed = level != level_;
    level_ = std::move(level);
    if (!changed || !exported_ || direction_ != "in")
        return;
    const bool rising = logical_high() && !was_high;
    const bool falling = !logical_high() && was_high;
    if (edge_ == "both" || (edge_ == "rising" && rising) || (edge_ == "falling" && falling)) {
        ++event_;
        wake_waiters();
    }
}

void GpioFiles::fail_writes(const std::string& file, int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failing_[file] = error;
}

bool GpioFiles::stale(const OpenFile& open) const
{
    return is_line_file(open.file) && (!exported_ || open.attribute != attribute_);
}

int GpioFiles::open_file(const std::string& file, std::uint64_t& handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_line_file(file) && !exported_)
        return ENOENT;
    handle = next_handle_++;
    // A fresh file starts behind the attribute's count.
    open_[handle] = OpenFile{file, attribute_, 0, {}, nullptr};
    return 0;
}

void GpioFiles::release_file(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto open = open_.find(handle);
    if (open == open_.end())
        return;
    destroy_waiter(open->second.waiter);
    open_.erase(open);
}

int GpioFiles::read_file(std::uint64_t handle, std::size_t offset, std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile& open = open_.at(handle);
    const std::string& file = open.file;
    if (file == "input") {
        text = offset == 0 ? level_ + "\n" : std::string();
        return 0;
    }
    if (!is_line_file(file))
        return EIO; // export and unexport have no read
    if (stale(open))
        return ENODEV;
    // As a seq_file: the attribute is shown afresh at offset 0, and later
    // offsets continue that text.
    if (offset == 0 || open.read.empty()) {
        if (file == "value") {
            open.read = value_text() + "\n";
            open.event = event_;
        } else if (file == "active_low") {
            open.read = active_low_ ? "1\n" : "0\n";
        } else {
            open.read = (file == "direction" ? direction_ : edge_) + "\n";
        }
    }
    text = offset < open.read.size() ? open.read.substr(offset) : std::string();
    return 0;
}

int GpioFiles::write_file(std::uint64_t handle, const std::string& text)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const OpenFile& open = open_.at(handle);
    const std::string file = open.file;
    if (const auto failing = failing_.find(file); failing != failing_.end())
        return failing->second;
    if (stale(open))
        return ENODEV;
    const std::string value = word(text);
    if (file == "input") {
        transition(value);
        return 0;
    }
    if (file == "button") {
        if (value != "0" && value != "1")
            return EINVAL;
        transition_to(pin_for(value));
        return 0;
    }
    if (file == "export" || file == "unexport") {
        // The kernel reads the number with kstrtol: digits, and a newline.
        if (value != "30" || !has_line_)
            return EINVAL;
        const bool exported = exported_ || export_pending_;
        if (file == "export") {
            if (exported)
                return EBUSY;
            export_pending_ = true;
            changed_.notify_all();
            return 0;
        }
        if (!exported)
            return EINVAL;
        // The folder is gone when the write returns.
        unexport_pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !unexport_pending_ || stopping_; });
        return 0;
    }
    if (file == "value") {
        // Only an output is driven; its level changes raise no edge. The
        // level written is the one value reads, inverted while active low.
        if (direction_ != "out")
            return EPERM;
        long number = 0;
        if (const int error = parse_number(text, number))
            return error;
        level_ = (number != 0) != active_low_ ? "1" : "0";
        return 0;
    }
    if (file == "active_low") {
        // Takes effect at once: value reads the other way round, and no
        // edge is raised.
        long number = 0;
        if (const int error = parse_number(text, number))
            return error;
        active_low_ = number != 0;
        return 0;
    }
    if (file == "direction") {
        if (value != "in" && value != "out" && value != "high" && value != "low")
            return EINVAL;
        direction_ = value == "in" ? "in" : "out";
        if (value == "high" || value == "low")
            level_ = value == "high" ? "1" : "0";
        return 0;
    }
    if (value != "none" && value != "rising" && value != "falling" && value != "both")
        return EINVAL;
    edge_ = value;
    return 0;
}

unsigned GpioFiles::poll_file(std::uint64_t handle, fuse_pollhandle* waiter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile& open = open_.at(handle);
    if (waiter != nullptr) {
        // The kernel wakes every wait on the file through the newest handle.
        destroy_waiter(open.waiter);
        open.waiter = waiter;
    }
    if (stale(open) || (open.file == "value" && open.event != event_))
        return default_events | event_pending;
    return default_events;
}

void GpioFiles::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || export_pending_ || unexport_pending_; });
        if (stopping_)
            return;
        const bool exporting = export_pending_;
        lock.unlock();
        try {
            if (exporting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(export_delay_ms));
                layout_.add_line();
            } else {
                layout_.remove_line();
            }
        } catch (const std::exception&) {
            // The write already succeeded; a board that cannot follow shows
            // as a line that never appears or never goes.
        }
        lock.lock();
        if (exporting) {
            export_pending_ = false;
        } else {
            unexport_pending_ = false;
        }
        changed_.notify_all();
    }
}

} // namespace vboard
