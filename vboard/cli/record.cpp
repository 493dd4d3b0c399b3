// vboard record: on a real board, what the converter and the button do,
// written as a trace for vboard replay.
#include "board_paths.hpp"
#include "commands.hpp"
#include "common/stop_signals.hpp"
#include "scenario/syntax.hpp"
#include "scenario/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace vboard::cli
{

const char* const record_usage =
    "usage: vboard record [--for DURATION] [-o FILE]\n"
    "\n"
    "On a board, samples the converter attribute every 500 ms and catches the\n"
    "edges of GPIO line 30, as the monitors do, and writes each change as a\n"
    "line of a vboard trace to FILE (default: standard output), until DURATION\n"
    "is over or Ctrl-C. Reads /sys/bus/iio/devices/iio:device0/in_voltage0_raw\n"
    "and /sys/class/gpio/gpio30/value; changes nothing. A missing attribute is\n"
    "recorded as gone, and looked for again at the next sample; when neither is\n"
    "there it says so. The converter's text is kept byte for byte (escaped),\n"
    "every line of it, up to the 4095 bytes sysfs shows.\n"
    "\n"
    "Exit status: 0 when done, 1 when FILE cannot be written, 141 when the\n"
    "reader of standard output went away, 2 on bad usage.\n";

namespace
{

using Clock = std::chrono::steady_clock;
using scenario::Event;
using namespace std::chrono_literals;

constexpr auto sample_period = 500ms;

// The attribute's whole text, every line of it, read to its end (sysfs
// shows at most attribute_limit bytes), or nothing when it cannot be
// opened or read.
std::optional<std::string> attribute_text(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while (text.size() <= scenario::attribute_limit && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    if (n < 0)
        return std::nullopt;
    text.resize(std::min(text.size(), scenario::attribute_limit));
    return text;
}

class Recorder
{
public:
    explicit Recorder(std::FILE* out) : out_(out), start_(Clock::now()) {}

    bool write(Event::Kind kind, const std::string& text = {})
    {
        const Event event{Clock::now() - start_, kind, text};
        const std::string line = scenario::trace_line(event);
        return std::fwrite(line.data(), 1, line.size(), out_) == line.size() &&
               std::fflush(out_) == 0;
    }

    // The converter, when it changed since the last sample.
    bool sample_adc()
    {
        const auto text = attribute_text(adc_path);
        if (text == adc_ && sampled_)
            return true;
        sampled_ = true;
        adc_ = text;
        if (!text)
            return write(Event::Kind::adc_absent);
        const Event event = scenario::converter_event({}, *text);
        return write(event.kind, event.text);
    }

    // Opens the value attribute if it is not open; the read that follows
    // the open takes the report a sysfs attribute gives each new reader.
    bool watch_gpio()
    {
        if (gpio_ >= 0)
            return true;
        gpio_ = open(gpio_value_path, O_RDONLY | O_CLOEXEC);
        const auto level = gpio_ < 0 ? std::nullopt : read_level();
        if (level)
            return write(Event::Kind::gpio, *level);
        close_gpio();
        const bool news = !gpio_known_ || !gpio_gone_;
        gpio_known_ = gpio_gone_ = true;
        return !news || write(Event::Kind::gpio_unexported);
    }

    // One edge: the level read after it.
    bool edge()
    {
        const auto level = read_level();
        if (level)
            return write(Event::Kind::edge, *level);
        close_gpio();
        gpio_gone_ = true;
        return write(Event::Kind::gpio_unexported);
    }

    int gpio_fd() const { return gpio_; }
    // Whether the last sample found either input.
    bool found_any() const { return adc_.has_value() || gpio_ >= 0; }

private:
    std::optional<std::string> read_level()
    {
        char buffer[64];
        const ssize_t n = pread(gpio_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        gpio_known_ = true;
        gpio_gone_ = false;
        const std::string text(buffer, static_cast<std::size_t>(n));
        return text.substr(0, text.find('\n'));
    }
    void close_gpio()
    {
        if (gpio_ >= 0)
            close(gpio_);
        gpio_ = -1;
    }

    std::FILE* out_;
    Clock::time_point start_;
    std::optional<std::string> adc_;
    bool sampled_ = false;
    int gpio_ = -1;
    bool gpio_known_ = false;
    bool gpio_gone_ = false;
};

} // namespace

int record(const Arguments& args)
{
    if (!args.plain.empty())
        throw Usage("record takes no arguments");
    std::optional<Clock::time_point> end;
    if (args.has("--for"))
        end = Clock::now() + scenario::parse_duration(args.option("--for", ""));
    const std::string path = args.option("-o", "-");
    std::FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "we");
    if (out == nullptr) {
        std::cerr << "vboard record: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    catch_stop_signals();
    std::fprintf(out, "%s\n# recorded by vboard record, converter sampled every 500 ms\n",
                 scenario::trace_header);

    Recorder recorder(out);
    bool written = true;
    bool first = true;
    Clock::time_point next_sample = Clock::now();
    while (written && stop_signal() == 0) {
        const Clock::time_point now = Clock::now();
        if (end && now >= *end)
            break;
        if (now >= next_sample) {
            written = recorder.sample_adc() && recorder.watch_gpio();
            next_sample += sample_period;
            if (first && !recorder.found_any())
                std::cerr << "vboard record: neither " << adc_path << " nor " << gpio_value_path
                          << " is there (not a board, or its drivers are not loaded); "
                             "recording their absence until they come\n";
            first = false;
            continue;
        }
        Clock::time_point wake = next_sample;
        if (end)
            wake = std::min(wake, *end);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
        // A negative descriptor is skipped by poll: then it only waits. The
        // output, a pipe say, reports POLLERR once its reader has gone.
        pollfd fds[2] = {{recorder.gpio_fd(), POLLPRI, 0}, {fileno(out), 0, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready > 0 && (fds[1].revents & POLLERR) != 0) {
            errno = EPIPE;
            written = false;
        } else if (ready > 0 && (fds[0].revents & (POLLPRI | POLLERR)) != 0) {
            written = recorder.edge();
        }
    }
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    // A reader that went away (record | head) ends it as it would end a
    // program that writes to a closed pipe.
    if ((!written || !closed) && errno == EPIPE)
        return 128 + SIGPIPE;
    if (!written || !closed) {
        std::cerr << "vboard record: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}

} // namespace vboard::cli
