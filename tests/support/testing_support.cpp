#include "testing_support.hpp"

#include "lockstep.hpp"
#include "virtual_board.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testing_support
{

const std::string& gpio_line_error()
{
    static const std::string why = []() -> std::string {
        if (!sandbox_error().empty())
            return "no virtual board: " + sandbox_error();
        try {
            vboard::VirtualBoard board;
            board.serve_gpio();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }();
    return why;
}

std::string strace_path()
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::vector<std::string> command_for(const char* built, const char* variable)
{
    std::vector<std::string> command;
    if (const char* emulator = std::getenv("MONITORS_EMULATOR")) {
        std::istringstream words(emulator);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    const char* chosen = std::getenv(variable);
    command.push_back(chosen != nullptr && *chosen != '\0' ? chosen : built);
    return command;
}

bool emulated()
{
    const char* emulator = std::getenv("MONITORS_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

std::vector<std::string> with_args(std::vector<std::string> command,
                                   const std::vector<std::string>& args)
{
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

namespace
{

std::vector<std::string> under_strace(const std::vector<std::string>& program,
                                      std::vector<std::string> options,
                                      const std::string& trace_file)
{
    std::vector<std::string> argv = {strace_path(), "-f", "-o", trace_file};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

} // namespace

std::string volts_line(unsigned long long count)
{
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.2g V", static_cast<double>(count) / 4096 * 1.8);
    return printed;
}

std::vector<std::string> with_fault(const std::vector<std::string>& program, const Fault& fault)
{
    std::vector<std::string> options = {
        "-e", "trace=" + fault.syscall, "-e",
        "inject=" + fault.syscall + ":" +
            (fault.error.rfind("retval=", 0) == 0 ? fault.error : "error=" + fault.error) +
            ":when=" + fault.when};
    if (!fault.on.empty())
        options.insert(options.begin(), {"-P", fault.on});
    return under_strace(program, options, "/dev/null");
}

std::vector<std::string> traced(const std::vector<std::string>& program, const std::string& trace,
                                const std::string& trace_file, const std::string& on)
{
    std::vector<std::string> options = {"-e", "trace=" + trace};
    if (!on.empty())
        options.insert(options.begin(), {"-P", on});
    return under_strace(program, options, trace_file);
}

std::vector<Call> read_strace_log(const std::string& trace_file)
{
    // "PID name(args) = result", the PID there because of -f.
    static const std::regex completed(R"(^(?:\d+ +)?(\w+)\((.*)\) += (.*)$)");
    std::ifstream file(trace_file);
    if (!file)
        throw std::runtime_error("cannot read the strace log " + trace_file + ": " +
                                 std::strerror(errno));
    std::vector<Call> calls;
    for (std::string line; std::getline(file, line);) {
        std::smatch m;
        if (std::regex_match(line, m, completed))
            calls.push_back({m[1], m[2], m[3]});
    }
    return calls;
}

std::string temporary_file(const std::string& stem)
{
    std::string name = vboard::temporary_template(stem);
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot make a temporary file " + name + ": " +
                                 std::strerror(errno));
    close(fd);
    return name;
}

std::string temporary_folder(const std::string& stem)
{
    std::string name = vboard::temporary_template(stem);
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder " + name + ": " +
                                 std::strerror(errno));
    return name;
}

TraceFile::TraceFile() : path_(temporary_file("monitor-trace")) {}

TraceFile::~TraceFile()
{
    std::remove(path_.c_str());
}

} // namespace testing_support
