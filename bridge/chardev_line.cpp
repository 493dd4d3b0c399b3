// ChardevLine: the line's request, events and level through the uAPI v2
// ioctls of linux/gpio.h.
#include "chardev_line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bridge
{
namespace
{

// The kernel's error for a driver that has no such feature (ENOTSUPP) is
// not in the C library's list.
constexpr int kernel_enotsupp = 524;

// The length is capped at the field's size, so a name that fills its array without a zero byte is
// not read past the end.
std::string text_of(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Empty for a node that cannot be opened or does not answer as a chip; find_chip then passes over
// it and goes on with the next.
std::optional<Chip> chip_at(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    gpiochip_info info{};
    const int answer = ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
    close(fd);
    if (answer < 0)
        return std::nullopt;
    return Chip{path, text_of(info.name, sizeof info.name), text_of(info.label, sizeof info.label),
                info.lines};
}

} // namespace

ChipSearch find_chip(const std::string& label, unsigned offset, const std::string& dev)
{
    ChipSearch search;
    std::vector<std::string> nodes;
    if (DIR* folder = opendir(dev.c_str())) {
        while (const dirent* entry = readdir(folder))
            if (std::strncmp(entry->d_name, "gpiochip", 8) == 0)
                nodes.push_back(dev + "/" + entry->d_name);
        closedir(folder);
    }
    // readdir promises no order. Sorted as text (gpiochip10 before gpiochip2), the list of labels
    // comes out the same on each search, so the serving loop in main.cpp can compare reasons as
    // strings and say an unchanged one once.
    std::sort(nodes.begin(), nodes.end());
    int matching = 0;
    for (const std::string& node : nodes) {
        const auto chip = chip_at(node);
        if (!chip)
            continue;
        search.labels +=
            (search.labels.empty() ? "" : ", ") + chip->label + " (" + chip->name + ")";
        if (chip->label == label) {
            ++matching;
            // With several matches the last one stays here, and the result tells the caller not to
            // use it. It is also set for no_line, whose message needs the number of lines.
            search.chip = *chip;
        }
    }
    // Even a chip with an empty label adds its name in brackets, so this is empty only where no
    // node answered. Further down, a chip of 54 lines takes offsets 0 to 53, and 54 gives no_line.
    if (search.labels.empty())
        search.result = Found::no_devices;
    else if (matching == 0)
        search.result = Found::no_chip;
    else if (matching > 1)
        search.result = Found::several_chips;
    else if (offset >= search.chip.lines)
        search.result = Found::no_line;
    else
        search.result = Found::found;
    return search;
}

std::optional<LineInfo> line_info(const Chip& chip, unsigned offset)
{
    const int fd = open(chip.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Zeroed because the v2 ioctls refuse a structure whose padding is not zero.
    gpio_v2_line_info info{};
    info.offset = offset;
    const int answer = ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info);
    close(fd);
    if (answer < 0)
        return std::nullopt;
    LineInfo line;
    line.used = (info.flags & GPIO_V2_LINE_FLAG_USED) != 0;
    line.consumer = text_of(info.consumer, sizeof info.consumer);
    // The count is checked against the array's size too. Where no debounce attribute is listed,
    // debounce_us keeps its 0.
    for (unsigned i = 0; i < info.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i)
        if (info.attrs[i].id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE)
            line.debounce_us = info.attrs[i].debounce_period_us;
    return line;
}

ChardevLine::ChardevLine(const Chip& chip, unsigned offset, unsigned debounce_ms, int* error)
{
    *error = 0;
    const int device = open(chip.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        *error = errno;
        return;
    }
    gpio_v2_line_request request{};
    request.offsets[0] = offset;
    request.num_lines = 1;
    // One byte short of the zeroed field, so a terminating zero remains. probe() in main.cpp
    // compares this name to recognise a running bridge.
    std::strncpy(request.consumer, consumer, sizeof request.consumer - 1);
    request.config.flags =
        GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    // The kernel's own limit: its queue then holds what a long stall of the
    // bridge leaves unread.
    request.event_buffer_size = GPIO_V2_LINES_MAX * 16;
    if (debounce_ms != 0) {
        request.config.num_attrs = 1;
        request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        request.config.attrs[0].attr.debounce_period_us = debounce_ms * 1000;
        // Bit n of the mask stands for offsets[n], so 1 applies the period to the one line asked
        // for. The period is in microseconds: 20 ms becomes 20000.
        request.config.attrs[0].mask = 1;
    }
    int answer = ioctl(device, GPIO_V2_GET_LINE_IOCTL, &request);
    // EINVAL can have other causes than the debounce; the second request then fails as well and
    // its errno is the one reported. After a retry kernel_debounces_ stays false, which leaves the
    // debounce to the bridge.
    if (answer < 0 && debounce_ms != 0 && (errno == EINVAL || errno == kernel_enotsupp)) {
        request.config.num_attrs = 0;
        answer = ioctl(device, GPIO_V2_GET_LINE_IOCTL, &request);
    } else if (answer == 0) {
        kernel_debounces_ = debounce_ms != 0;
    }
    if (answer < 0)
        *error = errno;
    else
        fd_ = request.fd;
    // The line's descriptor does not depend on the chip's, which was needed only for the request.
    close(device);
    // read_events reads until nothing is left, and the serving loop would hang in its last read if
    // the descriptor blocked.
    if (fd_ >= 0)
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

ChardevLine::~ChardevLine()
{
    if (fd_ >= 0)
        close(fd_);
}

// Events read before an error stay in the vector, so the caller can still use them. With 20
// waiting, the first read takes 16 and the second 4, a short read that ends the loop; with exactly
// 16, the second read gets EAGAIN, which counts as success.
int ChardevLine::read_events(std::vector<LineEvent>& events)
{
    gpio_v2_line_event read[16];
    for (;;) {
        const ssize_t n = ::read(fd_, read, sizeof read);
        if (n < 0)
            return errno == EAGAIN ? 0 : errno == EINTR ? 0 : errno;
        if (n == 0)
            return ENODEV;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof read[0]; ++i)
            events.push_back({read[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE, read[i].seqno});
        if (static_cast<std::size_t>(n) < sizeof read)
            return 0;
    }
}

// The pin's own level: the request sets no active-low flag, and the inversion is left to the
// board's active_low file. After a failure the return value means nothing, so *error has to be
// looked at first.
bool ChardevLine::level(int* error)
{
    gpio_v2_line_values values{};
    values.mask = 1;
    *error = ioctl(fd_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0 ? errno : 0;
    return (values.bits & 1) != 0;
}

} // namespace bridge
