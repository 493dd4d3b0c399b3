// BoardFiles: the FUSE callbacks that hand each request to BoardState, the
// loop that serves them, and the thread that wakes the waits.
#define FUSE_USE_VERSION 31
#include "board_files.hpp"

#include "board_state.hpp"
#include "quiet_thread.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#ifdef VBOARD_FUSE
#include <fuse.h>
#include <fuse_lowlevel.h>
#endif
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vboard
{

#ifdef VBOARD_FUSE
namespace
{

BoardFiles& served()
{
    return *static_cast<BoardFiles*>(fuse_get_context()->private_data);
}

int get_attributes(const char* path, struct stat* st, fuse_file_info*)
{
    const auto found = served().state().stat(path);
    if (!found)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_mode = (found->directory ? S_IFDIR : found->link ? S_IFLNK : S_IFREG) | found->mode;
    st->st_nlink = found->directory ? 2 : 1;
    // As sysfs reports every attribute; a link's size is its target's length.
    st->st_size = found->directory ? 0 : 4096;
    if (found->link) {
        const auto target = served().state().link(path);
        st->st_size = target ? static_cast<off_t>(target->size()) : 0;
    }
    return 0;
}

// The class and bus folders' links to the devices' own folders.
int read_link(const char* path, char* buffer, size_t size)
{
    const auto target = served().state().link(path);
    if (!target)
        return served().state().stat(path) ? -EINVAL : -ENOENT;
    if (size == 0)
        return -EINVAL;
    const std::size_t n = std::min(size - 1, target->size());
    std::memcpy(buffer, target->data(), n);
    buffer[n] = '\0';
    return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags)
{
    const auto names = served().state().list(path);
    if (!names)
        return served().state().stat(path) ? -ENOTDIR : -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const std::string& name : *names)
        fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int on_open(const char* path, fuse_file_info* info)
{
    const int mode = info->flags & O_ACCMODE;
    std::uint64_t handle = 0;
    if (const int error = served().state().open(path, mode != O_WRONLY, mode != O_RDONLY, handle))
        return -error;
    info->fh = handle;
    // No page cache: every read and write reaches the state, as with sysfs.
    info->direct_io = 1;
    return 0;
}

int on_release(const char*, fuse_file_info* info)
{
    served().forget_waiter(info->fh);
    served().state().release(info->fh);
    return 0;
}

int read_bytes(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    std::string text;
    if (const int error =
            served().state().read(info->fh, static_cast<std::size_t>(offset), size, text))
        return -error;
    text.copy(buffer, text.size());
    return static_cast<int>(text.size());
}

int write_bytes(const char*, const char* buffer, size_t size, off_t, fuse_file_info* info)
{
    const int error = served().state().write(info->fh, std::string_view(buffer, size));
    return error != 0 ? -error : static_cast<int>(size);
}

int on_poll(const char*, fuse_file_info* info, fuse_pollhandle* waiter, unsigned* events)
{
    // The waiter is kept before the state is asked, so that a change after
    // the answer wakes it.
    if (waiter != nullptr)
        served().keep_waiter(info->fh, waiter);
    *events = served().state().poll(info->fh);
    return 0;
}

// A shell's "echo in > direction" opens with O_TRUNC; sysfs ignores it.
int truncate_file(const char* path, off_t, fuse_file_info*)
{
    return served().state().stat(path) ? 0 : -ENOENT;
}

// Nothing can be made in sysfs, even by root.
int create_file(const char*, mode_t, fuse_file_info*)
{
    return -EACCES;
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

BoardFiles::BoardFiles(const std::string& folder, BoardState& state)
    : folder_(folder), state_(state)
{
    static fuse_operations operations = [] {
        fuse_operations ops{};
        ops.getattr = get_attributes;
        ops.readdir = read_directory;
        ops.readlink = read_link;
        ops.open = on_open;
        ops.release = on_release;
        ops.read = read_bytes;
        ops.write = write_bytes;
        ops.poll = on_poll;
        ops.truncate = truncate_file;
        ops.create = create_file;
        ops.init = initialise;
        return ops;
    }();
    // Every process on the board reaches the files (allow_other), and the
    // kernel checks the modes shown for each (default_permissions), as it
    // checks sysfs's: a program that drops to another user reads value and
    // lists the folders, and is refused a write a non-root user is refused.
    char program[] = "vboard";
    char option[] = "-o";
    char permissions[] = "allow_other,default_permissions";
    char* argv[] = {program, option, permissions, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr)
        throw std::runtime_error("cannot start the board's FUSE file system");
    if (fuse_mount(fuse_, folder_.c_str()) != 0) {
        fuse_destroy(fuse_);
        throw std::runtime_error(
            "cannot mount a FUSE file system, which serves the virtual board's converter and "
            "GPIO line: /dev/fuse is missing or not usable by this user, or the kernel refuses "
            "FUSE in a user namespace (load the fuse module, make /dev/fuse readable and "
            "writable, or run as root)");
    }
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        fuse_unmount(fuse_);
        fuse_destroy(fuse_);
        throw std::runtime_error("cannot make the board's file system's stop event");
    }
    // A request that poll shows can be gone by the read (its caller was
    // killed before the request was read, or it was interrupted): a read
    // that would then block instead says so, and the loop polls again, so
    // that it always sees the stop event.
    const int device = fuse_session_fd(fuse_get_session(fuse_));
    fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK);
    loop_ = quiet_thread([this] { serve(); });
    waker_ = quiet_thread([this] { wake_until_stopped(); });
}

void BoardFiles::wake_until_stopped()
{
    std::unique_lock<std::mutex> lock(wake_mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wake_pending_ || stopping_; });
        if (stopping_)
            return;
        wake_pending_ = false;
        lock.unlock();
        {
            std::lock_guard<std::mutex> waiters(mutex_);
            for (auto& [handle, waiter] : waiters_)
                fuse_notify_poll(waiter);
        }
        lock.lock();
    }
}

// One thread answers every request: none of them waits. It ends when told
// to, or when the kernel ends the connection.
void BoardFiles::serve()
{
    fuse_session* session = fuse_get_session(fuse_);
    fuse_buf buffer{};
    pollfd ready[2] = {{fuse_session_fd(session), POLLIN, 0}, {stop_, POLLIN, 0}};
    while (!fuse_session_exited(session)) {
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready[1].revents != 0 || (ready[0].revents & (POLLERR | POLLHUP)) != 0)
            break;
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN)
            continue;
        if (received <= 0)
            break;
        fuse_session_process_buf(session, &buffer);
    }
    std::free(buffer.mem);
}

BoardFiles::~BoardFiles()
{
    // The thread goes first: the device is closed by the unmount, which no
    // thread may be reading then.
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    waker_.join();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    loop_.join();
    close(stop_);
    fuse_unmount(fuse_);
    for (auto& [handle, waiter] : waiters_)
        destroy_waiter(waiter);
    waiters_.clear();
    fuse_destroy(fuse_);
    if (live_waiters_ != 0) {
        std::fprintf(stderr, "vboard: %ld poll handles of the board's files never given back\n",
                     live_waiters_);
        std::abort();
    }
}

void BoardFiles::destroy_waiter(fuse_pollhandle* waiter)
{
    if (waiter == nullptr)
        return;
    fuse_pollhandle_destroy(waiter);
    --live_waiters_;
}

void BoardFiles::wake_waiters()
{
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_pending_ = true;
    }
    wake_.notify_one();
}

void BoardFiles::keep_waiter(std::uint64_t handle, fuse_pollhandle* waiter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_waiters_;
    fuse_pollhandle*& kept = waiters_[handle];
    destroy_waiter(kept);
    kept = waiter;
}

void BoardFiles::forget_waiter(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto kept = waiters_.find(handle); kept != waiters_.end()) {
        destroy_waiter(kept->second);
        waiters_.erase(kept);
    }
}

#else
BoardFiles::BoardFiles(const std::string& folder, BoardState& state)
    : folder_(folder), state_(state)
{
    throw std::runtime_error("vboard was built without FUSE (libfuse3-dev), which serves the "
                             "virtual board's converter and GPIO line: rebuild with "
                             "libfuse3-dev installed");
}

BoardFiles::~BoardFiles() = default;
void BoardFiles::serve() {}
void BoardFiles::wake_until_stopped() {}
void BoardFiles::wake_waiters() {}
void BoardFiles::keep_waiter(std::uint64_t, fuse_pollhandle*) {}
void BoardFiles::forget_waiter(std::uint64_t) {}
#endif

} // namespace vboard
