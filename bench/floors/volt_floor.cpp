// The floor for voltprobe's pass: the same open, read, parse, print, pause
// and close, with plain system calls and no streams.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Prints one voltage line per pass for ever; a pass whose open, read or parse fails prints nothing
// but still takes the pause.
int main()
{
    const char* path = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
    char text[4096];
    char line[64];
    for (;;) {
        const int fd = open(path, O_RDONLY);
        if (fd >= 0) {
            const ssize_t n = read(fd, text, sizeof text - 1);
            if (n > 0) {
                text[n] = '\0';
                if (char* newline = std::strchr(text, '\n'))
                    *newline = '\0';
                char* end = nullptr;
                errno = 0;
                const unsigned long long raw = std::strtoull(text, &end, 10);
                // Text without leading digits leaves end at text, and a count too large for the
                // type sets ERANGE, which is why errno is cleared first. A count of 1234 gives
                // 1234 / 4096 * 1.8 = 0.542, printed as 0.54 V.
                if (end != text && errno != ERANGE) {
                    const int length = std::snprintf(line, sizeof line, "%.2g V\n",
                                                     static_cast<double>(raw) / 4096 * 1.8);
                    [[maybe_unused]] const ssize_t written =
                        write(1, line, static_cast<std::size_t>(length));
                }
            }
        }
        const timespec pause = {0, 500000000};
        nanosleep(&pause, nullptr);
        if (fd >= 0)
            close(fd);
    }
}
