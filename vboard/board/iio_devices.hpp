// IioDevices: the board's IIO devices, the converter first, as the IIO core
// probes, numbers and removes them.
#pragma once

#include "board_paths.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard
{

// What an attribute shows, shared rather than copied: a thousand open files
// of the converter hold one text.
using Shown = std::shared_ptr<const std::string>;
// A text as sysfs shows it: at most attribute_limit bytes.
Shown shown_text(std::string_view text);

// The converter's channel 0: present with a text, absent, or failing every
// read with EIO as a driver whose read_raw fails does.
enum class Adc { absent, present, failing };

struct IioDevice {
    std::string name;
    Adc state = Adc::absent;
    Shown text;
    int number = -1; // iio:deviceK while present
    // A device that appears is a new one: the files opened on an earlier
    // one are stale.
    unsigned long generation = 0;
};

// The converter and any devices added. Each folder holds `name` (the
// device's name and a newline) and in_voltage0_raw. As the IIO core, each
// probe takes the lowest number no present device holds, so a converter
// that goes and comes back may come back with another. It takes no lock:
// its owner holds one over every call, and `notify` is called, under it,
// when the converter goes (its open files' waits see it at once).
class IioDevices
{
public:
    explicit IioDevices(std::function<void()> notify);

    // The converter becomes present with the text, absent, or failing. One
    // that appears is probed with the lowest free number; one that was there
    // keeps its files, which see the new text at their next read from 0.
    void set_converter(Adc state, std::string_view text = {});
    void set_converter_name(std::string_view name);
    // Another device, probed now, its in_voltage0_raw reading the text.
    void add(std::string_view name, std::string_view text);
    // The iio:deviceK number the converter holds, or -1 while it is absent.
    int converter_number() const { return devices_.front().number; }

    // The converter first, then the devices added, in the order added.
    const std::vector<IioDevice>& devices() const { return devices_; }
    const IioDevice& at(int index) const { return devices_.at(static_cast<std::size_t>(index)); }
    // The present device that holds the number.
    std::optional<std::size_t> numbered(int number) const;

private:
    int lowest_free_number() const;

    std::function<void()> notify_;
    std::vector<IioDevice> devices_{IioDevice{board_converter_name, Adc::absent, nullptr, -1, 0}};
};

} // namespace vboard
