// Serves a folder of four GPIO control files through FUSE. FUSE's threads turn reads and writes
// into read_file() and write_file(), which work on texts and flags guarded by mutex_. Writing
// export or unexport sets a pending flag, and the worker thread then carries it out through the
// Board's functions; an export returns at once, an unexport waits for the worker. Built without
// VBOARD_GPIO_CONTROL, the constructor throws instead. The macro on this line must come before
// fuse.h, which picks its interface by it.
#define FUSE_USE_VERSION 31
#include "gpio_control.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#ifdef VBOARD_GPIO_CONTROL
#include <fuse.h>
#endif
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace vboard
{
namespace
{

// The text of a write without the newline that echo adds; sysfs takes both.
std::string word(const std::string& text)
{
    // Takes off one newline at most, so a text ending in two keeps one and fails the checks in
    // write_file().
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

} // namespace

#ifdef VBOARD_GPIO_CONTROL
namespace
{

struct File {
    const char* name;
    mode_t mode;
};

// The kernel's modes: export and unexport are write-only.
constexpr File files[] = {
    {"export", S_IFREG | 0200},
    {"unexport", S_IFREG | 0200},
    {"direction", S_IFREG | 0644},
    {"edge", S_IFREG | 0644},
};

// Works just inside a FUSE handler, where the context is set; private_data is the object the
// constructor gave to fuse_new.
GpioControl& control()
{
    return *static_cast<GpioControl*>(fuse_get_context()->private_data);
}

// FUSE paths start at the mount's root, so /edge finds edge; the root itself and unknown names
// give null.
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

// Offset 0 in each fill call tells FUSE that the whole listing comes in one go, so the offset
// passed in is not needed.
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

int open_file(const char* path, fuse_file_info* info)
{
    if (find(path) == nullptr)
        return -ENOENT;
    // No page cache: every read and write reaches the handlers, as with
    // sysfs.
    info->direct_io = 1;
    return 0;
}

// Relies on open_file() having refused unknown names. The mode test matters for root, whom
// permissions do not stop: 0200 & 0444 is 0, so reading export gives EIO.
int read_bytes(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    const File* file = find(path);
    if ((file->mode & 0444) == 0)
        return -EIO;
    const std::string text = control().read_file(file->name);
    // With the text in and its newline, 3 bytes, a read at offset 0 returns 3 and the next, at 3,
    // returns 0, the end of the file.
    if (offset >= static_cast<off_t>(text.size()))
        return 0;
    const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, text.data() + offset, n);
    return static_cast<int>(n);
}

// Each write is taken as a whole value, whatever its offset. write_file() returns a positive
// errno, which FUSE wants negative; on success the full size is reported, so that the writer does
// not send a rest.
int write_bytes(const char* path, const char* buffer, size_t size, off_t, fuse_file_info*)
{
    const int error = control().write_file(find(path)->name, std::string(buffer, size));
    return error != 0 ? -error : static_cast<int>(size);
}

// A shell's "echo in > direction" opens with O_TRUNC; sysfs ignores it.
int truncate_file(const char* path, off_t, fuse_file_info*)
{
    return find(path) == nullptr ? -ENOENT : 0;
}

// Zero timeouts make the kernel ask again at each lookup instead of caching names and attributes.
// What is returned becomes private_data for later calls, so control() depends on it.
void* initialise(fuse_conn_info*, fuse_config* config)
{
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    return fuse_get_context()->private_data;
}

} // namespace

GpioControl::GpioControl(const std::string& folder, Board board)
    : folder_(folder), board_(std::move(board))
{
    static fuse_operations operations = [] {
        fuse_operations ops{};
        ops.getattr = get_attributes;
        ops.readdir = read_directory;
        ops.open = open_file;
        ops.read = read_bytes;
        ops.write = write_bytes;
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
        throw std::runtime_error("cannot start the GPIO control file system");
    // A constructor that throws gets no destructor call, so the handle is destroyed here.
    if (fuse_mount(fuse_, folder_.c_str()) != 0) {
        fuse_destroy(fuse_);
        throw std::runtime_error("cannot mount a FUSE file system (is /dev/fuse usable here?)");
    }
    // Several threads, so that a write may wait for the worker while the
    // worker's mounts look the files up.
    loop_ = std::thread([this] { fuse_loop_mt(fuse_, 0); });
    worker_ = std::thread([this] { work(); });
}

#else
GpioControl::GpioControl(const std::string& folder, Board board)
    : folder_(folder), board_(std::move(board))
{
    throw std::runtime_error("vboard was built without FUSE (libfuse3-dev): the GPIO "
                             "interface's control files cannot be emulated");
}
#endif

// The flag is set under the lock so that no waiter can miss it between its test and its sleep.
// Both the worker and a write waiting for an unexport are woken; a board call under way finishes
// before the join returns.
void GpioControl::stop_worker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

// The worker goes first, while the loop still serves the files its mounts may look up. The loop is
// then told to exit and joined before fuse_ is destroyed, since it uses fuse_ until it returns.
GpioControl::~GpioControl()
{
    stop_worker();
#ifdef VBOARD_GPIO_CONTROL
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    loop_.join();
    fuse_destroy(fuse_);
#endif
}

// From here on a write to this file returns the error, a positive errno, before its text is looked
// at. An error of 0 makes the write succeed without effect.
void GpioControl::fail_writes(const std::string& file, int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failing_[file] = error;
}

void GpioControl::reset_line(const std::string& direction, const std::string& edge)
{
    std::lock_guard<std::mutex> lock(mutex_);
    direction_ = direction;
    edge_ = edge;
}

// Names other than direction read as the edge; read_bytes() has already turned away export and
// unexport.
std::string GpioControl::read_file(const std::string& file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return (file == "direction" ? direction_ : edge_) + "\n";
}

int GpioControl::write_file(const std::string& file, const std::string& text)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (const auto failing = failing_.find(file); failing != failing_.end())
        return failing->second;
    const std::string value = word(text);
    if (file == "export" || file == "unexport") {
        // The kernel reads the number with kstrtol: digits, and a newline.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
            value != "30" || !board_.has_line())
            return EINVAL;
        // An export still to be done counts as done: a second one gets EBUSY, and an unexport is
        // accepted. The Board's functions called here run with mutex_ held, so they must not call
        // back into this object.
        const bool exported = board_.exported() || export_pending_;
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
        // Waiting releases the mutex, which the worker needs to clear the flag; stopping_ ends the
        // wait when the worker will not get to it.
        changed_.wait(lock, [this] { return !unexport_pending_ || stopping_; });
        return 0;
    }
    if (file == "direction") {
        if (value != "in" && value != "out" && value != "high" && value != "low")
            return EINVAL;
        // high and low also make the line an output, so either reads back as out.
        direction_ = value == "in" ? "in" : "out";
        return 0;
    }
    if (value != "none" && value != "rising" && value != "falling" && value != "both")
        return EINVAL;
    edge_ = value;
    return 0;
}

// Handles one request a pass, an export before an unexport. An unexport written during an export
// keeps its flag, and the next wait returns at once for it.
void GpioControl::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || export_pending_ || unexport_pending_; });
        if (stopping_)
            return;
        const bool exporting = export_pending_;
        if (exporting) {
            // The kernel leaves a freshly exported line an input without
            // edges; the set-up writes come after the folder appears.
            direction_ = "in";
            edge_ = "none";
        }
        // Reads and writes of the files go on while the board works. exporting was copied under
        // the lock because the flags may change from here.
        lock.unlock();
        try {
            if (exporting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(export_delay_ms));
                board_.do_export();
            } else {
                board_.do_unexport();
            }
        } catch (const std::exception&) {
            // The write already succeeded; a board that cannot follow shows
            // as a line that never appears or never goes.
        }
        lock.lock();
        // Cleared after the work, not before, so that write_file() sees the request as pending
        // throughout; just the flag of the request handled is touched.
        if (exporting) {
            export_pending_ = false;
        } else {
            unexport_pending_ = false;
        }
        changed_.notify_all();
    }
}

} // namespace vboard
