#include "board_state.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <poll.h>
#include <utility>

namespace vboard
{
namespace
{

// What kernfs answers every wait with: readable and writable, as any
// regular file; and what it adds while the file is behind its attribute.
constexpr unsigned default_events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr unsigned event_pending = POLLERR | POLLPRI;

constexpr const char* line_name = "gpio30";
constexpr const char* device_name = "iio:device0";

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

std::optional<Level> parse_level(std::string_view text)
{
    const std::string_view w = word(text);
    if (w == "0")
        return Level::low;
    if (w == "1")
        return Level::high;
    return std::nullopt;
}

// The modes the kernel gives each: export and unexport are write-only, a
// chip's files read-only, the line's and the converter's attributes 0644.
// The board's own pin and control files are for root alone.
BoardState::Attributes attributes_of(Node node)
{
    switch (node) {
    case Node::root:
    case Node::gpio_class:
    case Node::chip_folder:
    case Node::line_folder:
    case Node::iio_devices:
    case Node::device_folder:
        return {true, 0755};
    case Node::export_file:
    case Node::unexport_file:
    case Node::control:
        return {false, 0200};
    case Node::chip_base:
    case Node::chip_ngpio:
    case Node::chip_label:
        return {false, 0444};
    case Node::pin:
        return {false, 0600};
    case Node::value:
    case Node::direction:
    case Node::edge:
    case Node::active_low:
    case Node::adc_raw:
        return {false, 0644};
    }
    return {};
}

struct Named {
    const char* name;
    Node node;
};

constexpr Named line_files[] = {{"active_low", Node::active_low},
                                {"direction", Node::direction},
                                {"edge", Node::edge},
                                {"value", Node::value}};
constexpr Named chip_files[] = {
    {"base", Node::chip_base}, {"label", Node::chip_label}, {"ngpio", Node::chip_ngpio}};

bool is_line_file(Node node)
{
    return node == Node::value || node == Node::direction || node == Node::edge ||
           node == Node::active_low;
}

// The path's next component, taken off its front.
std::string_view next_part(std::string_view& path)
{
    while (!path.empty() && path[0] == '/')
        path.remove_prefix(1);
    const std::size_t slash = std::min(path.find('/'), path.size());
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash);
    return part;
}

} // namespace

BoardState::BoardState(std::function<void()> wake_waiters) : wake_waiters_(std::move(wake_waiters))
{
}

std::optional<BoardState::Found> BoardState::find(std::string_view path) const
{
    const std::string_view top = next_part(path);
    if (top.empty())
        return Found{Node::root};
    const std::string_view second = next_part(path);
    const std::string_view third = next_part(path);
    if (!next_part(path).empty())
        return std::nullopt;
    if (top == "pin" || top == "control")
        return second.empty()
                   ? std::optional<Found>(Found{top == "pin" ? Node::pin : Node::control})
                   : std::nullopt;
    if (top == "iio") {
        if (second.empty())
            return Found{Node::iio_devices};
        if (second != device_name || adc_ == Adc::absent)
            return std::nullopt;
        if (third.empty())
            return Found{Node::device_folder};
        return third == "in_voltage0_raw" ? std::optional<Found>(Found{Node::adc_raw})
                                          : std::nullopt;
    }
    if (top != "gpio")
        return std::nullopt;
    if (second.empty())
        return Found{Node::gpio_class};
    if (interface_ && third.empty() && (second == "export" || second == "unexport"))
        return Found{second == "export" ? Node::export_file : Node::unexport_file};
    if (second == line_name && exported_) {
        if (third.empty())
            return Found{Node::line_folder};
        for (const Named& file : line_files)
            if (third == file.name && shows(file.node))
                return Found{file.node};
        return std::nullopt;
    }
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        if (second != "gpiochip" + std::to_string(chips_[i].base))
            continue;
        const int chip = static_cast<int>(i);
        if (third.empty())
            return Found{Node::chip_folder, chip};
        for (const Named& file : chip_files)
            if (third == file.name)
                return Found{file.node, chip};
    }
    return std::nullopt;
}

std::optional<BoardState::Attributes> BoardState::stat(std::string_view path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = find(path);
    if (!found)
        return std::nullopt;
    return attributes_of(found->node);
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
        names = {"control", "gpio", "iio", "pin"};
        break;
    case Node::gpio_class:
        if (interface_)
            names = {"export", "unexport"};
        for (const GpioChip& chip : chips_)
            names.push_back("gpiochip" + std::to_string(chip.base));
        if (exported_)
            names.emplace_back(line_name);
        break;
    case Node::chip_folder:
        for (const Named& file : chip_files)
            names.emplace_back(file.name);
        break;
    case Node::line_folder:
        for (const Named& file : line_files)
            if (shows(file.node))
                names.emplace_back(file.name);
        break;
    case Node::iio_devices:
        if (adc_ != Adc::absent)
            names.emplace_back(device_name);
        break;
    case Node::device_folder:
        names.emplace_back("in_voltage0_raw");
        break;
    default:
        return std::nullopt;
    }
    return names;
}

int BoardState::open(std::string_view path, bool read, bool write, std::uint64_t& handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = find(path);
    if (!found)
        return ENOENT;
    const Attributes attributes = attributes_of(found->node);
    if (attributes.directory)
        return EISDIR;
    // As sysfs: even root cannot open a file for what it has no mode for.
    if ((read && (attributes.mode & 0444) == 0) || (write && (attributes.mode & 0222) == 0))
        return EACCES;
    OpenFile open{found->node, found->chip, 0, 0, {}};
    if (is_line_file(found->node))
        open.generation = line_generation_;
    else if (found->node == Node::adc_raw)
        open.generation = adc_generation_;
    handle = next_handle_++;
    open_.emplace(handle, std::move(open));
    return 0;
}

void BoardState::release(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(handle);
}

bool BoardState::stale(const OpenFile& open) const
{
    if (is_line_file(open.node))
        return !exported_ || open.generation != line_generation_;
    if (open.node == Node::adc_raw)
        return adc_ == Adc::absent || open.generation != adc_generation_;
    return false;
}

unsigned long BoardState::events(Node node) const
{
    // Every attribute's count starts ahead of a fresh file's; only value's
    // moves.
    return node == Node::value ? value_events_ : 1;
}

int BoardState::show(OpenFile& open)
{
    std::string& text = open.seq.text;
    switch (open.node) {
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
        text = std::to_string(chips_.at(static_cast<std::size_t>(open.chip)).base) + "\n";
        break;
    case Node::chip_ngpio:
        text = std::to_string(chips_.at(static_cast<std::size_t>(open.chip)).ngpio) + "\n";
        break;
    case Node::chip_label:
        text = chips_.at(static_cast<std::size_t>(open.chip)).label + "\n";
        break;
    case Node::adc_raw:
        if (adc_ == Adc::failing)
            return EIO;
        text = adc_text_;
        break;
    case Node::pin:
        text = outside_ == Level::high ? "1\n" : "0\n";
        break;
    default:
        return EIO;
    }
    open.event = events(open.node);
    return 0;
}

int BoardState::read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile& open = open_.at(handle);
    if (stale(open))
        return ENODEV;
    SeqFile& seq = open.seq;
    if (offset != seq.read_pos || offset == 0) {
        // Not where the last read stopped: the attribute is shown afresh and
        // the read starts that far into it.
        seq = SeqFile{};
        if (offset > 0) {
            if (const int error = show(open))
                return error;
            seq.shown = true;
            seq.from = std::min(offset, seq.text.size());
        }
        seq.read_pos = offset;
    }
    if (!seq.shown) {
        if (const int error = show(open))
            return error;
        seq.shown = true;
    }
    const std::size_t n = std::min(size, seq.text.size() - seq.from);
    text = seq.text.substr(seq.from, n);
    seq.from += n;
    seq.read_pos += n;
    return 0;
}

int BoardState::write(std::uint64_t handle, std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile& open = open_.at(handle);
    if (stale(open))
        return ENODEV;
    if (const auto failing = failing_.find(open.node); failing != failing_.end())
        return failing->second;
    return store(open, text);
}

unsigned BoardState::poll(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const OpenFile& open = open_.at(handle);
    if (stale(open) || open.event != events(open.node))
        return default_events | event_pending;
    return default_events;
}

bool BoardState::shows(Node file) const
{
    return hidden_.count(file) == 0 && (file != Node::edge || line_has_edge());
}

bool BoardState::line_has_edge() const
{
    return std::any_of(chips_.begin(), chips_.end(),
                       [](const GpioChip& chip) {
                           return chip.base <= 30 && 30 < chip.base + chip.ngpio && chip.interrupts;
                       }) ||
           chips_.empty();
}

bool BoardState::has_line() const
{
    return std::any_of(chips_.begin(), chips_.end(), [](const GpioChip& chip) {
        return chip.base <= 30 && 30 < chip.base + chip.ngpio;
    });
}

int BoardState::store(OpenFile& open, std::string_view text)
{
    switch (open.node) {
    case Node::export_file:
    case Node::unexport_file: {
        long number = 0;
        if (const int error = parse_number(text, number))
            return error;
        if (number != 30 || !has_line())
            return EINVAL;
        if (open.node == Node::export_file) {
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
    if (text.rfind("adc ", 0) == 0) {
        text.remove_prefix(4);
        adc_now(Adc::present, text);
        return 0;
    }
    if (word(text) == "adc-absent") {
        adc_now(Adc::absent, {});
        return 0;
    }
    const bool edge = text.rfind("edge ", 0) == 0;
    if (!edge && text.rfind("level ", 0) != 0)
        return EINVAL;
    text.remove_prefix(edge ? 5 : 6);
    const auto level = parse_level(text);
    if (!level)
        return EINVAL;
    if (edge)
        edge_now(*level == Level::high);
    else
        move_pin(wired(*level == Level::high));
    return 0;
}

void BoardState::edge_now(bool pressed)
{
    const Level target = wired(pressed);
    if (outside_ == target && !odd_)
        move_pin(opposite(target));
    move_pin(target);
}

void BoardState::adc_now(Adc state, std::string_view text)
{
    // A converter that appears is a new attribute; one that was there
    // keeps its files, which see the new text at their next read from 0.
    if (adc_ == Adc::absent && state != Adc::absent)
        ++adc_generation_;
    adc_ = state;
    if (state == Adc::present)
        adc_text_ = std::string(text);
    if (state == Adc::absent)
        wake_waiters_();
}

void BoardState::export_now(Direction direction, Edge edge)
{
    exported_ = true;
    // A new attribute: every count starts ahead of a fresh file's.
    ++line_generation_;
    value_events_ = 1;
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

void BoardState::set_wiring(Wiring wiring)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (wiring == wiring_)
        return;
    // The button keeps its state; the pin shows it the other way round.
    wiring_ = wiring;
    outside_ = opposite(outside_);
}

void BoardState::emulate_interface(const std::vector<GpioChip>& chips)
{
    std::lock_guard<std::mutex> lock(mutex_);
    interface_ = true;
    chips_.insert(chips_.end(), chips.begin(), chips.end());
}

void BoardState::add_chip(const GpioChip& chip)
{
    std::lock_guard<std::mutex> lock(mutex_);
    chips_.push_back(chip);
}

bool BoardState::interface_emulated()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return interface_;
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

void BoardState::set_button(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    move_pin(wired(pressed));
}

void BoardState::button_edge_to(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    edge_now(pressed);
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

bool BoardState::exported()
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
