// IioDevices: the IIO core's numbering of the board's devices.
#include "iio_devices.hpp"

#include "scenario/event.hpp"

#include <algorithm>
#include <utility>

namespace vboard
{

Shown shown_text(std::string_view text)
{
    return std::make_shared<const std::string>(text.substr(0, scenario::attribute_limit));
}

IioDevices::IioDevices(std::function<void()> notify) : notify_(std::move(notify)) {}

int IioDevices::lowest_free_number() const
{
    // The IIO core's ida: the lowest number no present device holds.
    for (int number = 0;; ++number)
        if (std::none_of(devices_.begin(), devices_.end(),
                         [&](const IioDevice& device) { return device.number == number; }))
            return number;
}

std::optional<std::size_t> IioDevices::numbered(int number) const
{
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].state != Adc::absent && devices_[i].number == number)
            return i;
    return std::nullopt;
}

void IioDevices::set_converter(Adc state, std::string_view text)
{
    IioDevice& converter = devices_.front();
    if (converter.state == Adc::absent && state != Adc::absent) {
        ++converter.generation;
        converter.number = lowest_free_number();
    }
    converter.state = state;
    if (state == Adc::present)
        converter.text = shown_text(text);
    if (state == Adc::absent) {
        converter.number = -1;
        notify_();
    }
}

void IioDevices::set_converter_name(std::string_view name)
{
    devices_.front().name = std::string(name);
}

void IioDevices::add(std::string_view name, std::string_view text)
{
    IioDevice device{std::string(name), Adc::present, shown_text(text), lowest_free_number(), 1};
    devices_.push_back(std::move(device));
}

} // namespace vboard
