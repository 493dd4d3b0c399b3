// Loaded into a conformance client with LD_PRELOAD, it makes the GPIO line
// or the converter the client sees deviate from the kernel's in one known
// way, named by CONFORMANCE_DEVIATION, so that a test can show the table
// catches it:
//   blocked-wait-sleeps  a wait on gpio30/value that finds no report within
//                        its first 50 ms is never woken (it sleeps its
//                        time-out through): an edge during a blocked wait is
//                        lost
//   none-edge-reports    after edge "none" a wait on value that would time
//                        out reports POLLPRI|POLLERR
//   read-skips-a-byte    a read of value that does not start at offset 0
//                        starts a byte further on
//   edge-takes-any-word  a write to gpio30/edge that the line refuses with
//                        EINVAL is taken
//   edge-never-reports   a wait on gpio30/edge sleeps its time-out through,
//                        as on a file without kernfs's poll: a fresh open of
//                        edge is never reported
//   export-taken-twice   a write to export that the kernel refuses with
//                        EBUSY (the line is exported already) is taken
//   converter-read-torn  the first read from the start of in_voltage0_raw
//                        once a sweep of the converter has started (the
//                        client starts its converter setter to sweep) finds
//                        it empty, as a reader racing a writer that replaces
//                        the file would: however few reads a loaded machine
//                        makes during one sweep
//   unexported-wait-reports-err-alone
//                        once line 30 is unexported (a write to unexport
//                        taken) and until it is exported again, a wait on a
//                        value file that reports gives POLLERR without
//                        POLLPRI: a client that takes POLLERR alone for an
//                        edge passes what the kernel never does
//   unexported-reads-go-on
//                        once line 30 is unexported and until it is exported
//                        again, a read of a value file held open that fails
//                        with ENODEV gives "0\n", as a board that keeps the
//                        line's attribute behind a removed folder would
//   converter-back-reads-afresh
//                        a read of in_voltage0_raw on a descriptor that fails
//                        with ENODEV gives what the attribute reads afresh
//                        where it opens again: a file held open across the
//                        converter's removal reads the new converter once it
//                        is back, as a board that finds the attribute again
//                        by its name would
// Each touches only the calls on those files; any other name, or none,
// changes nothing.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{

enum class Deviation {
    none,
    blocked_wait_sleeps,
    none_edge_reports,
    read_skips_a_byte,
    edge_any_word,
    edge_never_reports,
    export_taken_twice,
    converter_read_torn,
    unexported_err_alone,
    unexported_reads_go_on,
    converter_back_afresh
};

Deviation deviation()
{
    static const Deviation chosen = [] {
        const char* name = std::getenv("CONFORMANCE_DEVIATION");
        const std::string word = name != nullptr ? name : "";
        const std::pair<const char*, Deviation> names[] = {
            {"blocked-wait-sleeps", Deviation::blocked_wait_sleeps},
            {"none-edge-reports", Deviation::none_edge_reports},
            {"read-skips-a-byte", Deviation::read_skips_a_byte},
            {"edge-takes-any-word", Deviation::edge_any_word},
            {"edge-never-reports", Deviation::edge_never_reports},
            {"export-taken-twice", Deviation::export_taken_twice},
            {"converter-read-torn", Deviation::converter_read_torn},
            {"unexported-wait-reports-err-alone", Deviation::unexported_err_alone},
            {"unexported-reads-go-on", Deviation::unexported_reads_go_on},
            {"converter-back-reads-afresh", Deviation::converter_back_afresh},
        };
        for (const auto& [known, which] : names)
            if (word == known)
                return which;
        return Deviation::none;
    }();
    return chosen;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The path the descriptor is open on, without the mark of a removed one
// (" (deleted)"); empty when it cannot be told.
std::string path_of(int fd)
{
    const int saved = errno;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0)
        return {};
    std::string path(target, static_cast<std::size_t>(n));
    const std::string removed = " (deleted)";
    if (ends_with(path, removed))
        path.resize(path.size() - removed.size());
    return path;
}

// Whether the descriptor is open on a path ending in the suffix (a removed
// file included).
bool on(int fd, const char* suffix)
{
    return ends_with(path_of(fd), suffix);
}

// Set by a write of "none" to edge, cleared by any other edge or an export.
bool edge_is_none = false;
// Reads of the converter's attribute since its converter setter last started
// a sweep; -1 while none has since it last started to do anything else.
std::atomic<int> converter_reads{-1};
// Set by a write to unexport that was taken, cleared by one to export.
bool line_unexported = false;

template <typename F> F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    if (deviation() == Deviation::edge_never_reports && count == 1 && timeout >= 0 &&
        on(fds[0].fd, "/gpio30/edge")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        fds[0].revents = 0;
        return 0;
    }
    if (count != 1 || !on(fds[0].fd, "/gpio30/value"))
        return real(fds, count, timeout);
    if (deviation() == Deviation::blocked_wait_sleeps && timeout > 50) {
        const int n = real(fds, count, 50);
        if (n != 0)
            return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout - 50));
        return 0;
    }
    const int n = real(fds, count, timeout);
    if (deviation() == Deviation::none_edge_reports && edge_is_none && n == 0) {
        fds[0].revents = POLLPRI | POLLERR;
        return 1;
    }
    if (deviation() == Deviation::unexported_err_alone && line_unexported && n > 0)
        fds[0].revents = static_cast<short>(fds[0].revents & ~POLLPRI);
    return n;
}

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (deviation() == Deviation::read_skips_a_byte && on(fd, "/gpio30/value") &&
        lseek(fd, 0, SEEK_CUR) > 0)
        lseek(fd, 1, SEEK_CUR);
    if (deviation() == Deviation::converter_read_torn && on(fd, "/in_voltage0_raw") &&
        lseek(fd, 0, SEEK_CUR) == 0 && converter_reads >= 0 && ++converter_reads == 1)
        return 0;
    const ssize_t n = real(fd, buffer, size);
    if (n >= 0 || errno != ENODEV)
        return n;
    if (deviation() == Deviation::unexported_reads_go_on && line_unexported &&
        on(fd, "/gpio30/value") && size >= 2) {
        std::memcpy(buffer, "0\n", 2);
        return 2;
    }
    if (deviation() == Deviation::converter_back_afresh && on(fd, "/in_voltage0_raw")) {
        const int again = open(path_of(fd).c_str(), O_RDONLY | O_CLOEXEC);
        if (again >= 0) {
            // From where the held file stands, which the read moves on.
            const off_t at = lseek(fd, 0, SEEK_CUR);
            const ssize_t m = pread(again, buffer, size, at < 0 ? 0 : at);
            close(again);
            if (m > 0 && at >= 0)
                lseek(fd, at + m, SEEK_SET);
            return m;
        }
        errno = ENODEV;
    }
    return n;
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const environment[])
{
    static const auto real =
        next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[])>("posix_spawn");
    converter_reads =
        argv[0] != nullptr && argv[1] != nullptr && std::strcmp(argv[1], "sweep") == 0 ? 0 : -1;
    return real(pid, path, actions, attributes, argv, environment);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const bool edge = on(fd, "/gpio30/edge");
    const bool exporting = on(fd, "/gpio/export");
    const bool unexporting = on(fd, "/gpio/unexport");
    if (edge)
        edge_is_none = std::string(static_cast<const char*>(buffer), size).rfind("none", 0) == 0;
    else if (exporting || unexporting)
        edge_is_none = false;
    const ssize_t n = real(fd, buffer, size);
    if (n >= 0 && (exporting || unexporting))
        line_unexported = unexporting;
    if (deviation() == Deviation::edge_any_word && edge && n < 0 && errno == EINVAL)
        return static_cast<ssize_t>(size);
    if (deviation() == Deviation::export_taken_twice && n < 0 && errno == EBUSY &&
        on(fd, "/gpio/export"))
        return static_cast<ssize_t>(size);
    return n;
}
