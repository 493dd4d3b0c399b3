// The devices' own folders under board_devices_dir, as the kernel lays them
// out, and the links the class and bus folders hold to them: one
// description, from which the tree finds and lists every folder of
// `devices` and every link of /sys/class/gpio and /sys/bus/iio/devices.
#pragma once

#include "board_nodes.hpp"
#include "gpio_line.hpp"
#include "iio_devices.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vboard
{

// A link that a class or bus folder holds to a device's folder.
struct ClassLink {
    Node folder; // Node::gpio_class or Node::iio_devices
    Node node;   // the link's kind
    std::string name;
};

// One folder under devices/platform: its path below it, its kind (a chip's,
// the line's, an IIO device's, or Node::folder for one that holds only the
// folders below it), the chip or IIO device it is of, the table's files in
// it, and the link to it.
struct DeviceFolder {
    std::vector<std::string> path;
    Node node = Node::folder;
    int index = -1;
    std::optional<Folder> files = std::nullopt;
    std::optional<ClassLink> link = std::nullopt;
};

// The folders of the chips, the exported lines and the present IIO devices,
// in the order their folders list them:
//   platform/vboard-gpio.I/gpio/gpiochipB      chip I (its class link gpiochipB)
//   platform/vboard-gpio.I/gpiochipI/gpio      where chip I's exported lines go
//   platform/vboard-gpio.I/gpiochipI/gpio/gpioN line N of chip I (the
//                                              button's on the first chip, or
//                                              on a board without chips), its
//                                              index N
//   platform/vboard-iio.J/iio:deviceK          IIO device J (its bus link)
std::vector<DeviceFolder> device_folders(const GpioLine& line, const IioDevices& iio);

// The folder's absolute path, as its class or bus link names it.
std::string device_path(const DeviceFolder& folder);

std::string chip_name(int base);
std::string device_name(int number);

} // namespace vboard
