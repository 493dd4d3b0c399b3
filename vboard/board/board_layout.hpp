// Where the devices' own folders lie under board_devices_dir, as the kernel
// names them: platform/vboard-gpio.I/gpio/gpiochipB for chip I,
// platform/vboard-gpio.0/gpiochip0/gpio/gpioN for the line, and
// platform/vboard-iio.J/iio:deviceK for IIO device J.
#pragma once

#include "board_paths.hpp"

#include <cstddef>
#include <string>

namespace vboard
{

inline std::string gpio_host(std::size_t chip)
{
    return gpio_host_prefix + std::to_string(chip);
}

inline std::string iio_host(std::size_t device)
{
    return iio_host_prefix + std::to_string(device);
}

inline std::string chip_name(int base)
{
    return chip_prefix + std::to_string(base);
}

inline std::string device_name(int number)
{
    return iio_device_prefix + std::to_string(number);
}

// The absolute path of a device's own folder from its parts below
// devices/platform, as the class and bus folders' links name it.
inline std::string platform_path(std::initializer_list<std::string> parts)
{
    std::string path = std::string(board_devices_dir) + "/" + platform_folder;
    for (const std::string& part : parts)
        path.append("/").append(part);
    return path;
}

} // namespace vboard
