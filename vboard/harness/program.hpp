// Program: how tests and benchmarks start a program and read it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vboard
{

// A program under test, started with standard input on /dev/null and its
// standard output and standard error on pipes, in a process group of its own
// so that a wrapper (strace) and the program go down together. A command that
// cannot be run says why on its standard error and exits with status 127.
class Program
{
public:
    // Any argument that is exactly stdout_pipe is replaced by the name the
    // kernel gives the program's standard output ("pipe:[INODE]"), so that a
    // wrapper can single out that descriptor (strace -P).
    static constexpr const char* stdout_pipe = "{stdout}";

    explicit Program(std::vector<std::string> argv);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // Where its standard output arrives, for poll(2); read it with read_line.
    int output_fd() const { return out_; }

    // The longest line read_line hands out whole. A longer one comes in
    // pieces of this many bytes, each but the last ending in cut_mark, so
    // that a program that prints without a newline holds the reader's
    // memory at one piece.
    static constexpr std::size_t line_limit = std::size_t{64} * 1024;
    static constexpr const char* cut_mark = " [line cut]";
    // What read_stderr keeps of standard error; the rest is read and
    // dropped, the text ending in cut_mark.
    static constexpr std::size_t stderr_limit = std::size_t{64} * 1024;

    // The next line of standard output without its newline (or the next
    // piece of a long one), or nothing if none is complete before the
    // time-out. Each byte is looked at once, however the line arrives.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Every line that arrives within the span.
    std::vector<std::string> read_lines_for(std::chrono::milliseconds span);
    // What the program has written to standard error so far (its first
    // stderr_limit bytes); a program that writes there without end has
    // what came before the call read, no more.
    std::string read_stderr();
    // Stops reading its standard output, as a reader that goes away does: its
    // next write fails with EPIPE (or SIGPIPE ends it).
    void close_stdout();
    // Shrinks the pipe of its standard output to about `bytes` (the kernel
    // rounds up to whole pages), so that a reader who falls behind fills it
    // after a few lines; returns the capacity the pipe then has.
    int limit_output(int bytes);

    // Sends the signal and reaps the program; returns its wait status. A
    // program still running after the time-out is killed, and stop throws
    // std::runtime_error saying so. The default is a bound on a hang: a
    // loaded machine may take seconds to schedule the program's end.
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the program to end by itself; its wait status, or nothing
    // when it still runs after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Whether the program is still running.
    bool running();

    // The queries below look at the program itself, not at a wrapper: they
    // follow the chain of first children (strace -> program) to its end.
    pid_t inspected() const;

    // How many of its descriptors refer to the path, and how many it holds.
    int descriptors_on(const std::string& path) const;
    int descriptors() const;
    // User and system CPU time used so far.
    std::chrono::milliseconds cpu_time() const;
    // A numeric field of /proc/PID/status, such as VmRSS (in kB) or
    // voluntary_ctxt_switches; -1 if absent.
    long status_field(const std::string& name) const;
    // The system call it is blocked in, if any (from /proc/PID/syscall).
    std::optional<long> blocked_in() const;
    // Waits until it is blocked in that system call; false on time-out.
    bool wait_blocked_in(long syscall, std::chrono::milliseconds timeout) const;
    // Waits until it holds exactly one descriptor on the path; false on
    // time-out. Edges only reach a reader that has the attribute open.
    bool wait_holding(const std::string& path, std::chrono::milliseconds timeout) const;

private:
    // Where each open descriptor points (the targets of /proc/PID/fd/*).
    std::vector<std::string> descriptor_targets() const;
    bool fill(int fd, std::string& buffer, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Standard output read and not yet handed out starts at out_head_; the
    // bytes before out_scanned_ hold no newline.
    std::string out_buffer_;
    std::size_t out_head_ = 0;
    std::size_t out_scanned_ = 0;
    std::string err_buffer_;
    bool err_cut_ = false;
    std::optional<int> status_;
    // What each path asked about in descriptors_on resolved to last.
    mutable std::map<std::string, std::string> resolved_;
};

} // namespace vboard
