// spawn: fork and exec with everything made before the fork.
#include "spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace vboard
{
namespace
{

// Marks every descriptor from 3 on to close at exec; the report pipe, which
// must stay open until then, is closed by exec too.
void close_others_at_exec(int report)
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11 close them now, around the report pipe.
    if (report > 3)
        close_range(3, static_cast<unsigned>(report) - 1, 0);
    close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
}

// The child's whole life: async-signal-safe calls only, then exec; a failed
// exec sends its errno down the report pipe.
[[noreturn]] void become(const Launch& how, const char* path, char* const argv[],
                         char* const envp[], int report)
{
    if (how.own_group)
        setpgid(0, 0);
    if (how.plain_signals) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction plain {
        };
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(SIGPIPE, &plain, nullptr);
    }
    if (how.null_input) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
    }
    if (how.output >= 0)
        dup2(how.output, STDOUT_FILENO);
    if (how.errors >= 0)
        dup2(how.errors, STDERR_FILENO);
    if (how.standard_descriptors_only)
        close_others_at_exec(report);
    execve(path, argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(report, &error, sizeof error);
    _exit(127);
}

} // namespace

std::string find_program(const std::string& name, const std::string& path)
{
    if (name.find('/') != std::string::npos)
        return name;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t colon = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {
        };
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return name;
}

std::string cannot_run(const std::string& name, int error)
{
    return "vboard: cannot run " + name + ": " + std::strerror(error) + "\n";
}

namespace
{

// The strings as exec takes them: pointers into them, then a null one.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (std::string& each : strings)
        list.push_back(each.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

Launched launch(const Launch& how)
{
    if (how.argv.empty())
        throw std::invalid_argument("launch needs a command");
    const std::string program = find_program(how.argv[0], how.path);
    std::vector<std::string> strings = how.argv;
    std::vector<char*> argv = pointers(strings);
    std::vector<std::string> settings = how.environment;
    std::vector<char*> envp = pointers(settings);
    char* const* env = how.environment.empty() ? environ : envp.data();

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    Launched launched;
    launched.pid = fork();
    if (launched.pid == 0)
        become(how, program.c_str(), argv.data(), env, report[1]);
    const int fork_error = errno;
    close(report[1]);
    if (launched.pid < 0) {
        close(report[0]);
        throw std::system_error(fork_error, std::generic_category(), "fork");
    }
    if (how.own_group)
        setpgid(launched.pid, launched.pid);
    // The pipe closes at exec: end of file says the program runs.
    int error = 0;
    ssize_t n = 0;
    do
        n = read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error))
        launched.exec_error = error;
    return launched;
}

} // namespace vboard
