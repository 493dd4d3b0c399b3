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
// A program that waits for POLLPRI alone, as sysfs pollers do, matches nothing in default_events,
// so these two bits are what ends its wait.
constexpr unsigned event_pending = POLLERR | POLLPRI;

// The path's components.
std::vector<std::string_view> split(std::string_view path)
{
    // The parts are views into the caller's path and must not outlive it. Repeated and trailing
    // slashes leave no empty parts: "/gpio//gpio30/" gives "gpio" and "gpio30".
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        while (!path.empty() && path[0] == '/')
            path.remove_prefix(1);
        // With no slash left, find gives npos, which the min turns into the rest of the path.
        const std::size_t slash = std::min(path.find('/'), path.size());
        if (slash > 0)
            parts.push_back(path.substr(0, slash));
        path.remove_prefix(slash);
    }
    return parts;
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
    // Built afresh on every lookup, so that a path is answered from the devices as they stand now.
    const std::vector<DeviceFolder> layout = device_folders(devices_.line, devices_.iio);
    if (*top == Node::folder)
        return find_device(layout, {parts.begin() + 1, parts.end()});
    // Links are not followed here: "/gpio/gpio30/value" has three parts and finds nothing. The
    // attribute is found by its path under the devices folder, where the link points.
    if (parts.size() > 2)
        return std::nullopt;
    if (*top != Node::gpio_class && *top != Node::iio_devices)
        return parts.size() == 1 ? std::optional<Place>(Place{*top}) : std::nullopt;
    // The class or bus folder: the GPIO interface's files, then the links
    // to the devices' folders.
    const bool interface = *top == Node::gpio_class && devices_.line.interface();
    if (parts.size() == 1) {
        Place folder{*top, -1,
                     interface ? names_in(Folder::gpio_class) : std::vector<std::string>{}};
        for (const DeviceFolder& device : layout)
            if (device.link && device.link->folder == *top)
                folder.names.push_back(device.link->name);
        return folder;
    }
    // The interface's own files are looked up before the links, and only while the interface is
    // there. Otherwise the name can still match a link below.
    if (const auto file = node_named(Folder::gpio_class, parts[1]); file && interface)
        return Place{*file};
    for (const DeviceFolder& device : layout)
        if (device.link && device.link->folder == *top && device.link->name == parts[1])
            return Place{device.link->node, device.index, {}, device_path(device)};
    return std::nullopt;
}

// Under `devices`: `platform`, and below it the folders of the layout, each
// listing the next part of the paths of the folders below it, and each
// device's folder its files.
std::optional<Place> KernfsTree::find_device(const std::vector<DeviceFolder>& layout,
                                             std::vector<std::string_view> parts) const
{
    if (parts.empty())
        return Place{Node::folder, -1, {platform_folder}};
    if (parts.front() != platform_folder)
        return std::nullopt;
    parts.erase(parts.begin());
    Place folder{Node::folder};
    bool found = parts.empty();
    for (const DeviceFolder& device : layout) {
        const std::vector<std::string>& path = device.path;
        // How many leading parts the path asked for shares with this device's path. With a device
        // at a/b/c, asking for a/b gives 2 and lists "c"; asking for a/b/c/value gives 3, one
        // short of the parts, so "value" is looked up among the device's files.
        const std::size_t same = static_cast<std::size_t>(
            std::mismatch(parts.begin(), parts.end(), path.begin(), path.end()).first -
            parts.begin());
        // A device's own folder ends the search. A plain folder does not, since later rows of the
        // layout may still add names to it.
        if (same == parts.size() && same == path.size()) {
            if (device.node != Node::folder)
                return Place{device.node, device.index};
            found = true;
        } else if (same == parts.size() && same < path.size()) {
            found = true;
            // Devices that share a parent folder each bring its name here, and it must be listed
            // once.
            if (std::find(folder.names.begin(), folder.names.end(), path[same]) ==
                folder.names.end())
                folder.names.push_back(path[same]);
        } else if (same == path.size() && same + 1 == parts.size() && device.files) {
            // A known file name is not enough for a line's folder: the line decides which of its
            // files it shows at present, and a hidden one is not found.
            const auto file = node_named(*device.files, parts.back());
            if (file &&
                (device.node != Node::line_folder || devices_.line.shows(device.index, *file)))
                return Place{*file, device.index};
        }
    }
    return found ? std::optional<Place>(std::move(folder)) : std::nullopt;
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
    if (!S_ISLNK(attribute_of(found->node).mode))
        return std::nullopt;
    return found->target;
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
    // The event count of 0 marks a file never read, which poll() relies on. The generation taken
    // below ties the file to the device as it is now.
    OpenFile file{found->node, found->index, 0, 0, {}};
    if (is_line_file(found->node))
        file.generation = devices_.line.generation(found->index);
    else if (is_device_file(found->node))
        file.generation = devices_.iio.at(found->index).generation;
    // Handles only count up and are not reused after release, so an old handle cannot reach a file
    // opened later.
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
    // Being exported is not enough: a line unexported and exported again has a new generation, and
    // files opened before that stay stale.
    if (is_line_file(file.node))
        return !devices_.line.exported(file.index) ||
               file.generation != devices_.line.generation(file.index);
    if (is_device_file(file.node)) {
        const IioDevice& device = devices_.iio.at(file.index);
        return device.state == Adc::absent || file.generation != device.generation;
    }
    return false;
}

unsigned long KernfsTree::events(const OpenFile& file) const
{
    // Every attribute's count starts ahead of a fresh file's; only value's
    // moves, at its line's edges.
    return attribute_of(file.node).notifies ? devices_.line.value_events(file.index) : 1;
}

int KernfsTree::show(OpenFile& file)
{
    const Attribute& row = attribute_of(file.node);
    if (row.show == nullptr)
        return EIO;
    if (const int error = row.show(devices_, file.index, file.seq.text))
        return error;
    // Noted only after a successful show, so a failed read leaves the file behind and its next
    // poll still reports.
    file.event = events(file);
    return 0;
}

int KernfsTree::read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text)
{
    OpenFile& file = open_.at(handle);
    // Checked before the buffer is used, so text already shown is not served once the device is
    // gone.
    if (stale(file))
        return ENODEV;
    const Attribute& row = attribute_of(file.node);
    SeqFile& seq = file.seq;
    // Reading "512\n" two bytes at a time shows it once: offset 0 gives "51", and offset 2 goes on
    // with "2\n" from the same text. Offset 0 restarts even when nothing was read yet, so
    // rereading from the start gets the present value and catches up with the events.
    if (offset != seq.read_pos || offset == 0 || row.preallocated) {
        // Not where the last read stopped: the attribute is shown afresh and
        // the read starts that far into it.
        seq = SeqFile{};
        if (offset > 0) {
            if (const int error = show(file))
                return error;
            seq.shown = true;
            // An offset past the end is held to the text's size, which makes the read empty and
            // keeps the subtraction below from wrapping.
            seq.from = std::min(offset, seq.text->size());
        }
        seq.read_pos = offset;
    }
    // Reached unshown by a read at offset 0. If show fails, the flag stays false and the next read
    // tries again.
    if (!seq.shown) {
        if (const int error = show(file))
            return error;
        seq.shown = true;
    }
    if (row.heard == Listening::converter && file.index == 0 && readers_)
        readers_(Listening::converter, 0);
    // Nothing left gives an empty text and returns 0, which is the end of the file.
    const std::size_t n = std::min(size, seq.text->size() - seq.from);
    text = seq.text->substr(seq.from, n);
    seq.from += n;
    seq.read_pos += n;
    return 0;
}

int KernfsTree::write(std::uint64_t handle, std::string_view text, std::size_t* taken)
{
    OpenFile& file = open_.at(handle);
    if (file.node != Node::control && file.node != Node::pin) {
        // The count is taken before the cut at the NUL: "1\0abc" counts as 5 bytes taken while the
        // store sees "1", and 5000 bytes count as 4096. It is set even when an error is returned
        // below.
        text = text.substr(0, page_size);
        if (taken != nullptr)
            *taken = text.size();
        text = text.substr(0, text.find('\0'));
    } else if (taken != nullptr) {
        *taken = text.size();
    }
    if (stale(file))
        return ENODEV;
    // Keyed by node, not by index, so the error meets writes to that file on every device that has
    // it.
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
    // A stale file reports at once, before its count is asked for, so the waiter wakes and its
    // next read returns ENODEV.
    if (stale(file) || file.event != events(file))
        return default_events | event_pending;
    // A wait up to date on the button's line: every open file on it that is
    // not behind by more than its own fresh open has read its last edge.
    if (attribute_of(file.node).heard == Listening::line && readers_ &&
        file.index == devices_.line.number()) {
        // The slowest reader decides: with the line at 5 and two files last read at 5 and 4, the
        // listener is told 4. Files never read and stale ones are left out, or they would hold the
        // count back for good.
        unsigned long all_seen = devices_.line.value_events();
        for (const auto& [other, open] : open_)
            if (open.node == file.node && open.index == file.index && !stale(open) &&
                open.event != 0)
                all_seen = std::min(all_seen, open.event);
        readers_(Listening::line, all_seen);
    }
    return default_events;
}

} // namespace vboard
