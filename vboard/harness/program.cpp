// Program: a program under test, its output read line by line, its end
// waited for.
#include "program.hpp"

#include "proc_stat.hpp"
#include "spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vboard
{
namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Close-on-exec keeps these ends out of other programs launched later; a stray copy of a write end
// would stop the reader from ever seeing end of file.
void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
}

// Clamped at zero because poll takes a negative time-out as wait for ever. Fractions are dropped,
// so 0.4 ms left counts as none.
std::chrono::milliseconds left_until(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Polls the condition every millisecond until it holds or time runs out.
template <typename Condition> bool wait_until(Condition holds, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the clock, so a zero time-out still tests it once, and it
    // gets a last test after the final sleep.
    while (!holds()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

Program::Program(std::vector<std::string> argv)
{
    if (argv.empty())
        throw std::invalid_argument("Program needs a command");
    int out[2];
    int err[2];
    make_pipe(out);
    make_pipe(err);

    struct stat st {
    };
    // Linux shows a pipe descriptor in /proc as pipe:[inode], the same for both ends. An argument
    // equal to stdout_pipe becomes that text, say pipe:[4711], so the command can name its own
    // standard output.
    fstat(out[0], &st);
    const std::string pipe_name = "pipe:[" + std::to_string(st.st_ino) + "]";
    for (std::string& arg : argv)
        if (arg == stdout_pipe)
            arg = pipe_name;

    Launch how;
    how.argv = std::move(argv);
    const char* path = std::getenv("PATH");
    how.path = path != nullptr ? path : "/usr/bin:/bin";
    how.null_input = true;
    how.output = out[1];
    how.errors = err[1];
    how.own_group = true;
    // The three standard descriptors alone, as from a shell, whatever the
    // harness itself inherited.
    how.standard_descriptors_only = true;
    Launched launched;
    try {
        launched = launch(how);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so all four ends are
        // closed here.
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        throw;
    }
    pid_ = launched.pid;
    // The program must hold the only write ends, or reads here would not see end of file when it
    // exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // Said as the program's own standard error, so that a wrong path does
    // not read as a program that printed nothing.
    if (launched.exec_error != 0)
        err_buffer_ = cannot_run(how.argv[0], launched.exec_error);
}

Program::~Program()
{
    // A stored status means the process has been reaped and its number may belong to another by
    // now, so it is signalled only while unset. The waitpid after the kill leaves no zombie.
    if (!status_) {
        killpg(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0)
        close(out_);
    close(err_);
}

// Makes one read of at most 4096 bytes. False covers a time-out, end of file and an error alike;
// callers cannot tell them apart.
bool Program::fill(int fd, std::string& buffer, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Text from out_head_ on is not yet handed out; out_scanned_ marks how far the search for a
// newline has got, so a long line arriving in pieces is not searched again from its start.
std::optional<std::string> Program::read_line(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t from = std::max(out_head_, out_scanned_);
        const std::size_t newline = out_buffer_.find('\n', from);
        if (newline != std::string::npos && newline - out_head_ <= line_limit) {
            std::string line = out_buffer_.substr(out_head_, newline - out_head_);
            out_head_ = out_scanned_ = newline + 1;
            return line;
        }
        // An overlong line comes in pieces. With a limit of 4, "abcdefg" and a newline give "abcd"
        // plus the mark, then "efg" from the next call.
        if (out_buffer_.size() - out_head_ >= line_limit) {
            std::string piece = out_buffer_.substr(out_head_, line_limit) + cut_mark;
            out_head_ += line_limit;
            out_scanned_ = std::max(out_scanned_, out_head_);
            return piece;
        }
        out_scanned_ = out_buffer_.size();
        // What was handed out goes before more is read: the buffer holds
        // less than a line, and never more than a line and a read.
        if (out_head_ > 0) {
            out_buffer_.erase(0, out_head_);
            out_scanned_ -= out_head_;
            out_head_ = 0;
        }
        // Nothing more before the deadline, or the program closed its end.
        if (!fill(out_, out_buffer_, left_until(deadline)))
            return std::nullopt;
    }
}

std::vector<std::string> Program::read_lines_for(std::chrono::milliseconds span)
{
    // Fixed once, so the span covers the whole call and does not start afresh with each line. The
    // loop ends sooner if the program closes its output.
    const auto deadline = Clock::now() + span;
    std::vector<std::string> lines;
    while (auto line = read_line(left_until(deadline)))
        lines.push_back(*line);
    return lines;
}

std::string Program::read_stderr()
{
    // At most what was written before the call: the pipe's capacity and a
    // little more, whatever the program goes on writing.
    std::string chunk;
    // Bytes past stderr_limit are still drained, though not kept, so that a full pipe does not
    // block the program.
    for (std::size_t read = 0; read < std::size_t{1024} * 1024 && fill(err_, chunk, 0ms);) {
        read += chunk.size();
        // The mark takes the buffer past the limit; the min keeps the unsigned subtraction from
        // wrapping, and room is then 0. With a limit of 10, 8 bytes held and 5 read, 2 are kept
        // and the mark follows.
        const std::size_t room = stderr_limit - std::min(stderr_limit, err_buffer_.size());
        err_buffer_.append(chunk, 0, std::min(room, chunk.size()));
        if (chunk.size() > room && !err_cut_) {
            err_cut_ = true;
            err_buffer_ += cut_mark;
        }
        chunk.clear();
    }
    return err_buffer_;
}

// With no reader left, the program's next write raises SIGPIPE or fails with EPIPE. The -1 keeps
// the destructor from closing the number again; poll ignores it, so read_line still hands out
// buffered lines and then times out.
void Program::close_stdout()
{
    close(out_);
    out_ = -1;
}

// The kernel rounds the size up, to a page at least, so callers should count on the returned
// capacity and not on what they asked for.
int Program::limit_output(int bytes)
{
    const int capacity = fcntl(out_, F_SETPIPE_SZ, bytes);
    if (capacity < 0)
        throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
    return capacity;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin. The signal goes to
// the process alone, while the later SIGKILL goes to its whole group.
int Program::stop(int signal, std::chrono::milliseconds timeout)
{
    if (status_)
        return *status_;
    kill(pid_, signal);
    const bool ended = wait_until([&] { return !running(); }, timeout);
    if (!ended) {
        killpg(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Stored before the throw below, so that the destructor does not signal or wait for a
        // reaped process.
        status_ = status;
    }
    killpg(pid_, SIGKILL); // a wrapper's tracee, if any
    if (!ended)
        throw std::runtime_error(
            "the program did not end within " + std::to_string(timeout.count()) + " ms of signal " +
            std::to_string(signal) + " (" + strsignal(signal) + "); killed it");
    return *status_;
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout)
{
    if (!wait_until([&] { return !running(); }, timeout))
        return std::nullopt;
    return status_;
}

// Asking also reaps: the first call after the end stores the status that wait and stop return, and
// later calls answer from it.
bool Program::running()
{
    if (status_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

// Follows the first listed child down to a process without one, so that a wrapper is looked
// through: if 100 has child 101 and that has none, the answer is 101. An unreadable list ends the
// walk where it stands.
pid_t Program::inspected() const
{
    pid_t at = pid_;
    for (;;) {
        const std::string id = std::to_string(at);
        std::istringstream children(
            read_proc_file("/proc/" + id + "/task/" + id + "/children").value_or(""));
        pid_t child = 0;
        if (!(children >> child))
            return at;
        at = child;
    }
}

std::vector<std::string> Program::descriptor_targets() const
{
    std::vector<std::string> targets;
    const std::string dir = "/proc/" + std::to_string(inspected()) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return targets;
    while (const dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const std::string link = dir + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminating null, hence the explicit length. A link that cannot be read
        // becomes an empty entry, which descriptors() still counts.
        targets.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    closedir(d);
    return targets;
}

int Program::descriptors_on(const std::string& path) const
{
    // A path through a symbolic link (sysfs's class and bus folders link to
    // the devices' own) shows as the file's resolved path; the one resolved
    // last stands for a file gone since, whose descriptors still show it.
    std::string& resolved = resolved_[path];
    if (char* real = realpath(path.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    const std::vector<std::string> targets = descriptor_targets();
    // The emptiness test matters when the path has never resolved: an unreadable link's empty
    // target would otherwise match it.
    return static_cast<int>(std::count_if(targets.begin(), targets.end(), [&](const auto& t) {
        return t == path || (!resolved.empty() && t == resolved);
    }));
}

int Program::descriptors() const
{
    return static_cast<int>(descriptor_targets().size());
}

std::chrono::milliseconds Program::cpu_time() const
{
    const auto stat = read_proc_stat(inspected());
    const long long ticks = stat ? stat->ticks(14) + stat->ticks(15) : 0;
    // Multiplied before dividing to keep the fraction of a second: 25 ticks at 100 a second are
    // 250 ms. A process that is gone counts as 0.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

long Program::status_field(const std::string& name) const
{
    std::istringstream status(
        read_proc_file("/proc/" + std::to_string(inspected()) + "/status").value_or(""));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// The kernel's file starts with the system call's number, or with "running" for a process on a
// processor, or -1 for one blocked outside a call; the last two give nothing.
std::optional<long> Program::blocked_in() const
{
    std::istringstream file(
        read_proc_file("/proc/" + std::to_string(inspected()) + "/syscall").value_or(""));
    std::string first;
    if (!(file >> first) || first == "running" || first == "-1")
        return std::nullopt;
    return std::stol(first);
}

bool Program::wait_blocked_in(long syscall, std::chrono::milliseconds timeout) const
{
    return wait_until([&] { return blocked_in() == syscall; }, timeout);
}

bool Program::wait_holding(const std::string& path, std::chrono::milliseconds timeout) const
{
    // Exactly one descriptor, so a program holding the file open twice does not satisfy the wait.
    return wait_until([&] { return descriptors_on(path) == 1; }, timeout);
}

} // namespace vboard
