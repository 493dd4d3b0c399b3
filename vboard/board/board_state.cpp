// BoardState: the kernel's rules for the button's GPIO line and the IIO
// devices, and the lookup of the board's files by the table of its nodes.
#include "board_state.hpp"

#include "scenario/syntax.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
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

Level opposite(Level level)
{
    return level == Level::high ? Level::low : Level::high;
}

// A word as sysfs_streq compares it: one newline after it is ignored.
std::string_view word(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

// A number as the kernel's kstrtol(text, 0) reads it: a sign, a base prefix
// (0x for 16, 0 for 8), at least one digit of the base, and at most one
// newline after it. 0, or EINVAL, or ERANGE for a number beyond a long.
int parse_number(std::string_view text, long& number)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[2]))) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
    }
    unsigned long long value = 0;
    std::size_t digits = 0;
    bool overflow = false;
    for (; digits < text.size(); ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits])));
        const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                               : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                      : base;
        if (digit >= base)
            break;
        if (value > (std::numeric_limits<unsigned long long>::max() - digit) / base)
            overflow = true;
        value = value * base + digit;
    }
    if (digits == 0)
        return EINVAL;
    text.remove_prefix(digits);
    if (!text.empty() && text[0] == '\n')
        text.remove_prefix(1);
    if (!text.empty())
        return EINVAL;
    constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<long>::max());
    if (overflow || value > largest + (negative ? 1 : 0))
        return ERANGE;
    number = negative ? static_cast<long>(0 - value) : static_cast<long>(value);
    return 0;
}

// The words the edge attribute takes and shows.
constexpr std::pair<const char*, Edge> edge_names[] = {{"none", Edge::none},
                                                       {"rising", Edge::rising},
                                                       {"falling", Edge::falling},
                                                       {"both", Edge::both}};

std::optional<Edge> parse_edge(std::string_view text)
{
    const std::string_view w = word(text);
    for (const auto& [name, edge] : edge_names)
        if (w == name)
            return edge;
    return std::nullopt;
}

const char* edge_name(Edge edge)
{
    for (const auto& [name, each] : edge_names)
        if (each == edge)
            return name;
    return "none";
}

// A level word ("0" or "1") as sysfs_streq takes it, one newline after it
// ignored.
std::optional<Level> parse_level(std::string_view text)
{
    const auto high = scenario::parse_level(word(text));
    if (!high)
        return std::nullopt;
    return *high ? Level::high : Level::low;
}

// The modes the kernel gives each: export and unexport are write-only, a
// chip's files read-only, the line's and the converter's attributes 0644.
// The board's own pin and control files are for root alone.
constexpr unsigned folder_mode = S_IFDIR | 0755;
constexpr unsigned link_mode = S_IFLNK | 0777;
constexpr Attribute attributes[] = {
    {nullptr, Node::root, folder_mode, Folder::numbered},
    {"control", Node::control, S_IFREG | 0200, Folder::root},
    {"devices", Node::folder, folder_mode, Folder::root},
    {"gpio", Node::gpio_class, folder_mode, Folder::root},
    {"iio", Node::iio_devices, folder_mode, Folder::root},
    {"pin", Node::pin, S_IFREG | 0600, Folder::root},
    {"export", Node::export_file, S_IFREG | 0200, Folder::gpio_class},
    {"unexport", Node::unexport_file, S_IFREG | 0200, Folder::gpio_class},
    {nullptr, Node::chip_link, link_mode, Folder::numbered},
    {nullptr, Node::chip_folder, folder_mode, Folder::numbered},
    {"base", Node::chip_base, S_IFREG | 0444, Folder::chip},
    {"label", Node::chip_label, S_IFREG | 0444, Folder::chip},
    {"ngpio", Node::chip_ngpio, S_IFREG | 0444, Folder::chip},
    {nullptr, Node::line_link, link_mode, Folder::numbered},
    {nullptr, Node::line_folder, folder_mode, Folder::numbered},
    {"active_low", Node::active_low, S_IFREG | 0644, Folder::line},
    {"direction", Node::direction, S_IFREG | 0644, Folder::line},
    {"edge", Node::edge, S_IFREG | 0644, Folder::line},
    {"value", Node::value, S_IFREG | 0644, Folder::line},
    {nullptr, Node::device_link, link_mode, Folder::numbered},
    {nullptr, Node::device_folder, folder_mode, Folder::numbered},
    {adc_attribute, Node::adc_raw, S_IFREG | 0644, Folder::device},
    {"name", Node::device_name, S_IFREG | 0444, Folder::device},
};

// What the folder lists under a fixed name, in the table's order.
std::vector<std::string> names_in(Folder folder)
{
    std::vector<std::string> names;
    for (const Attribute& each : attributes)
        if (each.folder == folder)
            names.emplace_back(each.name);
    return names;
}

bool is_line_file(Node node)
{
    return attribute_of(node).folder == Folder::line;
}

bool is_device_file(Node node)
{
    return attribute_of(node).folder == Folder::device;
}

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

std::string gpio_host(std::size_t chip)
{
    return gpio_host_prefix + std::to_string(chip);
}

std::string iio_host(std::size_t device)
{
    return iio_host_prefix + std::to_string(device);
}

std::string chip_name(int base)
{
    return chip_prefix + std::to_string(base);
}

std::string device_name(int number)
{
    return iio_device_prefix + std::to_string(number);
}

// A text as sysfs shows it: at most attribute_limit bytes.
std::shared_ptr<const std::string> shown_text(std::string_view text)
{
    return std::make_shared<const std::string>(text.substr(0, attribute_limit));
}

} // namespace

const Attribute& attribute_of(Node node)
{
    for (const Attribute& each : attributes)
        if (each.node == node)
            return each;
    // Every node has its row: the table is the enum's.
    return attributes[0];
}

std::optional<Node> node_named(Folder folder, std::string_view name)
{
    for (const Attribute& each : attributes)
        if (each.folder == folder && name == each.name)
            return each.node;
    return std::nullopt;
}

BoardState::BoardState(std::function<void()> wake_waiters) : wake_waiters_(std::move(wake_waiters))
{
}

int BoardState::line() const
{
    return (chips_.empty() ? 0 : chips_.front().base) + button_offset_;
}

std::string BoardState::line_name() const
{
    return line_prefix + std::to_string(line());
}

int BoardState::lowest_free_number() const
{
    // The IIO core's ida: the lowest number no present device holds.
    for (int number = 0;; ++number)
        if (std::none_of(iio_.begin(), iio_.end(),
                         [&](const IioDevice& device) { return device.number == number; }))
            return number;
}

std::optional<std::size_t> BoardState::device_numbered(std::string_view folder) const
{
    const auto number = numbered(folder, iio_device_prefix);
    for (std::size_t i = 0; number && i < iio_.size(); ++i)
        if (iio_[i].state != Adc::absent && iio_[i].number == *number)
            return i;
    return std::nullopt;
}

std::optional<BoardState::Found> BoardState::find(std::string_view path) const
{
    const std::vector<std::string_view> parts = split(path);
    if (parts.empty())
        return Found{Node::root};
    const auto top = node_named(Folder::root, parts[0]);
    if (!top)
        return std::nullopt;
    if (*top == Node::folder)
        return find_device(parts);
    if (parts.size() > 2)
        return std::nullopt;
    if (parts.size() == 1)
        return Found{*top};
    const std::string_view second = parts[1];
    if (*top == Node::iio_devices) {
        if (const auto device = device_numbered(second))
            return Found{Node::device_link, static_cast<int>(*device)};
        return std::nullopt;
    }
    if (*top != Node::gpio_class)
        return std::nullopt;
    if (const auto file = node_named(Folder::gpio_class, second); file && interface_)
        return Found{*file};
    if (exported_ && second == line_name())
        return Found{Node::line_link};
    for (std::size_t i = 0; i < chips_.size(); ++i)
        if (second == chip_name(chips_[i].base))
            return Found{Node::chip_link, static_cast<int>(i)};
    return std::nullopt;
}

// Under devices/platform: vboard-gpio.I/gpio/gpiochipB/ for each chip,
// vboard-gpio.0/gpiochip0/gpio/gpioN/ for the exported line (on its first
// chip, or on a board without chips), and vboard-iio.J/iio:deviceK/ for each
// present IIO device.
std::optional<BoardState::Found>
BoardState::find_device(const std::vector<std::string_view>& parts) const
{
    const auto at = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
    const std::size_t depth = parts.size();
    const bool line_host = exported_;
    if (depth == 1)
        return Found{Node::folder, -1, {platform_folder}};
    if (at(1) != platform_folder)
        return std::nullopt;
    if (depth == 2) {
        Found found{Node::folder};
        for (std::size_t i = 0; i < std::max<std::size_t>(chips_.size(), line_host ? 1 : 0); ++i)
            found.names.push_back(gpio_host(i));
        for (std::size_t j = 0; j < iio_.size(); ++j)
            if (iio_[j].state != Adc::absent)
                found.names.push_back(iio_host(j));
        return found;
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(chips_.size(), 1); ++i) {
        const bool has_chip = i < chips_.size();
        const bool has_line = i == 0 && line_host;
        if (at(2) != gpio_host(i) || (!has_chip && !has_line))
            continue;
        const std::string device = chip_name(static_cast<int>(i));
        if (depth == 3) {
            Found found{Node::folder};
            if (has_chip)
                found.names.emplace_back(gpio_folder);
            found.names.push_back(device);
            return found;
        }
        if (has_chip && at(3) == gpio_folder)
            return find_in(parts, 4, chip_name(chips_[i].base),
                           Found{Node::chip_folder, static_cast<int>(i)}, Folder::chip);
        if (at(3) != device)
            return std::nullopt;
        if (depth == 4)
            return Found{Node::folder, -1, {gpio_folder}};
        if (at(4) != gpio_folder)
            return std::nullopt;
        return find_in(parts, 5, has_line ? std::optional<std::string>(line_name()) : std::nullopt,
                       Found{Node::line_folder}, Folder::line);
    }
    for (std::size_t j = 0; j < iio_.size(); ++j) {
        const IioDevice& device = iio_[j];
        if (at(2) != iio_host(j) || device.state == Adc::absent)
            continue;
        return find_in(parts, 3, device_name(device.number),
                       Found{Node::device_folder, static_cast<int>(j)}, Folder::device);
    }
    return std::nullopt;
}

std::optional<BoardState::Found> BoardState::find_in(const std::vector<std::string_view>& parts,
                                                     std::size_t at,
                                                     const std::optional<std::string>& name,
                                                     const Found& folder, Folder files) const
{
    const std::size_t depth = parts.size();
    if (depth == at)
        return name ? Found{Node::folder, -1, {*name}} : Found{Node::folder};
    if (!name || parts[at] != *name || depth > at + 2)
        return std::nullopt;
    if (depth == at + 1)
        return folder;
    if (const auto file = node_named(files, parts[at + 1]); file && shows(*file))
        return Found{*file, folder.index};
    return std::nullopt;
}

std::optional<BoardState::Attributes> BoardState::stat(std::string_view path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = find(path);
    if (!found)
        return std::nullopt;
    const unsigned mode = attribute_of(found->node).mode;
    return Attributes{S_ISDIR(mode), S_ISLNK(mode), mode & 07777};
}

std::optional<std::vector<std::string>> BoardState::list(std::string_view path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = find(path);
    if (!found)
        return std::nullopt;
    std::vector<std::string> names;
    switch (found->node) {
    case Node::root:
        return names_in(Folder::root);
    case Node::folder:
        return found->names;
    case Node::gpio_class:
        if (interface_)
            names = names_in(Folder::gpio_class);
        for (const GpioChip& chip : chips_)
            names.push_back(chip_name(chip.base));
        if (exported_)
            names.push_back(line_name());
        return names;
    case Node::chip_folder:
        return names_in(Folder::chip);
    case Node::line_folder:
        for (const Attribute& each : attributes)
            if (each.folder == Folder::line && shows(each.node))
                names.emplace_back(each.name);
        return names;
    case Node::iio_devices:
        for (const IioDevice& device : iio_)
            if (device.state != Adc::absent)
                names.push_back(device_name(device.number));
        return names;
    case Node::device_folder:
        return names_in(Folder::device);
    default:
        return std::nullopt;
    }
}

std::optional<std::string> BoardState::link(std::string_view path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = find(path);
    if (!found)
        return std::nullopt;
    const std::string platform = std::string(board_devices_dir) + "/" + platform_folder + "/";
    const auto index = static_cast<std::size_t>(found->index);
    switch (found->node) {
    case Node::line_link:
        return platform + gpio_host(0) + "/" + chip_name(0) + "/" + gpio_folder + "/" + line_name();
    case Node::chip_link:
        return platform + gpio_host(index) + "/" + gpio_folder + "/" +
               chip_name(chips_.at(index).base);
    case Node::device_link:
        return platform + iio_host(index) + "/" + device_name(iio_.at(index).number);
    default:
        return std::nullopt;
    }
}

int BoardState::open(std::string_view path, bool read, bool write, std::uint64_t& handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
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
        file.generation = line_generation_;
    else if (is_device_file(found->node))
        file.generation = iio_.at(static_cast<std::size_t>(found->index)).generation;
    handle = next_handle_++;
    open_.emplace(handle, std::move(file));
    return 0;
}

void BoardState::release(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(handle);
}

bool BoardState::stale(const OpenFile& file) const
{
    if (is_line_file(file.node))
        return !exported_ || file.generation != line_generation_;
    if (is_device_file(file.node)) {
        const IioDevice& device = iio_.at(static_cast<std::size_t>(file.index));
        return device.state == Adc::absent || file.generation != device.generation;
    }
    return false;
}

unsigned long BoardState::events(Node node) const
{
    // Every attribute's count starts ahead of a fresh file's; only value's
    // moves.
    return node == Node::value ? value_events_ : 1;
}

int BoardState::show(OpenFile& file)
{
    std::string text;
    switch (file.node) {
    case Node::value:
        text = shown_value() + "\n";
        break;
    case Node::direction:
        text = direction_ == Direction::in ? "in\n" : "out\n";
        break;
    case Node::edge:
        text = std::string(edge_name(edge_)) + "\n";
        break;
    case Node::active_low:
        text = active_low_ ? "1\n" : "0\n";
        break;
    case Node::chip_base:
        text = std::to_string(chips_.at(static_cast<std::size_t>(file.index)).base) + "\n";
        break;
    case Node::chip_ngpio:
        text = std::to_string(chips_.at(static_cast<std::size_t>(file.index)).ngpio) + "\n";
        break;
    case Node::chip_label:
        text = chips_.at(static_cast<std::size_t>(file.index)).label + "\n";
        break;
    case Node::adc_raw: {
        const IioDevice& device = iio_.at(static_cast<std::size_t>(file.index));
        if (device.state == Adc::failing)
            return EIO;
        file.seq.text = device.text ? device.text : shown_text({});
        file.event = events(file.node);
        return 0;
    }
    case Node::device_name:
        text = iio_.at(static_cast<std::size_t>(file.index)).name + "\n";
        break;
    case Node::pin:
        text = outside_ == Level::high ? "1\n" : "0\n";
        break;
    default:
        return EIO;
    }
    file.seq.text = shown_text(text);
    file.event = events(file.node);
    return 0;
}

int BoardState::read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile& file = open_.at(handle);
    if (stale(file))
        return ENODEV;
    SeqFile& seq = file.seq;
    // value is preallocated in the kernel (sysfs_kf_read, not a seq_file):
    // every read of it shows it afresh, wherever it starts.
    if (offset != seq.read_pos || offset == 0 || file.node == Node::value) {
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
    if (file.node == Node::adc_raw && file.index == 0 && readers_)
        readers_(Listening::converter, 0);
    const std::size_t n = std::min(size, seq.text->size() - seq.from);
    text = seq.text->substr(seq.from, n);
    seq.from += n;
    seq.read_pos += n;
    return 0;
}

int BoardState::write(std::uint64_t handle, std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile& file = open_.at(handle);
    if (stale(file))
        return ENODEV;
    if (const auto failing = failing_.find(file.node); failing != failing_.end())
        return failing->second;
    return store(file, text);
}

unsigned BoardState::poll(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const OpenFile& file = open_.at(handle);
    if (stale(file) || file.event != events(file.node))
        return default_events | event_pending;
    // A wait up to date: every open file on the line that is not behind
    // by more than its own fresh open has read the line's last edge.
    if (file.node == Node::value && readers_) {
        unsigned long all_seen = value_events_;
        for (const auto& [other, open] : open_)
            if (open.node == Node::value && !stale(open) && open.event != 0)
                all_seen = std::min(all_seen, open.event);
        readers_(Listening::line, all_seen);
    }
    return default_events;
}

bool BoardState::shows(Node file) const
{
    return hidden_.count(file) == 0 && (file != Node::edge || line_has_edge());
}

const GpioChip* BoardState::line_chip() const
{
    if (chips_.empty() || button_offset_ >= chips_.front().ngpio)
        return nullptr;
    return &chips_.front();
}

bool BoardState::line_has_edge() const
{
    const GpioChip* chip = line_chip();
    return chips_.empty() || (chip != nullptr && chip->interrupts);
}

int BoardState::store(const OpenFile& file, std::string_view text)
{
    switch (file.node) {
    case Node::export_file:
    case Node::unexport_file: {
        long number = 0;
        if (const int error = parse_number(text, number))
            return error;
        // The button's line alone: another line of a chip is refused as a
        // line no chip has.
        if (number != line() || line_chip() == nullptr)
            return EINVAL;
        if (file.node == Node::export_file) {
            if (exported_)
                return EBUSY;
            // The kernel's folder is there when the write returns: an input
            // without edges, active high.
            export_now(Direction::in, Edge::none);
            return 0;
        }
        if (!exported_)
            return EINVAL;
        unexport_now();
        return 0;
    }
    case Node::value: {
        // Only an output is driven, to the level value is to read; its
        // changes raise no edge.
        if (direction_ != Direction::out)
            return EPERM;
        long number = 0;
        if (const int error = parse_number(text, number))
            return error;
        driven_ = (number != 0) != active_low_ ? Level::high : Level::low;
        odd_.reset();
        return 0;
    }
    case Node::direction: {
        // The levels are the pin's, whatever active_low says; an edge set
        // stays set.
        const std::string_view w = word(text);
        if (w == "in") {
            direction_ = Direction::in;
        } else if (w == "out" || w == "low" || w == "high") {
            direction_ = Direction::out;
            driven_ = w == "high" ? Level::high : Level::low;
        } else {
            return EINVAL;
        }
        odd_.reset();
        return 0;
    }
    case Node::edge: {
        const auto edge = parse_edge(text);
        if (!edge)
            return EINVAL;
        if (*edge == edge_)
            return 0;
        // The old interrupt goes first; an output cannot take a new one.
        edge_ = Edge::none;
        if (*edge != Edge::none && direction_ == Direction::out)
            return EIO;
        edge_ = *edge;
        return 0;
    }
    case Node::active_low: {
        // Takes effect at once: value reads the other way round, and no
        // report is raised.
        long number = 0;
        if (const int error = parse_number(text, number))
            return error;
        active_low_ = number != 0;
        return 0;
    }
    case Node::adc_raw:
        // The IIO core gives every channel attribute a write, which a
        // driver without a raw value to set refuses.
        return EINVAL;
    case Node::pin: {
        const auto level = parse_level(text);
        if (!level)
            return EINVAL;
        move_pin(*level);
        return 0;
    }
    case Node::control:
        return take_intent(text);
    default:
        return EIO;
    }
}

// What a command on the board asks (vboard set): "edge 0|1", "level 0|1"
// (of the button), "adc TEXT" (all the rest of the write) or "adc-absent".
int BoardState::take_intent(std::string_view text)
{
    using Kind = scenario::Event::Kind;
    // The word, and what follows it after one blank.
    const auto argument = [&text](std::string_view word) -> std::optional<std::string_view> {
        if (text.size() <= word.size() || text.compare(0, word.size(), word) != 0 ||
            text[word.size()] != ' ')
            return std::nullopt;
        return text.substr(word.size() + 1);
    };
    const auto tell = [this](const scenario::Event& event) {
        if (intents_)
            intents_(event);
    };
    if (const auto shown = argument(control_word::adc)) {
        // Refused whole rather than shown cut, as kernfs refuses a write
        // beyond an attribute's atomic length.
        if (shown->size() > attribute_limit)
            return E2BIG;
        adc_now(Adc::present, *shown);
        tell(scenario::converter_event({}, *shown));
        return 0;
    }
    if (word(text) == control_word::adc_absent) {
        adc_now(Adc::absent, {});
        tell({{}, Kind::adc_absent, {}});
        return 0;
    }
    const auto edge = argument(control_word::edge);
    const auto moved = edge ? edge : argument(control_word::level);
    if (!moved)
        return EINVAL;
    const auto level = parse_level(*moved);
    if (!level)
        return EINVAL;
    const Level before = outside_;
    if (edge) {
        if (const int error = edge_now(*level == Level::high))
            return error;
    } else {
        // A level moves the button of an exported line only.
        if (!exported_)
            return ENOENT;
        move_pin(wired(*level == Level::high));
    }
    // A level that moved the button is an edge to it; one it had, nothing.
    if (edge || outside_ != before)
        tell({{}, Kind::edge, *level == Level::high ? "1" : "0"});
    return 0;
}

int BoardState::edge_now(bool pressed)
{
    const Level target = wired(pressed);
    if (!exported_) {
        if (interface_ || class_removed_)
            return ENOENT;
        outside_ = target;
        export_now(Direction::in, Edge::both);
        return 0;
    }
    if (outside_ == target && !odd_)
        move_pin(opposite(target));
    move_pin(target);
    return 0;
}

void BoardState::adc_now(Adc state, std::string_view text)
{
    // A converter that appears is a new device, probed with the lowest free
    // number; one that was there keeps its files, which see the new text at
    // their next read from 0.
    IioDevice& converter = iio_.front();
    if (converter.state == Adc::absent && state != Adc::absent) {
        ++converter.generation;
        converter.number = lowest_free_number();
    }
    converter.state = state;
    if (state == Adc::present)
        converter.text = shown_text(text);
    if (state == Adc::absent) {
        converter.number = -1;
        wake_waiters_();
    }
}

void BoardState::export_now(Direction direction, Edge edge)
{
    exported_ = true;
    // A new attribute: every count starts ahead of a fresh file's (0), and
    // value's goes on rising, so that a count seen on an earlier export is
    // behind every later one.
    ++line_generation_;
    ++value_events_;
    direction_ = direction;
    edge_ = edge;
    active_low_ = false;
    odd_.reset();
}

void BoardState::unexport_now()
{
    exported_ = false;
    odd_.reset();
    // The files opened on the line now answer every wait at once.
    wake_waiters_();
}

Level BoardState::line_level() const
{
    return direction_ == Direction::out ? driven_ : outside_;
}

bool BoardState::reads_high() const
{
    return (line_level() == Level::high) != active_low_;
}

Level BoardState::wired(bool pressed) const
{
    return pressed != (wiring_ == Wiring::active_low) ? Level::high : Level::low;
}

std::string BoardState::shown_value() const
{
    if (odd_)
        return *odd_;
    return reads_high() ? "1" : "0";
}

void BoardState::move_pin(Level level)
{
    const bool was_high = reads_high();
    const std::optional<std::string> was_odd = std::move(odd_);
    odd_.reset();
    outside_ = level;
    reported(was_high, was_odd);
}

void BoardState::reported(bool was_high, const std::optional<std::string>& was_odd)
{
    if (!exported_ || direction_ != Direction::in)
        return;
    const bool now_high = reads_high();
    bool report = false;
    if (was_odd || odd_) {
        // Odd text is no level: any change of what value reads is reported
        // wherever edges are on.
        const std::string before = was_odd ? *was_odd : (was_high ? "1" : "0");
        report = edge_ != Edge::none && before != shown_value();
    } else if (now_high != was_high) {
        // Edges are of the level value reads, inverted while active low.
        report = edge_ == Edge::both || (edge_ == Edge::rising && now_high) ||
                 (edge_ == Edge::falling && !now_high);
    }
    if (report) {
        ++value_events_;
        wake_waiters_();
    }
}

void BoardState::listen_to_intents(IntentListener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    intents_ = std::move(listener);
}

void BoardState::listen_to_readers(ReaderListener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    readers_ = std::move(listener);
}

unsigned long BoardState::line_events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return value_events_;
}

void BoardState::set_wiring(Wiring wiring)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (wiring == wiring_)
        return;
    // The button keeps its state; the pin shows it the other way round.
    wiring_ = wiring;
    outside_ = opposite(outside_);
}

void BoardState::emulate_gpio_interface(const std::vector<GpioChip>& chips, int offset)
{
    std::lock_guard<std::mutex> lock(mutex_);
    interface_ = true;
    button_offset_ = offset;
    chips_.insert(chips_.end(), chips.begin(), chips.end());
}

void BoardState::add_gpio_chip(const GpioChip& chip)
{
    std::lock_guard<std::mutex> lock(mutex_);
    chips_.push_back(chip);
}

bool BoardState::gpio_interface_emulated()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return interface_;
}

void BoardState::remove_gpio_class()
{
    std::lock_guard<std::mutex> lock(mutex_);
    class_removed_ = true;
}

int BoardState::line_number()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line();
}

void BoardState::set_converter_name(std::string_view name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    iio_.front().name = std::string(name);
}

void BoardState::add_iio_device(std::string_view name, std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    IioDevice device{std::string(name), Adc::present, shown_text(text), lowest_free_number(), 1};
    iio_.push_back(std::move(device));
}

int BoardState::converter_number()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return iio_.front().number;
}

void BoardState::export_line(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (exported_)
        unexport_now();
    outside_ = wired(pressed);
    export_now(Direction::in, Edge::both);
}

void BoardState::unexport_line()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (exported_)
        unexport_now();
}

void BoardState::set_level(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    move_pin(wired(pressed));
}

int BoardState::edge_to(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return edge_now(pressed);
}

void BoardState::show_odd_value(std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was_high = reads_high();
    const std::optional<std::string> was_odd = std::move(odd_);
    odd_ = std::string(text);
    reported(was_high, was_odd);
}

void BoardState::fail_writes(Node file, int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failing_[file] = error;
}

void BoardState::hide(Node file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hidden_.insert(file);
}

void BoardState::set_adc(std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    adc_now(Adc::present, text);
}

void BoardState::remove_adc()
{
    std::lock_guard<std::mutex> lock(mutex_);
    adc_now(Adc::absent, {});
}

void BoardState::break_adc()
{
    std::lock_guard<std::mutex> lock(mutex_);
    adc_now(Adc::failing, {});
}

bool BoardState::line_exported()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return exported_;
}

std::string BoardState::value_text()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_value();
}

Level BoardState::pin()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outside_;
}

} // namespace vboard
