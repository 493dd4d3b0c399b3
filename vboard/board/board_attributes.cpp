// The board's table of attributes, and what each row shows, stores and
// lists.
#include "board_attributes.hpp"

#include "sysfs_words.hpp"

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

namespace vboard
{
namespace
{

using scenario::attribute_limit;

Shown line_shown(const std::string& text)
{
    return shown_text(text + "\n");
}

const GpioChip& chip_at(const Devices& devices, int index)
{
    return devices.line.chips().at(static_cast<std::size_t>(index));
}

// The files' texts.

// A line's files are of the line whose number is their index.
int show_value(const Devices& devices, int index, Shown& text)
{
    text = line_shown(devices.line.value_text(index));
    return 0;
}

int show_direction(const Devices& devices, int index, Shown& text)
{
    text = line_shown(devices.line.direction(index) == Direction::in ? "in" : "out");
    return 0;
}

int show_edge(const Devices& devices, int index, Shown& text)
{
    text = line_shown(edge_name(devices.line.edge(index)));
    return 0;
}

int show_active_low(const Devices& devices, int index, Shown& text)
{
    text = line_shown(devices.line.active_low(index) ? "1" : "0");
    return 0;
}

int show_base(const Devices& devices, int index, Shown& text)
{
    text = line_shown(std::to_string(chip_at(devices, index).base));
    return 0;
}

int show_ngpio(const Devices& devices, int index, Shown& text)
{
    text = line_shown(std::to_string(chip_at(devices, index).ngpio));
    return 0;
}

int show_label(const Devices& devices, int index, Shown& text)
{
    text = line_shown(chip_at(devices, index).label);
    return 0;
}

int show_raw(const Devices& devices, int index, Shown& text)
{
    const IioDevice& device = devices.iio.at(index);
    if (device.state == Adc::failing)
        return EIO;
    text = device.text ? device.text : shown_text({});
    return 0;
}

int show_name(const Devices& devices, int index, Shown& text)
{
    text = line_shown(devices.iio.at(index).name);
    return 0;
}

int show_pin(const Devices& devices, int, Shown& text)
{
    text = line_shown(devices.line.pin() == Level::high ? "1" : "0");
    return 0;
}

// The files' writes.

int store_export(Devices& devices, int, std::string_view text)
{
    long number = 0;
    if (const int error = parse_number(text, number))
        return error;
    return devices.line.store_export(number);
}

int store_unexport(Devices& devices, int, std::string_view text)
{
    long number = 0;
    if (const int error = parse_number(text, number))
        return error;
    return devices.line.store_unexport(number);
}

int store_value(Devices& devices, int index, std::string_view text)
{
    return devices.line.store_value(index, text);
}

int store_direction(Devices& devices, int index, std::string_view text)
{
    return devices.line.store_direction(index, text);
}

int store_edge(Devices& devices, int index, std::string_view text)
{
    const auto edge = parse_edge(text);
    if (!edge)
        return EINVAL;
    return devices.line.store_edge(index, *edge);
}

int store_active_low(Devices& devices, int index, std::string_view text)
{
    // Takes effect at once: value reads the other way round, and no report
    // is raised.
    long number = 0;
    if (const int error = parse_number(text, number))
        return error;
    devices.line.store_active_low(index, number != 0);
    return 0;
}

int store_raw(Devices&, int, std::string_view)
{
    // The IIO core gives every channel attribute a write, which a driver
    // without a raw value to set refuses.
    return EINVAL;
}

int store_pin(Devices& devices, int, std::string_view text)
{
    const auto level = parse_level(text);
    if (!level)
        return EINVAL;
    devices.line.move_pin(*level);
    return 0;
}

// What a command on the board asks (vboard set): "edge 0|1", "level 0|1"
// (of the button), "adc TEXT" (all the rest of the write) or "adc-absent".
int store_control(Devices& devices, int, std::string_view text)
{
    using Kind = scenario::Event::Kind;
    // The word, and what follows it after one blank.
    const auto argument = [&text](std::string_view word) -> std::optional<std::string_view> {
        if (text.size() <= word.size() || text.compare(0, word.size(), word) != 0 ||
            text[word.size()] != ' ')
            return std::nullopt;
        return text.substr(word.size() + 1);
    };
    const auto tell = [&devices](const scenario::Event& event) {
        if (devices.intents)
            devices.intents(event);
    };
    if (const auto shown = argument(control_word::adc)) {
        // Refused whole rather than shown cut, as kernfs refuses a write
        // beyond an attribute's atomic length.
        if (shown->size() > attribute_limit)
            return E2BIG;
        devices.iio.set_converter(Adc::present, *shown);
        tell(scenario::converter_event({}, *shown));
        return 0;
    }
    if (word(text) == control_word::adc_absent) {
        devices.iio.set_converter(Adc::absent);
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
    GpioLine& line = devices.line;
    const Level before = line.pin();
    if (edge) {
        if (const int error = line.edge_to(*level == Level::high))
            return error;
    } else {
        // A level moves the button of an exported line only.
        if (!line.exported())
            return ENOENT;
        line.set_level(*level == Level::high);
    }
    // A level that moved the button is an edge to it; one it had, nothing.
    if (edge || line.pin() != before)
        tell({{}, Kind::edge, *level == Level::high ? "1" : "0"});
    return 0;
}

// The folders' listings.

std::vector<std::string> list_root(const Devices&, const Place&)
{
    return names_in(Folder::root);
}

// What the devices' layout puts in the folder.
std::vector<std::string> list_held(const Devices&, const Place& place)
{
    return place.names;
}

std::vector<std::string> list_chip(const Devices&, const Place&)
{
    return names_in(Folder::chip);
}

std::vector<std::string> list_line(const Devices& devices, const Place& place)
{
    return names_in(Folder::line, &devices.line, place.index);
}

std::vector<std::string> list_device(const Devices&, const Place&)
{
    return names_in(Folder::device);
}

// The modes the kernel gives each: export and unexport are write-only, a
// chip's files read-only, the line's and the converter's attributes 0644.
// The board's own pin and control files are for root alone.
constexpr unsigned folder_mode = S_IFDIR | 0755;
constexpr unsigned link_mode = S_IFLNK | 0777;
constexpr unsigned write_only = S_IFREG | 0200;
constexpr unsigned read_only = S_IFREG | 0444;
constexpr unsigned read_write = S_IFREG | 0644;
constexpr unsigned root_only = S_IFREG | 0600;

// In Node's order, and within each folder in its listing order: name, node,
// mode, folder, show, store, list, and for value its count that
// moves, its preallocated text and its listener.
// clang-format off
constexpr Attribute attributes[] = {
    {nullptr,       Node::root,          folder_mode, Folder::numbered,   nullptr,         nullptr,          list_root},
    {"control",     Node::control,       write_only,  Folder::root,       nullptr,         store_control},
    {"devices",     Node::folder,        folder_mode, Folder::root,       nullptr,         nullptr,          list_held},
    {"gpio",        Node::gpio_class,    folder_mode, Folder::root,       nullptr,         nullptr,          list_held},
    {"iio",         Node::iio_devices,   folder_mode, Folder::root,       nullptr,         nullptr,          list_held},
    {"pin",         Node::pin,           root_only,   Folder::root,       show_pin,        store_pin},
    {"export",      Node::export_file,   write_only,  Folder::gpio_class, nullptr,         store_export},
    {"unexport",    Node::unexport_file, write_only,  Folder::gpio_class, nullptr,         store_unexport},
    {nullptr,       Node::chip_link,     link_mode,   Folder::numbered},
    {nullptr,       Node::chip_folder,   folder_mode, Folder::numbered,   nullptr,         nullptr,          list_chip},
    {"base",        Node::chip_base,     read_only,   Folder::chip,       show_base},
    {"label",       Node::chip_label,    read_only,   Folder::chip,       show_label},
    {"ngpio",       Node::chip_ngpio,    read_only,   Folder::chip,       show_ngpio},
    {nullptr,       Node::line_link,     link_mode,   Folder::numbered},
    {nullptr,       Node::line_folder,   folder_mode, Folder::numbered,   nullptr,         nullptr,          list_line},
    {"active_low",  Node::active_low,    read_write,  Folder::line,       show_active_low, store_active_low},
    {"direction",   Node::direction,     read_write,  Folder::line,       show_direction,  store_direction},
    {"edge",        Node::edge,          read_write,  Folder::line,       show_edge,       store_edge},
    {"value",       Node::value,         read_write,  Folder::line,       show_value,      store_value,      nullptr,     true,  true,  Listening::line},
    {nullptr,       Node::device_link,   link_mode,   Folder::numbered},
    {nullptr,       Node::device_folder, folder_mode, Folder::numbered,   nullptr,         nullptr,          list_device},
    {adc_attribute, Node::adc_raw,       read_write,  Folder::device,     show_raw,        store_raw,        nullptr,     false, false, Listening::converter},
    {"name",        Node::device_name,   read_only,   Folder::device,     show_name},
};
// clang-format on

// One row for each kind, at the kind's place: a kind added without its row,
// or a row out of place, stops the build.
constexpr bool one_row_each()
{
    if (std::size(attributes) != static_cast<std::size_t>(Node::count))
        return false;
    for (std::size_t i = 0; i < std::size(attributes); ++i)
        if (attributes[i].node != static_cast<Node>(i))
            return false;
    return true;
}
static_assert(one_row_each(), "the table of attributes has one row for each Node, in its order");

} // namespace

std::vector<std::string> names_in(Folder folder, const GpioLine* shown, int number)
{
    std::vector<std::string> names;
    for (const Attribute& each : attributes)
        if (each.folder == folder && (shown == nullptr || shown->shows(number, each.node)))
            names.emplace_back(each.name);
    return names;
}

const Attribute& attribute_of(Node node)
{
    const auto row = static_cast<std::size_t>(node);
    if (row >= std::size(attributes))
        throw std::out_of_range("no attribute of kind " + std::to_string(row));
    return attributes[row];
}

std::optional<Node> node_named(Folder folder, std::string_view name)
{
    for (const Attribute& each : attributes)
        if (each.folder == folder && name == each.name)
            return each.node;
    return std::nullopt;
}

} // namespace vboard
