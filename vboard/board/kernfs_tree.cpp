// KernfsTree: lookup, listing, open files, seq_file reads and waits, each
// answered through the table of attributes.
#include "kernfs_tree.hpp"

#include "board_layout.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <utility>

namespace vboard
{
namespace
{

// What kernfs answers every wait with: readable and writable, as any
// regular file; and what it adds while the file is behind its attribute.
constexpr unsigned default_events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr unsigned event_pending = POLLERR | POLLPRI;

// The path's components.
std::vector<std::string_view> split(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        while (!path.empty() && path[0] == '/')
            path.remove_prefix(1);
        const std::size_t slash = std::min(path.find('/'), path.size());
        if (slash > 0)
            parts.push_back(path.substr(0, slash));
        path.remove_prefix(slash);
    }
    return parts;
}

// The number after the prefix in a folder's name ("gpiochip992" after
// "gpiochip"), written as the kernel writes it: decimal, no sign, no
// leading zero.
std::optional<int> numbered(std::string_view name, std::string_view prefix)
{
    if (name.rfind(prefix, 0) != 0)
        return std::nullopt;
    name.remove_prefix(prefix.size());
    if (name.empty() || name.size() > 9 || (name.size() > 1 && name[0] == '0'))
        return std::nullopt;
    int number = 0;
    for (const char c : name) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

bool is_line_file(Node node)
{
    return attribute_of(node).folder == Folder::line;
}

bool is_device_file(Node node)
{
    return attribute_of(node).folder == Folder::device;
}

} // namespace

KernfsTree::KernfsTree(Devices devices) : devices_(devices) {}

std::optional<Place> KernfsTree::find(std::string_view path) const
{
    const std::vector<std::string_view> parts = split(path);
    if (parts.empty())
        return Place{Node::root};
    const auto top = node_named(Folder::root, parts[0]);
    if (!top)
        return std::nullopt;
    if (*top == Node::folder)
        return find_device(parts);
    if (parts.size() > 2)
        return std::nullopt;
    if (parts.size() == 1)
        return Place{*top};
    const std::string_view second = parts[1];
    if (*top == Node::iio_devices) {
        const auto number = numbered(second, iio_device_prefix);
        if (const auto device = number ? devices_.iio.numbered(*number) : std::nullopt)
            return Place{Node::device_link, static_cast<int>(*device)};
        return std::nullopt;
    }
    if (*top != Node::gpio_class)
        return std::nullopt;
    const GpioLine& line = devices_.line;
    if (const auto file = node_named(Folder::gpio_class, second); file && line.interface())
        return Place{*file};
    if (line.exported() && second == line.folder_name())
        return Place{Node::line_link};
    for (std::size_t i = 0; i < line.chips().size(); ++i)
        if (second == chip_name(line.chips()[i].base))
            return Place{Node::chip_link, static_cast<int>(i)};
    return std::nullopt;
}

// Under devices/platform: vboard-gpio.I/gpio/gpiochipB/ for each chip,
// vboard-gpio.0/gpiochip0/gpio/gpioN/ for the exported line (on its first
// chip, or on a board without chips), and vboard-iio.J/iio:deviceK/ for each
// present IIO device.
std::optional<Place> KernfsTree::find_device(const std::vector<std::string_view>& parts) const
{
    const auto at = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
    const std::size_t depth = parts.size();
    const std::vector<GpioChip>& chips = devices_.line.chips();
    const std::vector<IioDevice>& iio = devices_.iio.devices();
    const bool line_host = devices_.line.exported();
    if (depth == 1)
        return Place{Node::folder, -1, {platform_folder}};
    if (at(1) != platform_folder)
        return std::nullopt;
    if (depth == 2) {
        Place found{Node::folder};
        for (std::size_t i = 0; i < std::max<std::size_t>(chips.size(), line_host ? 1 : 0); ++i)
            found.names.push_back(gpio_host(i));
        for (std::size_t j = 0; j < iio.size(); ++j)
            if (iio[j].state != Adc::absent)
                found.names.push_back(iio_host(j));
        return found;
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(chips.size(), 1); ++i) {
        const bool has_chip = i < chips.size();
        const bool has_line = i == 0 && line_host;
        if (at(2) != gpio_host(i) || (!has_chip && !has_line))
            continue;
        const std::string device = chip_name(static_cast<int>(i));
        if (depth == 3) {
            Place found{Node::folder};
            if (has_chip)
                found.names.emplace_back(gpio_folder);
            found.names.push_back(device);
            return found;
        }
        if (has_chip && at(3) == gpio_folder)
            return find_in(parts, 4, chip_name(chips[i].base),
                           Place{Node::chip_folder, static_cast<int>(i)}, Folder::chip);
        if (at(3) != device)
            return std::nullopt;
        if (depth == 4)
            return Place{Node::folder, -1, {gpio_folder}};
        if (at(4) != gpio_folder)
            return std::nullopt;
        return find_in(parts, 5,
                       has_line ? std::optional<std::string>(devices_.line.folder_name())
                                : std::nullopt,
                       Place{Node::line_folder}, Folder::line);
    }
    for (std::size_t j = 0; j < iio.size(); ++j) {
        const IioDevice& device = iio[j];
        if (at(2) != iio_host(j) || device.state == Adc::absent)
            continue;
        return find_in(parts, 3, device_name(device.number),
                       Place{Node::device_folder, static_cast<int>(j)}, Folder::device);
    }
    return std::nullopt;
}

std::optional<Place> KernfsTree::find_in(const std::vector<std::string_view>& parts, std::size_t at,
                                         const std::optional<std::string>& name,
                                         const Place& folder, Folder files) const
{
    const std::size_t depth = parts.size();
    if (depth == at)
        return name ? Place{Node::folder, -1, {*name}} : Place{Node::folder};
    if (!name || parts[at] != *name || depth > at + 2)
        return std::nullopt;
    if (depth == at + 1)
        return folder;
    if (const auto file = node_named(files, parts[at + 1]); file && devices_.line.shows(*file))
        return Place{*file, folder.index};
    return std::nullopt;
}

std::optional<KernfsTree::Stat> KernfsTree::stat(std::string_view path) const
{
    const auto found = find(path);
    if (!found)
        return std::nullopt;
    const unsigned mode = attribute_of(found->node).mode;
    return Stat{S_ISDIR(mode), S_ISLNK(mode), mode & 07777};
}

std::optional<std::vector<std::string>> KernfsTree::list(std::string_view path) const
{
    const auto found = find(path);
    if (!found)
        return std::nullopt;
    const Attribute& row = attribute_of(found->node);
    if (row.list == nullptr)
        return std::nullopt;
    return row.list(devices_, *found);
}

std::optional<std::string> KernfsTree::link(std::string_view path) const
{
    const auto found = find(path);
    if (!found)
        return std::nullopt;
    const Attribute& row = attribute_of(found->node);
    if (row.target == nullptr)
        return std::nullopt;
    return row.target(devices_, found->index);
}

int KernfsTree::open(std::string_view path, bool read, bool write, std::uint64_t& handle)
{
    const auto found = find(path);
    if (!found)
        return ENOENT;
    const unsigned mode = attribute_of(found->node).mode;
    if (!S_ISREG(mode))
        return EISDIR;
    // As sysfs: even root cannot open a file for what it has no mode for.
    if ((read && (mode & 0444) == 0) || (write && (mode & 0222) == 0))
        return EACCES;
    OpenFile file{found->node, found->index, 0, 0, {}};
    if (is_line_file(found->node))
        file.generation = devices_.line.generation();
    else if (is_device_file(found->node))
        file.generation = devices_.iio.at(found->index).generation;
    handle = next_handle_++;
    open_.emplace(handle, std::move(file));
    return 0;
}

void KernfsTree::release(std::uint64_t handle)
{
    open_.erase(handle);
}

bool KernfsTree::stale(const OpenFile& file) const
{
    if (is_line_file(file.node))
        return !devices_.line.exported() || file.generation != devices_.line.generation();
    if (is_device_file(file.node)) {
        const IioDevice& device = devices_.iio.at(file.index);
        return device.state == Adc::absent || file.generation != device.generation;
    }
    return false;
}

unsigned long KernfsTree::events(Node node) const
{
    // Every attribute's count starts ahead of a fresh file's; only value's
    // moves.
    return attribute_of(node).notifies ? devices_.line.value_events() : 1;
}

int KernfsTree::show(OpenFile& file)
{
    const Attribute& row = attribute_of(file.node);
    if (row.show == nullptr)
        return EIO;
    if (const int error = row.show(devices_, file.index, file.seq.text))
        return error;
    file.event = events(file.node);
    return 0;
}

int KernfsTree::read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text)
{
    OpenFile& file = open_.at(handle);
    if (stale(file))
        return ENODEV;
    const Attribute& row = attribute_of(file.node);
    SeqFile& seq = file.seq;
    if (offset != seq.read_pos || offset == 0 || row.preallocated) {
        // Not where the last read stopped: the attribute is shown afresh and
        // the read starts that far into it.
        seq = SeqFile{};
        if (offset > 0) {
            if (const int error = show(file))
                return error;
            seq.shown = true;
            seq.from = std::min(offset, seq.text->size());
        }
        seq.read_pos = offset;
    }
    if (!seq.shown) {
        if (const int error = show(file))
            return error;
        seq.shown = true;
    }
    if (row.heard == Listening::converter && file.index == 0 && readers_)
        readers_(Listening::converter, 0);
    const std::size_t n = std::min(size, seq.text->size() - seq.from);
    text = seq.text->substr(seq.from, n);
    seq.from += n;
    seq.read_pos += n;
    return 0;
}

int KernfsTree::write(std::uint64_t handle, std::string_view text)
{
    OpenFile& file = open_.at(handle);
    if (stale(file))
        return ENODEV;
    if (const auto failing = failing_.find(file.node); failing != failing_.end())
        return failing->second;
    const Attribute& row = attribute_of(file.node);
    if (row.store == nullptr)
        return EIO;
    return row.store(devices_, file.index, text);
}

unsigned KernfsTree::poll(std::uint64_t handle)
{
    const OpenFile& file = open_.at(handle);
    if (stale(file) || file.event != events(file.node))
        return default_events | event_pending;
    // A wait up to date: every open file on the line that is not behind by
    // more than its own fresh open has read the line's last edge.
    if (attribute_of(file.node).heard == Listening::line && readers_) {
        unsigned long all_seen = devices_.line.value_events();
        for (const auto& [other, open] : open_)
            if (open.node == file.node && !stale(open) && open.event != 0)
                all_seen = std::min(all_seen, open.event);
        readers_(Listening::line, all_seen);
    }
    return default_events;
}

} // namespace vboard
