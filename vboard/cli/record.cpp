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
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace vboard::cli
{

const char* const record_usage =
    "usage: vboard record [--for DURATION] [-o FILE] [--converter DIR] [--line DIR]\n"
    "\n"
    "On a board, samples the converter attribute and the level of the button's\n"
    "GPIO line every 500 ms and catches the line's edges, as the monitors do,\n"
    "and writes each change as a line of a vboard trace to FILE (default:\n"
    "standard output), until DURATION is over or Ctrl-C. The level is read at\n"
    "every sample whatever the line's edge setting, so that a change that\n"
    "raises no report (edge none, or rising for a release) is still recorded.\n"
    "It reads what the monitors read: the converter's in_voltage0_raw in DIR\n"
    "(--converter, an IIO device's folder), else through the set-up's link\n"
    "$MONITORS_BOARD_RUN/iio/iio:device0 (/run/monitors-board by default) when\n"
    "the set-up made that folder, else in /sys/bus/iio/devices/iio:device0; and\n"
    "the line's value in DIR (--line, a line's folder such as\n"
    "/sys/class/gpio/gpio542), else through $MONITORS_BOARD_RUN/gpio/gpio30,\n"
    "else in /sys/class/gpio/gpio30. It says which in the trace's comments, and\n"
    "on standard error where either is not at its fixed path; it changes\n"
    "nothing. A missing attribute is recorded as gone, one whose reads fail\n"
    "(EIO) as failing, each looked at again at the next sample; when neither\n"
    "input is there it says so. The converter's text is kept byte for byte\n"
    "(escaped), every line of it, up to the 4095 bytes sysfs shows.\n"
    "\n"
    "Exit status: 0 when done, 1 when FILE cannot be written, 141 when the\n"
    "reader of standard output went away, 2 on bad usage.\n";

namespace
{

using Clock = std::chrono::steady_clock;
using scenario::Event;
using namespace std::chrono_literals;

constexpr auto sample_period = 500ms;

// What an attribute gave: its whole text, or that it is not there (the
// open failed) or failing (the read did).
struct Reading {
    enum class State { text, absent, failing } state = State::absent;
    std::string text;
    bool operator==(const Reading& o) const { return state == o.state && text == o.text; }
};

// The attribute's whole text, every line of it, read to its end (sysfs
// shows at most attribute_limit bytes).
Reading attribute_text(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    Reading reading{Reading::State::text, {}};
    char buffer[4096];
    ssize_t n = 0;
    while (reading.text.size() <= scenario::attribute_limit &&
           (n = read(fd, buffer, sizeof buffer)) > 0)
        reading.text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    if (n < 0)
        return {Reading::State::failing, {}};
    reading.text.resize(std::min(reading.text.size(), scenario::attribute_limit));
    return reading;
}

// Where the inputs are read, and what led there.
struct Inputs {
    std::string converter;
    std::string line;
    std::string converter_because;
    std::string line_because;
};

bool is_directory(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The attribute named in the folder given, or read through the set-up's
// folder when it made one (the monitors' units bind it over the fixed
// folder), or at the fixed path.
std::pair<std::string, std::string> input(const Arguments& args, const char* option,
                                          const std::string& links, const char* seen,
                                          const char* attribute, const char* fixed)
{
    if (args.has(option))
        return {args.option(option, "") + "/" + attribute, std::string("as ") + option + " says"};
    if (is_directory(links))
        return {links + "/" + seen + "/" + attribute, "through the set-up's link in " + links};
    return {fixed, "at its fixed path"};
}

Inputs inputs_of(const Arguments& args)
{
    const char* run = std::getenv("MONITORS_BOARD_RUN");
    const std::string links = run != nullptr && *run != '\0' ? run : "/run/monitors-board";
    Inputs inputs;
    std::tie(inputs.converter, inputs.converter_because) =
        input(args, "--converter", links + "/iio", "iio:device0", adc_attribute, adc_path);
    std::tie(inputs.line, inputs.line_because) =
        input(args, "--line", links + "/gpio", "gpio30", "value", gpio_value_path);
    return inputs;
}

class Recorder
{
public:
    Recorder(std::FILE* out, Inputs inputs)
        : out_(out), start_(Clock::now()), inputs_(std::move(inputs))
    {
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() { close_gpio(); }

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
        const Reading reading = attribute_text(inputs_.converter);
        if (adc_ && reading == *adc_)
            return true;
        adc_ = reading;
        if (reading.state == Reading::State::absent)
            return write(Event::Kind::adc_absent);
        if (reading.state == Reading::State::failing)
            return write(Event::Kind::adc_failing);
        const Event event = scenario::converter_event({}, reading.text);
        return write(event.kind, event.text);
    }

    // The line at a sample: opened if it is not open (the read that follows
    // the open takes the report a sysfs attribute gives each new reader),
    // an edge reported meanwhile taken first, then its level read again,
    // whatever its edge setting lets a poll report.
    bool sample_gpio()
    {
        if (gpio_ < 0) {
            gpio_ = open(inputs_.line.c_str(), O_RDONLY | O_CLOEXEC);
            const auto level = gpio_ < 0 ? std::nullopt : read_level();
            if (level) {
                level_ = level;
                gpio_gone_ = false;
                return write(Event::Kind::gpio, *level);
            }
            return gone();
        }
        pollfd pending{gpio_, POLLPRI, 0};
        if (poll(&pending, 1, 0) > 0 && (pending.revents & (POLLPRI | POLLERR)) != 0 && !edge())
            return false;
        if (gpio_ < 0)
            return true;
        const auto level = read_level();
        if (!level)
            return gone();
        if (level == level_)
            return true;
        level_ = level;
        return write(Event::Kind::edge, *level);
    }

    // One edge: the level read after it.
    bool edge()
    {
        const auto level = read_level();
        if (!level)
            return gone();
        level_ = level;
        return write(Event::Kind::edge, *level);
    }

    int gpio_fd() const { return gpio_; }
    // Whether the last sample found either input.
    bool found_any() const { return (adc_ && adc_->state != Reading::State::absent) || gpio_ >= 0; }

private:
    std::optional<std::string> read_level()
    {
        char buffer[64];
        const ssize_t n = pread(gpio_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        const std::string text(buffer, static_cast<std::size_t>(n));
        return text.substr(0, text.find('\n'));
    }
    // The line is not there (or no longer): said once.
    bool gone()
    {
        close_gpio();
        level_.reset();
        if (gpio_gone_)
            return true;
        gpio_gone_ = true;
        return write(Event::Kind::gpio_unexported);
    }
    void close_gpio()
    {
        if (gpio_ >= 0)
            close(gpio_);
        gpio_ = -1;
    }

    std::FILE* out_;
    Clock::time_point start_;
    Inputs inputs_;
    std::optional<Reading> adc_;
    int gpio_ = -1;
    std::optional<std::string> level_;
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
    const Inputs inputs = inputs_of(args);
    const std::string path = args.option("-o", "-");
    std::FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "we");
    if (out == nullptr) {
        std::cerr << "vboard record: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    catch_stop_signals();
    // Said where either is not the fixed path a reader expects; the
    // trace's comments say it always.
    if (inputs.converter != adc_path || inputs.line != gpio_value_path)
        std::cerr << "vboard record: the converter " << inputs.converter << " ("
                  << inputs.converter_because << "), the button " << inputs.line << " ("
                  << inputs.line_because << ")\n";
    std::fprintf(out,
                 "%s\n# recorded by vboard record, converter and level sampled every 500 ms\n"
                 "# converter %s\n# button %s\n",
                 scenario::trace_header, scenario::escape_text(inputs.converter).c_str(),
                 scenario::escape_text(inputs.line).c_str());

    Recorder recorder(out, inputs);
    bool written = true;
    bool first = true;
    Clock::time_point next_sample = Clock::now();
    while (written && stop_signal() == 0) {
        const Clock::time_point now = Clock::now();
        // The first sample is taken however short the duration.
        if (end && now >= *end && !first)
            break;
        if (now >= next_sample) {
            written = recorder.sample_adc() && recorder.sample_gpio();
            next_sample += sample_period;
            if (first && !recorder.found_any())
                std::cerr << "vboard record: neither " << inputs.converter << " nor " << inputs.line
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
