// The harness side of the sleep shim: where it is, and the lock step that
// lets a test hold a program's sleeps.
#include "lockstep.hpp"

#include "common/errors.hpp"
#include "shim/lockstep_names.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vboard
{
namespace
{

// AddressSanitizer insists on being the first library loaded; the shim
// only replaces two functions it does not intercept.
std::string asan_options()
{
    const char* given = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (given != nullptr ? std::string(given) + ":" : "") +
           "verify_asan_link_order=0";
}

} // namespace

std::vector<std::string> no_sleep_environment()
{
    // A program run under qemu-user needs the shim built for its own
    // architecture, handed to it alone: through QEMU_SET_ENV the emulator
    // sets LD_PRELOAD for the program and not for itself.
    const char* other = std::getenv("VBOARD_SLEEP_SHIM");
    if (other != nullptr && *other != '\0')
        return {std::string("QEMU_SET_ENV=LD_PRELOAD=") + other, asan_options()};
    return {std::string("LD_PRELOAD=") + VBOARD_BUILT_SLEEP_SHIM, asan_options()};
}

std::vector<std::string> with_environment(const std::vector<std::string>& settings,
                                          const std::vector<std::string>& command)
{
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string temporary_template(const std::string& stem)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "-XXXXXX";
}

LockStep::LockStep()
{
    std::string name = temporary_template("vboard-lockstep");
    if (mkdtemp(name.data()) == nullptr)
        throw_errno("mkdtemp " + name);
    folder_ = name;
    if (mkfifo((folder_ + lockstep_names::tick).c_str(), 0600) != 0 ||
        mkfifo((folder_ + lockstep_names::go).c_str(), 0600) != 0)
        throw_errno("mkfifo in " + folder_);
    // Opened so that neither end waits for the program: the program's opens
    // then find a reader on tick and a writer on go.
    tick_ = open((folder_ + lockstep_names::tick).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    go_ = open((folder_ + lockstep_names::go).c_str(), O_RDWR | O_CLOEXEC);
    if (tick_ < 0 || go_ < 0)
        throw_errno("open the lock-step FIFOs");
}

LockStep::~LockStep()
{
    close(tick_);
    close(go_);
    unlink((folder_ + lockstep_names::tick).c_str());
    unlink((folder_ + lockstep_names::go).c_str());
    rmdir(folder_.c_str());
}

std::vector<std::string> LockStep::environment() const
{
    std::vector<std::string> settings = no_sleep_environment();
    settings.push_back(std::string(lockstep_names::variable) + "=" + folder_);
    return settings;
}

bool LockStep::wait_pass(std::chrono::milliseconds timeout)
{
    pollfd tick{tick_, POLLIN, 0};
    if (poll(&tick, 1, static_cast<int>(timeout.count())) <= 0 || (tick.revents & POLLIN) == 0)
        return false;
    char byte = 0;
    if (read(tick_, &byte, 1) != 1)
        return false;
    return true;
}

void LockStep::go()
{
    const char byte = 'g';
    if (write(go_, &byte, 1) != 1)
        throw_errno("write to the lock-step FIFO");
}

} // namespace vboard
