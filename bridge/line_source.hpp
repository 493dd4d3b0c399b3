// LineSource: where the bridge takes the button's line from. The kernel's
// GPIO character device on a board (ChardevLine), a line a test drives on
// the desk.
#pragma once

#include <cstdint>
#include <vector>

namespace bridge
{

// One edge of the line, in the order the kernel saw them: the level on the
// pin after it (rising: high), and its place in the kernel's count of the
// request's events, in which a gap is edges the kernel's queue dropped.
struct LineEvent {
    bool rising = false;
    std::uint64_t seqno = 0;
};

class LineSource
{
public:
    virtual ~LineSource() = default;
    // A descriptor that poll(2) shows readable (POLLIN) while events wait to
    // be read, and POLLERR or POLLHUP once the line is gone.
    virtual int event_fd() const = 0;
    // Appends the events that wait, without blocking: 0, or an errno
    // (ENODEV: the line's chip went away).
    virtual int read_events(std::vector<LineEvent>& events) = 0;
    // The pin's level now (true: high), or an errno in *error.
    virtual bool level(int* error) = 0;
};

} // namespace bridge
