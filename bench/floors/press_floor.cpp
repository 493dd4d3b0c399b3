// The floor for presswatch: blocks in poll without a time-out, so that it
// wakes only for an edge, then rewinds and reads the level. Given a number,
// it waits that many milliseconds at most instead, as presswatch does with 1:
// the same loop, to tell the time-out's cost from the rest.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    const int timeout = argc > 1 ? std::atoi(argv[1]) : -1;
    const int fd = open("/sys/class/gpio/gpio30/value", O_RDONLY);
    if (fd < 0)
        return 1;
    pollfd line{fd, POLLPRI, 0};
    for (;;) {
        if (poll(&line, 1, timeout) <= 0 || (line.revents & POLLPRI) == 0)
            continue;
        char level = 0;
        lseek(fd, 0, SEEK_SET);
        if (read(fd, &level, 1) == 1 && level == '1') {
            const char pressed[] = "Button is pressed\n";
            [[maybe_unused]] const ssize_t written = write(1, pressed, sizeof pressed - 1);
        }
    }
}
