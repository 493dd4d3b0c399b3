#pragma once

// Where the kernel exposes the board's two inputs: the paths the monitors
// read on a real board, and that the virtual board serves.
namespace vboard
{

inline constexpr const char* adc_path = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
inline constexpr const char* gpio_class_dir = "/sys/class/gpio";
inline constexpr const char* gpio_dir = "/sys/class/gpio/gpio30";
inline constexpr const char* gpio_value_path = "/sys/class/gpio/gpio30/value";

} // namespace vboard
