// Waits for edges on GPIO line 30 through its sysfs value attribute and
// reports each one after which the line reads 1.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <unistd.h>

int main()
{
    int fd = open("/sys/class/gpio/gpio30/value", O_RDONLY);
    pollfd fdset;
    char c[2] = {0, 0};

    std::memset(&fdset, 0, sizeof(fdset));
    fdset.fd = fd;
    fdset.events = POLLPRI;
    fdset.revents = 0;

    for (;;) {
        // Until the line is exported (or after it went away) there is no
        // attribute to wait on: try to open it again on every pass.
        if (fdset.fd < 0) {
            fd = open("/sys/class/gpio/gpio30/value", O_RDONLY);
            fdset.fd = fd;
        }

        // sysfs raises POLLPRI on the value attribute at each selected edge.
        int ready = poll(&fdset, 1, 1);
        if (ready < 0) {
            std::cout.clear();
            std::cout << "poll() failed" << std::endl;
        }

        if (fdset.revents & POLLPRI) {
            c[0] = 0;
            // The attribute yields the current level only when read from
            // offset 0.
            lseek(fdset.fd, 0, SEEK_SET);
            int size = static_cast<int>(read(fdset.fd, c, 1));
            int value = -1;
            if (size != -1) {
                value = std::atoi(c);
            } else {
                // An unexported line keeps answering every wait at once and
                // every read with an error: drop it and wait for a new export.
                close(fdset.fd);
                fd = -1;
                fdset.fd = fd;
            }
            if (value == 1) {
                std::cout.clear();
                std::cout << "Button is pressed" << std::endl;
            }
        }
    }
}
