// What the suites share besides the fixture: whether a board can be had,
// how to find and wrap the programs under test, volts lines, attribute
// reads and writes, how to read what strace saw, temporary files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support
{

// Why the sandbox could not be entered; empty when it was.
const std::string& sandbox_error();
// The machine's host name, read before the sandbox was entered.
const std::string& machine_host_name();
// Why the board's GPIO line cannot be served here (no usable FUSE), found by
// serving it once on a board of the test's own; empty when it can.
const std::string& gpio_line_error();
// Full path of strace, or empty when it is not installed.
std::string strace_path();

// The command that runs a program under test: the one built beside the
// tests, or the one the environment variable names (a cross-built binary,
// say), behind the words of MONITORS_EMULATOR when that is set
// ("qemu-arm -L /usr/arm-linux-gnueabihf").
std::vector<std::string> command_for(const char* built, const char* variable);
// Whether the programs run under an emulator, whose own system calls strace
// would see instead of theirs.
bool emulated();

// voltprobe's line for a count: the exact value count * 1.8 / 4096 with two
// significant digits, an exact tie to the even digit, in the form of
// printf's %g, and " V". Worked out in whole numbers, not by voltprobe's
// steps in floating point; the one oracle of the suites, itself checked
// against awk's printf (support_test.cpp).
std::string volts_line(unsigned long long count);

// Counts and their lines worked out by hand, the edges of each rounding
// among them: the oracle is held against them (support_test.cpp), and
// voltprobe must print them (voltprobe_test.cpp).
struct CountLine {
    unsigned long long count;
    const char* line;
};
const std::vector<CountLine>& documented_lines();

// An attribute written as a shell's echo writes it, in one write: 0 when the
// whole text was taken, or the errno of the open or the write.
int write_attribute(const std::string& path, const std::string& text);
// An attribute's whole text from a fresh open, read to its end; where the
// open or a read fails, what came before and that errno in *error.
std::string read_attribute(const std::string& path, int* error = nullptr);

std::vector<std::string> with_args(std::vector<std::string> command,
                                   const std::vector<std::string>& args);

// A failure strace injects into the program's calls of one kind on one
// descriptor: the path it was opened by, or vboard::Program::stdout_pipe;
// with `on` empty, into every call of that kind.
struct Fault {
    std::string on;
    std::string syscall; // "read"
    std::string error;   // "EIO", or "retval=0" for a call that returns that
    std::string when;    // the calls it hits, counted from 1: "2", "5..7"
};

// The program under strace with the fault injected; the trace is dropped,
// so the program's standard error stays its own.
std::vector<std::string> with_fault(const std::vector<std::string>& program, const Fault& fault);

// The program under strace, tracing the calls that `trace` names (strace's
// "-e trace=" list) into trace_file; given a path, only the calls on it.
std::vector<std::string> traced(const std::vector<std::string>& program, const std::string& trace,
                                const std::string& trace_file, const std::string& on = "");

// One completed system call of a trace: name(args) = result.
struct Call {
    std::string name;
    std::string args;
    std::string result;
};

// The completed calls of an strace log, in order. Signals, the exit and a
// call that a kill cut off are left out. Throws std::runtime_error when the
// log cannot be read.
std::vector<Call> read_strace_log(const std::string& trace_file);

// A new file or folder STEM-XXXXXX in $TMPDIR (or /tmp); throws
// std::runtime_error naming the path and the reason when it cannot be made.
std::string temporary_file(const std::string& stem);
std::string temporary_folder(const std::string& stem);

// A temporary file for a trace, removed afterwards; throws as
// temporary_file does.
class TraceFile
{
public:
    TraceFile();
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    const std::string& path() const { return path_; }
    std::vector<Call> calls() const { return read_strace_log(path_); }

private:
    std::string path_;
};

// A temporary folder holding one symbolic link NAME -> TARGET, removed
// afterwards: what a board's set-up puts in /run/monitors-board/gpio or
// /run/monitors-board/iio for the monitors' units to bind. Throws as
// temporary_folder does.
class LinkFolder
{
public:
    LinkFolder(const std::string& name, const std::string& target);
    ~LinkFolder();
    LinkFolder(const LinkFolder&) = delete;
    LinkFolder& operator=(const LinkFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string link_;
};

// The program in a mount namespace of its own where each folder (first) is
// bound over a mount point (second), as the monitors' units do on a board
// whose line or converter is not at the fixed paths (util-linux's unshare
// and mount). The program is exec'd: it keeps the process.
std::vector<std::string> with_binds(const std::vector<std::string>& program,
                                    const std::vector<std::pair<std::string, std::string>>& binds);

} // namespace testing_support
