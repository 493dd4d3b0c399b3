// The one description of the devices' folders and their links.
#include "board_layout.hpp"

#include "board_paths.hpp"

#include <algorithm>
#include <cstddef>

namespace vboard
{

// Builds a flat list of folders from the chips, the exported lines and the IIO devices that are
// not absent, and joins a folder's parts into an absolute path. The list is made afresh at each
// call, so it follows the devices' present state. A folder and its class or bus link take their
// name from one string, which keeps the two alike.
std::string chip_name(int base)
{
    return chip_prefix + std::to_string(base);
}

std::string device_name(int number)
{
    return iio_device_prefix + std::to_string(number);
}

std::vector<DeviceFolder> device_folders(const GpioLine& line, const IioDevices& iio)
{
    const auto gpio_host = [](std::size_t chip) { return gpio_host_prefix + std::to_string(chip); };
    std::vector<DeviceFolder> folders;
    const std::vector<GpioChip>& chips = line.chips();
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const int index = static_cast<int>(i);
        const std::string name = chip_name(chips[i].base);
        folders.push_back({{gpio_host(i), gpio_folder, name},
                           Node::chip_folder,
                           index,
                           Folder::chip,
                           ClassLink{Node::gpio_class, Node::chip_link, name}});
        // Named by the chip's index, not its base: chip 1 at base 32 is gpiochip32 above but
        // gpiochip1 here.
        folders.push_back({{gpio_host(i), chip_name(index), gpio_folder}});
    }
    // A negative chip_of is raised to 0 before the cast, which would otherwise make it a huge
    // index.
    for (const int number : line.exported_lines()) {
        // Under the chip that has it, the button's on the first.
        const auto chip = static_cast<std::size_t>(std::max(line.chip_of(number), 0));
        const std::string name = line_prefix + std::to_string(number);
        folders.push_back({{gpio_host(chip), chip_name(static_cast<int>(chip)), gpio_folder, name},
                           Node::line_folder,
                           number,
                           Folder::line,
                           ClassLink{Node::gpio_class, Node::line_link, name}});
    }
    const std::vector<IioDevice>& devices = iio.devices();
    for (std::size_t j = 0; j < devices.size(); ++j) {
        // Skipped without renumbering: with device 0 absent, device 1 keeps index 1 and its host
        // folder vboard-iio.1.
        if (devices[j].state == Adc::absent)
            continue;
        const std::string name = device_name(devices[j].number);
        folders.push_back({{iio_host_prefix + std::to_string(j), name},
                           Node::device_folder,
                           static_cast<int>(j),
                           Folder::device,
                           ClassLink{Node::iio_devices, Node::device_link, name}});
    }
    return folders;
}

std::string device_path(const DeviceFolder& folder)
{
    // The parts {vboard-iio.0, iio:device0} give
    // /sys/bus/.vboard/devices/platform/vboard-iio.0/iio:device0.
    std::string path = std::string(board_devices_dir) + "/" + platform_folder;
    for (const std::string& part : folder.path)
        path.append("/").append(part);
    return path;
}

} // namespace vboard
