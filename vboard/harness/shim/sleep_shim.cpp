// Loaded into a program under test with LD_PRELOAD: its sleeps return at
// once, so that a loop that pauses 500 ms between passes runs flat out, and
// in lock step with the harness when VBOARD_LOCKSTEP names a folder holding
// the FIFOs "tick" and "go": each sleep writes one byte to tick, then waits
// for one byte on go before it returns. The sleep itself still reaches the
// kernel, with a zero duration, so the program's system calls stay the same.
#include "lockstep_names.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace
{

int tick_fd = -1;
int go_fd = -1;
bool lockstep_checked = false;

void open_lockstep()
{
    lockstep_checked = true;
    const char* folder = std::getenv(vboard::lockstep_names::variable);
    if (folder == nullptr || *folder == '\0')
        return;
    tick_fd =
        open((std::string(folder) + vboard::lockstep_names::tick).c_str(), O_WRONLY | O_CLOEXEC);
    go_fd = open((std::string(folder) + vboard::lockstep_names::go).c_str(), O_RDONLY | O_CLOEXEC);
}

// One pass done: tell the harness, and wait until it says go. A harness that
// went away lets the program run on freely.
void step()
{
    const int saved = errno;
    if (!lockstep_checked)
        open_lockstep();
    if (tick_fd >= 0 && go_fd >= 0) {
        char byte = 't';
        if (write(tick_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 1) {
            close(tick_fd);
            close(go_fd);
            tick_fd = go_fd = -1;
        }
    }
    errno = saved;
}

const timespec no_time = {0, 0};

} // namespace

extern "C" int nanosleep(const timespec*, timespec* remaining)
{
    step();
    using Real = int (*)(const timespec*, timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nanosleep"));
    return real(&no_time, remaining);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec*, timespec* remaining)
{
    step();
    using Real = int (*)(clockid_t, int, const timespec*, timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    // An absolute sleep to a time already past returns at once as well.
    return real(clock, flags & ~TIMER_ABSTIME, &no_time, remaining);
}
