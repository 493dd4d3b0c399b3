// The kinds of the board's files and folders, and the folders that list
// them: the keys of the table of attributes (board_attributes.hpp).
#pragma once

namespace vboard
{

// Every file and folder of the board's file system. The file system's root
// holds `gpio` (the sysfs GPIO class, bound at /sys/class/gpio), `iio` (the
// IIO bus's devices, bound at /sys/bus/iio/devices), `devices` (the devices'
// own folders, which the class and bus folders link to), and the board's
// own `pin` and `control` (board_paths.hpp). They stand in the table's
// order; `count` is no node but how many there are, which the table's
// build-time check holds it to.
enum class Node {
    root,
    control,
    folder, // `devices`, and each folder of it that holds only folders
    gpio_class,
    iio_devices,
    pin,
    export_file,
    unexport_file,
    chip_link,
    chip_folder,
    chip_base,
    chip_label,
    chip_ngpio,
    line_link,
    line_folder,
    active_low,
    direction,
    edge,
    value,
    device_link,
    device_folder,
    adc_raw,
    device_name,
    count
};

// The folder whose listing names a node: the root, the GPIO class, a chip's
// folder, the line's, an IIO device's; `numbered` for what a number names
// (gpioN, gpiochipB, iio:deviceK and the devices' folders), which the tree
// lists from the devices.
enum class Folder { root, gpio_class, chip, line, device, numbered };

// Who a listener of the board's readers hears about: a program waiting on
// the line's value having read it, or one reading the converter.
enum class Listening { line, converter };

} // namespace vboard
