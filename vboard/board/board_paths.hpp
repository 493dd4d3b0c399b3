// Every path and fixed name of the board: where the kernel exposes its two
// inputs (the paths the monitors read on a real board, and that the virtual
// board serves), where the board's own file system sits, and the names the
// kernel gives the folders in them.
#pragma once

#include <initializer_list>

namespace vboard
{

// The button's line: its offset on the first GPIO chip, which on a chip at
// base 0 is also its number and the N of its folder gpioN.
inline constexpr int button_offset = 30;

// The sysfs a board covers: a private sysfs at /sys, a tmpfs over each of
// its bus and class folders, which hold the board's folders.
inline constexpr const char* sysfs_dir = "/sys";
inline constexpr const char* sys_bus_dir = "/sys/bus";
inline constexpr const char* sys_class_dir = "/sys/class";

// The paths the monitors read: the converter's channel 0 of iio:device0,
// and line 30's value.
inline constexpr const char* adc_path = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
inline constexpr const char* gpio_class_dir = "/sys/class/gpio";
inline constexpr const char* gpio_dir = "/sys/class/gpio/gpio30";
inline constexpr const char* gpio_value_path = "/sys/class/gpio/gpio30/value";
inline constexpr const char* iio_devices_dir = "/sys/bus/iio/devices";

// The folders' names as the kernel writes them, each followed by a number:
// a line's (gpioN), a chip's (gpiochipBASE) and an IIO device's
// (iio:deviceK); and the converter's attribute in its device's folder.
inline constexpr const char* line_prefix = "gpio";
inline constexpr const char* chip_prefix = "gpiochip";
inline constexpr const char* iio_device_prefix = "iio:device";
inline constexpr const char* adc_attribute = "in_voltage0_raw";

// The names the board's own devices take unless told: its GPIO chip's
// label and its converter's `name`.
inline constexpr const char* board_chip_label = "vboard-gpio";
inline constexpr const char* board_converter_name = "vboard-adc";

// The fixed paths spelled out above are the names after them put together; a
// name changed on one side alone stops the build.
namespace spelled
{
// Whether `text` starts with `part`; `rest` is what follows it.
constexpr bool starts(const char* text, const char* part, const char*& rest)
{
    for (; *part; ++text, ++part)
        if (*text != *part)
            return false;
    rest = text;
    return true;
}

// Whether `text` is `parts` one after another, a '/' between each two, with
// `number` in decimal right after the part at `numbered`.
constexpr bool as(const char* text, std::initializer_list<const char*> parts, int numbered = -1,
                  int number = 0)
{
    int index = 0;
    for (const char* part : parts) {
        if (index > 0 && *text++ != '/')
            return false;
        if (!starts(text, part, text))
            return false;
        if (index++ == numbered) {
            int digits = 1;
            for (int n = number; n >= 10; n /= 10)
                digits *= 10;
            for (; digits > 0; digits /= 10)
                if (*text++ != '0' + number / digits % 10)
                    return false;
        }
    }
    return *text == '\0';
}
} // namespace spelled

static_assert(spelled::as(gpio_dir, {gpio_class_dir, line_prefix}, 1, button_offset));
static_assert(spelled::as(gpio_value_path, {gpio_dir, "value"}));
static_assert(spelled::as(sys_bus_dir, {sysfs_dir, "bus"}));
static_assert(spelled::as(sys_class_dir, {sysfs_dir, "class"}));
static_assert(spelled::as(gpio_class_dir, {sys_class_dir, "gpio"}));
static_assert(spelled::as(iio_devices_dir, {sys_bus_dir, "iio/devices"}));
static_assert(spelled::as(adc_path, {iio_devices_dir, iio_device_prefix, adc_attribute}, 1, 0));

// The board's own file system, out of the way of the attributes: its
// folders are bound where the kernel has them. `devices` keeps the
// devices' own folders, as the kernel keeps them under /sys/devices (the
// class and bus folders hold symbolic links into it); `pin` is the level
// the outside world puts on the button's pin, read and written as "0" or
// "1" (as a simulated chip's debugfs file); `control` takes what a command
// on the board asks of its inputs (vboard set).
inline constexpr const char* board_files_dir = "/sys/bus/.vboard";
inline constexpr const char* board_devices_dir = "/sys/bus/.vboard/devices";
inline constexpr const char* gpio_pin_path = "/sys/bus/.vboard/pin";
inline constexpr const char* board_control_path = "/sys/bus/.vboard/control";

// The devices' own folders under board_devices_dir, as the kernel names
// them: platform/vboard-gpio.I/gpio/gpiochipB for chip I,
// platform/vboard-gpio.0/gpiochip0/gpio/gpioN for the line, and
// platform/vboard-iio.J/iio:deviceK for IIO device J.
inline constexpr const char* platform_folder = "platform";
inline constexpr const char* gpio_folder = "gpio";
inline constexpr const char* gpio_host_prefix = "vboard-gpio.";
inline constexpr const char* iio_host_prefix = "vboard-iio.";

} // namespace vboard
