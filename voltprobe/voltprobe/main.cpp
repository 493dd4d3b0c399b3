// Samples channel 0 of the board's 12-bit, 1.8 V converter through its IIO
// sysfs attribute and prints one voltage line about every 500 ms.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

int main()
{
    const std::string adc0_dev_ = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
    const std::uint32_t MAX_ADC_TGT_OUT = 4096;
    const double MAX_VADC_TGT = 1.8;

    for (;;) {
        // sysfs hands out the current value only when read from offset 0, so
        // every pass opens the attribute afresh. An absent attribute (driver
        // not loaded yet) just makes this pass a silent retry.
        std::ifstream ain0(adc0_dev_, std::ios_base::in);
        if (ain0) {
            std::string line;
            if (std::getline(ain0, line)) {
                char* end = nullptr;
                errno = 0;
                const std::uint64_t raw = std::strtoull(line.c_str(), &end, 10);
                // A line without digits, or a count beyond 64 bits, gives no
                // voltage line; the next pass reads again.
                if (end != line.c_str() && errno != ERANGE) {
                    const double measured_voltage =
                        static_cast<double>(raw) / MAX_ADC_TGT_OUT * MAX_VADC_TGT;
                    // A write that failed once must not silence every later line.
                    std::cout.clear();
                    std::cout.precision(2);
                    std::cout << measured_voltage << " V" << std::endl;
                }
            }
        }
        // One relative request of 0 s and 500000000 ns with the attribute
        // still open; a signal that cuts it short is not slept again.
        const std::chrono::milliseconds pause(500);
        const timespec request = {static_cast<std::time_t>(pause.count() / 1000),
                                  static_cast<long>(pause.count() % 1000 * 1000000)};
        nanosleep(&request, nullptr);
    }
}
