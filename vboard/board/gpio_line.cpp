// GpioLine: the kernel's rules for the GPIO lines, the button's and the
// others of its chips.
#include "gpio_line.hpp"

#include "scenario/syntax.hpp"
#include "sysfs_words.hpp"

#include <algorithm>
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

int GpioLine::covering_chip(long number) const
{
    for (std::size_t i = 0; i < chips_.size(); ++i)
        if (number >= chips_[i].base && number - chips_[i].base < chips_[i].ngpio)
            return static_cast<int>(i);
    return -1;
}

int GpioLine::chip_of(int number) const
{
    return number == this->number() ? 0 : covering_chip(number);
}

const GpioLine::LineFiles* GpioLine::files_of(int number) const
{
    if (number == this->number())
        return &button_;
    const auto found = others_.find(number);
    return found == others_.end() ? nullptr : &found->second;
}

GpioLine::LineFiles& GpioLine::files_of(int number)
{
    return number == this->number() ? button_ : others_[number];
}

bool GpioLine::exported(int number) const
{
    const LineFiles* files = files_of(number);
    return files != nullptr && files->exported;
}

unsigned long GpioLine::generation(int number) const
{
    const LineFiles* files = files_of(number);
    return files == nullptr ? 0 : files->generation;
}

unsigned long GpioLine::value_events(int number) const
{
    const LineFiles* files = files_of(number);
    return files == nullptr ? 1 : files->value_events;
}

std::vector<int> GpioLine::exported_lines() const
{
    std::vector<int> numbers;
    if (button_.exported)
        numbers.push_back(number());
    for (const auto& [each, files] : others_)
        if (files.exported)
            numbers.push_back(each);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

bool GpioLine::shows(int number, Node file) const
{
    // An exported line has an edge file where its chip raises interrupts,
    // or, for the button's, where there is no chip (the board serves the
    // line alone).
    const bool button = number == this->number();
    const int index = button ? (line_chip() != nullptr ? 0 : -1) : covering_chip(number);
    const bool has_edge = (button && chips_.empty()) ||
                          (index >= 0 && chips_[static_cast<std::size_t>(index)].interrupts);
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
    if (button_.exported)
        unexport_now();
    outside_ = wired(pressed);
    export_now(Direction::in, Edge::both);
}

void GpioLine::unexport_line()
{
    if (button_.exported)
        unexport_now();
}

void GpioLine::set_level(bool pressed)
{
    move_pin(wired(pressed));
}

int GpioLine::edge_to(bool pressed)
{
    const Level target = wired(pressed);
    if (!button_.exported) {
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
    // Any line of a chip; the button's where its chip has it.
    const bool button = number == this->number();
    if (button ? line_chip() == nullptr : covering_chip(number) < 0)
        return EINVAL;
    LineFiles& files = files_of(static_cast<int>(number));
    if (files.exported)
        return EBUSY;
    // The kernel's folder is there when the write returns: an input without
    // edges, active high.
    if (button)
        export_now(Direction::in, Edge::none);
    else
        start_files(files, Direction::in, Edge::none);
    return 0;
}

int GpioLine::store_unexport(long number)
{
    const bool button = number == this->number();
    if (button ? line_chip() == nullptr : covering_chip(number) < 0)
        return EINVAL;
    LineFiles& files = files_of(static_cast<int>(number));
    if (!files.exported)
        return EINVAL;
    if (button)
        unexport_now();
    else
        files.exported = false;
    return 0;
}

int GpioLine::store_value(int line, std::string_view text)
{
    // Only an output is driven, to the level value is to read; its changes
    // raise no edge.
    LineFiles& files = files_of(line);
    if (files.direction != Direction::out)
        return EPERM;
    long number = 0;
    if (const int error = parse_number(text, number))
        return error;
    files.driven = (number != 0) != files.active_low ? Level::high : Level::low;
    if (line == this->number())
        odd_.reset();
    return 0;
}

int GpioLine::store_direction(int line, std::string_view text)
{
    // The levels are the pin's, whatever active_low says; an edge set stays
    // set.
    LineFiles& files = files_of(line);
    const std::string_view w = word(text);
    if (w == "in") {
        files.direction = Direction::in;
    } else if (w == "out" || w == "low" || w == "high") {
        files.direction = Direction::out;
        files.driven = w == "high" ? Level::high : Level::low;
    } else {
        return EINVAL;
    }
    if (line == this->number())
        odd_.reset();
    return 0;
}

int GpioLine::store_edge(int line, Edge edge)
{
    LineFiles& files = files_of(line);
    if (edge == files.edge)
        return 0;
    // The old interrupt goes first; an output cannot take a new one.
    files.edge = Edge::none;
    if (edge != Edge::none && files.direction == Direction::out)
        return EIO;
    files.edge = edge;
    return 0;
}

void GpioLine::store_active_low(int line, bool active_low)
{
    files_of(line).active_low = active_low;
}

std::string GpioLine::value_text(int line) const
{
    if (line == number()) {
        if (odd_)
            return *odd_;
        return reads_high() ? "1" : "0";
    }
    const LineFiles* files = files_of(line);
    if (files == nullptr)
        return "0";
    return (line_level(line, *files) == Level::high) != files->active_low ? "1" : "0";
}

Direction GpioLine::direction(int line) const
{
    const LineFiles* files = files_of(line);
    return files == nullptr ? Direction::in : files->direction;
}

Edge GpioLine::edge(int line) const
{
    const LineFiles* files = files_of(line);
    return files == nullptr ? Edge::none : files->edge;
}

bool GpioLine::active_low(int line) const
{
    const LineFiles* files = files_of(line);
    return files != nullptr && files->active_low;
}

void GpioLine::start_files(LineFiles& files, Direction direction, Edge edge)
{
    files.exported = true;
    // A new attribute: every count starts ahead of a fresh file's (0), and
    // value's goes on rising, so that a count seen on an earlier export is
    // behind every later one.
    ++files.generation;
    ++files.value_events;
    files.direction = direction;
    files.edge = edge;
    files.active_low = false;
}

void GpioLine::export_now(Direction direction, Edge edge)
{
    start_files(button_, direction, edge);
    odd_.reset();
}

void GpioLine::unexport_now()
{
    button_.exported = false;
    odd_.reset();
    // The files opened on the line now answer every new wait at once; one
    // already blocked is not woken, as the kernel wakes none when it
    // removes the attribute.
}

Level GpioLine::line_level(int number, const LineFiles& files) const
{
    // No pin drives another line: an input reads low.
    if (files.direction == Direction::out)
        return files.driven;
    return number == this->number() ? outside_ : Level::low;
}

bool GpioLine::reads_high() const
{
    return (line_level(number(), button_) == Level::high) != button_.active_low;
}

Level GpioLine::wired(bool pressed) const
{
    return pressed != (wiring_ == Wiring::active_low) ? Level::high : Level::low;
}

void GpioLine::reported(bool was_high, const std::optional<std::string>& was_odd)
{
    if (!button_.exported || button_.direction != Direction::in)
        return;
    const bool now_high = reads_high();
    bool report = false;
    if (was_odd || odd_) {
        // Odd text is no level: any change of what value reads is reported
        // wherever edges are on.
        const std::string before = was_odd ? *was_odd : (was_high ? "1" : "0");
        report = button_.edge != Edge::none && before != value_text();
    } else if (now_high != was_high) {
        // Edges are of the level value reads, inverted while active low.
        const Edge edge = button_.edge;
        report = edge == Edge::both || (edge == Edge::rising && now_high) ||
                 (edge == Edge::falling && !now_high);
    }
    if (report) {
        ++button_.value_events;
        notify_();
    }
}

} // namespace vboard
