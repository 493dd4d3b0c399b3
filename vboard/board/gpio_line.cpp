// GpioLine: the kernel's rules for the button's GPIO line.
#include "gpio_line.hpp"

#include "scenario/syntax.hpp"
#include "sysfs_words.hpp"

#include <cerrno>
#include <utility>

namespace vboard
{
namespace
{

constexpr std::pair<const char*, Edge> edge_names[] = {{"none", Edge::none},
                                                       {"rising", Edge::rising},
                                                       {"falling", Edge::falling},
                                                       {"both", Edge::both}};

Level opposite(Level level)
{
    return level == Level::high ? Level::low : Level::high;
}

} // namespace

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
    const auto high = scenario::parse_level(word(text));
    if (!high)
        return std::nullopt;
    return *high ? Level::high : Level::low;
}

GpioLine::GpioLine(std::function<void()> notify) : notify_(std::move(notify)) {}

void GpioLine::emulate_interface(const std::vector<GpioChip>& chips, int offset)
{
    interface_ = true;
    offset_ = offset;
    chips_.insert(chips_.end(), chips.begin(), chips.end());
}

void GpioLine::add_chip(const GpioChip& chip)
{
    chips_.push_back(chip);
}

int GpioLine::number() const
{
    return (chips_.empty() ? 0 : chips_.front().base) + offset_;
}

std::string GpioLine::folder_name() const
{
    return line_prefix + std::to_string(number());
}

const GpioChip* GpioLine::line_chip() const
{
    if (chips_.empty() || offset_ >= chips_.front().ngpio)
        return nullptr;
    return &chips_.front();
}

bool GpioLine::shows(Node file) const
{
    // The exported line has an edge file where its chip raises interrupts,
    // or where it has none (the board serves the line alone).
    const GpioChip* chip = line_chip();
    const bool has_edge = chips_.empty() || (chip != nullptr && chip->interrupts);
    return hidden_.count(file) == 0 && (file != Node::edge || has_edge);
}

void GpioLine::set_wiring(Wiring wiring)
{
    if (wiring == wiring_)
        return;
    // The button keeps its state; the pin shows it the other way round.
    wiring_ = wiring;
    outside_ = opposite(outside_);
}

void GpioLine::export_line(bool pressed)
{
    if (exported_)
        unexport_now();
    outside_ = wired(pressed);
    export_now(Direction::in, Edge::both);
}

void GpioLine::unexport_line()
{
    if (exported_)
        unexport_now();
}

void GpioLine::set_level(bool pressed)
{
    move_pin(wired(pressed));
}

int GpioLine::edge_to(bool pressed)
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

void GpioLine::show_odd_value(std::string_view text)
{
    const bool was_high = reads_high();
    const std::optional<std::string> was_odd = std::move(odd_);
    odd_ = std::string(text);
    reported(was_high, was_odd);
}

void GpioLine::move_pin(Level level)
{
    const bool was_high = reads_high();
    const std::optional<std::string> was_odd = std::move(odd_);
    odd_.reset();
    outside_ = level;
    reported(was_high, was_odd);
}

int GpioLine::store_export(long number)
{
    // The button's line alone: another line of a chip is refused as a line
    // no chip has.
    if (number != this->number() || line_chip() == nullptr)
        return EINVAL;
    if (exported_)
        return EBUSY;
    // The kernel's folder is there when the write returns: an input without
    // edges, active high.
    export_now(Direction::in, Edge::none);
    return 0;
}

int GpioLine::store_unexport(long number)
{
    if (number != this->number() || line_chip() == nullptr || !exported_)
        return EINVAL;
    unexport_now();
    return 0;
}

int GpioLine::store_value(std::string_view text)
{
    // Only an output is driven, to the level value is to read; its changes
    // raise no edge.
    if (direction_ != Direction::out)
        return EPERM;
    long number = 0;
    if (const int error = parse_number(text, number))
        return error;
    driven_ = (number != 0) != active_low_ ? Level::high : Level::low;
    odd_.reset();
    return 0;
}

int GpioLine::store_direction(std::string_view text)
{
    // The levels are the pin's, whatever active_low says; an edge set stays
    // set.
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

int GpioLine::store_edge(Edge edge)
{
    if (edge == edge_)
        return 0;
    // The old interrupt goes first; an output cannot take a new one.
    edge_ = Edge::none;
    if (edge != Edge::none && direction_ == Direction::out)
        return EIO;
    edge_ = edge;
    return 0;
}

std::string GpioLine::value_text() const
{
    if (odd_)
        return *odd_;
    return reads_high() ? "1" : "0";
}

void GpioLine::export_now(Direction direction, Edge edge)
{
    exported_ = true;
    // A new attribute: every count starts ahead of a fresh file's (0), and
    // value's goes on rising, so that a count seen on an earlier export is
    // behind every later one.
    ++generation_;
    ++value_events_;
    direction_ = direction;
    edge_ = edge;
    active_low_ = false;
    odd_.reset();
}

void GpioLine::unexport_now()
{
    exported_ = false;
    odd_.reset();
    // The files opened on the line now answer every wait at once.
    notify_();
}

Level GpioLine::line_level() const
{
    return direction_ == Direction::out ? driven_ : outside_;
}

bool GpioLine::reads_high() const
{
    return (line_level() == Level::high) != active_low_;
}

Level GpioLine::wired(bool pressed) const
{
    return pressed != (wiring_ == Wiring::active_low) ? Level::high : Level::low;
}

void GpioLine::reported(bool was_high, const std::optional<std::string>& was_odd)
{
    if (!exported_ || direction_ != Direction::in)
        return;
    const bool now_high = reads_high();
    bool report = false;
    if (was_odd || odd_) {
        // Odd text is no level: any change of what value reads is reported
        // wherever edges are on.
        const std::string before = was_odd ? *was_odd : (was_high ? "1" : "0");
        report = edge_ != Edge::none && before != value_text();
    } else if (now_high != was_high) {
        // Edges are of the level value reads, inverted while active low.
        report = edge_ == Edge::both || (edge_ == Edge::rising && now_high) ||
                 (edge_ == Edge::falling && !now_high);
    }
    if (report) {
        ++value_events_;
        notify_();
    }
}

} // namespace vboard
