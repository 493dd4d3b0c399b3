// Checks what the sysfs GPIO interface does with line 30, row by row, with
// plain open, poll, lseek, read and write: the same table against the
// virtual board and against a kernel with a simulated chip.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const char* const usage =
    "usage: gpio_conformance --pin FILE [--row N] [--gpio DIR] TABLE\n"
    "\n"
    "Runs each row of TABLE (NAME | STEP; STEP; ...) on GPIO line 30 of the\n"
    "sysfs GPIO interface in DIR (default /sys/class/gpio), from an\n"
    "unexported line with the pin at 0, and prints 'ok N - NAME' or\n"
    "'not ok N - NAME: why' for each, then 'N passed, N failed'. FILE sets the\n"
    "level the pin sees when written 0 or 1 (a simulated chip's debugfs\n"
    "file). The steps:\n"
    "  export, unexport        write 30 to that file; wait for gpio30/ to follow\n"
    "  write FILE TEXT RESULT  write TEXT to FILE (export, unexport, or one of\n"
    "                          gpio30/): RESULT is ok or the errno, as EINVAL\n"
    "  expect FILE TEXT        gpio30/FILE reads TEXT and a newline\n"
    "  pin 0|1                 the level the pin sees\n"
    "  open D [ERRNO]          open gpio30/value as descriptor D\n"
    "  close D\n"
    "  wait D pri|none         one poll for POLLPRI: POLLPRI|POLLERR, or a\n"
    "                          time-out\n"
    "  read D TEXT|ERRNO       rewind and read: TEXT and a newline, or ERRNO\n"
    "  repeat N                the rest of the row N times\n"
    "\n"
    "Exit status: 0 when every row passed, 1 when one failed, 2 on bad usage.\n";

using namespace std::chrono_literals;

struct Failed {
    std::string why;
};

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        if (!trim(part).empty())
            parts.push_back(trim(part));
    return parts;
}

std::string error_name(int error)
{
    const std::map<int, const char*> names = {
        {EINVAL, "EINVAL"}, {EBUSY, "EBUSY"},   {EPERM, "EPERM"}, {ENODEV, "ENODEV"},
        {ENOENT, "ENOENT"}, {EACCES, "EACCES"}, {EIO, "EIO"},     {ENXIO, "ENXIO"},
    };
    const auto name = names.find(error);
    return name != names.end() ? name->second : "errno " + std::to_string(error);
}

class Line
{
public:
    Line(std::string gpio, std::string pin) : gpio_(std::move(gpio)), pin_(std::move(pin)) {}
    ~Line() { close_all(); }

    // An unexported line with the pin at 0.
    void reset()
    {
        close_all();
        if (access(value_path().c_str(), F_OK) == 0)
            step({"unexport"});
        set_pin("0");
    }

    void step(const std::vector<std::string>& words)
    {
        const std::string& verb = words.at(0);
        const auto arg = [&](std::size_t i) -> const std::string& {
            if (i >= words.size())
                throw Failed{"'" + verb + "' needs more words"};
            return words[i];
        };
        if (verb == "export" || verb == "unexport") {
            expect_write(verb, "30", "ok");
            wait_for_line(verb == "export");
        } else if (verb == "write") {
            expect_write(arg(1), arg(2), arg(3));
        } else if (verb == "expect") {
            const std::string text = read_file(gpio_ + "/gpio30/" + arg(1));
            if (text != arg(2) + "\n")
                throw Failed{arg(1) + " reads " + quoted(text)};
        } else if (verb == "pin") {
            set_pin(arg(1));
        } else if (verb == "open") {
            const int fd = open(value_path().c_str(), O_RDONLY | O_CLOEXEC);
            const std::string wanted = words.size() > 2 ? words[2] : "ok";
            const std::string got = fd >= 0 ? "ok" : error_name(errno);
            if (got != wanted)
                throw Failed{"open gave " + got + ", not " + wanted};
            if (fd >= 0)
                fds_[arg(1)] = fd;
        } else if (verb == "close") {
            close(descriptor(arg(1)));
            fds_.erase(arg(1));
        } else if (verb == "wait") {
            const bool pri = arg(2) == "pri";
            pollfd p{descriptor(arg(1)), POLLPRI, 0};
            const int n = poll(&p, 1, pri ? 2000 : 200);
            if (n < 0)
                throw Failed{std::string("poll failed: ") + std::strerror(errno)};
            const bool reported = n > 0 && (p.revents & (POLLPRI | POLLERR)) == (POLLPRI | POLLERR);
            if (pri && !reported)
                throw Failed{n == 0 ? "the wait timed out" : "the wait gave " + events(p.revents)};
            if (!pri && n != 0)
                throw Failed{"the wait gave " + events(p.revents) + ", not a time-out"};
        } else if (verb == "read") {
            const int fd = descriptor(arg(1));
            char buffer[64];
            lseek(fd, 0, SEEK_SET);
            const ssize_t n = read(fd, buffer, sizeof buffer);
            const std::string got =
                n < 0 ? error_name(errno) : std::string(buffer, static_cast<std::size_t>(n));
            const std::string wanted = arg(2)[0] == 'E' ? arg(2) : arg(2) + "\n";
            if (got != wanted)
                throw Failed{"the read gave " + quoted(got) + ", not " + quoted(wanted)};
        } else {
            throw Failed{"unknown step '" + verb + "'"};
        }
    }

private:
    std::string value_path() const { return gpio_ + "/gpio30/value"; }

    static std::string quoted(const std::string& text)
    {
        std::string out = "\"";
        for (char c : text)
            out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out + "\"";
    }

    static std::string events(short revents)
    {
        std::string out;
        const std::pair<short, const char*> names[] = {
            {POLLIN, "POLLIN"}, {POLLPRI, "POLLPRI"}, {POLLERR, "POLLERR"}, {POLLHUP, "POLLHUP"}};
        for (const auto& [bit, name] : names)
            if (revents & bit)
                out += (out.empty() ? "" : "|") + std::string(name);
        return out.empty() ? "nothing" : out;
    }

    int descriptor(const std::string& name) const
    {
        const auto fd = fds_.find(name);
        if (fd == fds_.end())
            throw Failed{"no descriptor " + name};
        return fd->second;
    }

    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path);
        if (!in)
            throw Failed{"cannot open " + path};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void expect_write(const std::string& file, const std::string& text, const std::string& wanted)
    {
        const bool control = file == "export" || file == "unexport";
        const std::string path = gpio_ + (control ? "/" : "/gpio30/") + file;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            throw Failed{"cannot open " + path + ": " + std::strerror(errno)};
        const ssize_t n = write(fd, text.data(), text.size());
        const std::string got = n < 0 ? error_name(errno) : "ok";
        close(fd);
        if (got != wanted)
            throw Failed{"writing " + text + " to " + file + " gave " + got + ", not " + wanted};
    }

    // The folder appears after the write returns (udev), and goes with it.
    void wait_for_line(bool present) const
    {
        for (int i = 0; i < 200; ++i) {
            if ((access(value_path().c_str(), R_OK) == 0) == present)
                return;
            std::this_thread::sleep_for(10ms);
        }
        throw Failed{present ? "gpio30/ did not appear" : "gpio30/ did not go"};
    }

    void set_pin(const std::string& level) const
    {
        const int fd = open(pin_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            throw Failed{"cannot open the pin " + pin_ + ": " + std::strerror(errno)};
        const ssize_t n = write(fd, level.data(), level.size());
        const int error = errno;
        close(fd);
        if (n != static_cast<ssize_t>(level.size()))
            throw Failed{"cannot set the pin: " + std::string(std::strerror(error))};
    }

    void close_all()
    {
        for (const auto& [name, fd] : fds_)
            close(fd);
        fds_.clear();
    }

    std::string gpio_;
    std::string pin_;
    std::map<std::string, int> fds_;
};

struct Row {
    std::string name;
    std::vector<std::vector<std::string>> steps;
};

std::vector<Row> read_table(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<Row> rows;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (trim(line).empty() || trim(line)[0] == '#')
            continue;
        const auto bar = line.find('|');
        if (bar == std::string::npos)
            throw std::runtime_error(path + ":" + std::to_string(number) + ": no '|'");
        Row row{trim(line.substr(0, bar)), {}};
        for (const std::string& step : split(line.substr(bar + 1), ';'))
            row.steps.push_back(split(step, ' '));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The row's steps, a repeat taking the rest of the row.
void run(Line& line, const Row& row)
{
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const auto& words = row.steps[i];
        if (words[0] != "repeat") {
            line.step(words);
            continue;
        }
        const int times = std::stoi(words.at(1));
        for (int round = 0; round < times; ++round)
            for (std::size_t j = i + 1; j < row.steps.size(); ++j)
                try {
                    line.step(row.steps[j]);
                } catch (const Failed& f) {
                    throw Failed{"round " + std::to_string(round + 1) + ": " + f.why};
                }
        return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string pin;
    std::string gpio = "/sys/class/gpio";
    std::string table;
    int only = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        if ((arg == "--pin" || arg == "--row" || arg == "--gpio") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--pin")
                pin = value;
            else if (arg == "--gpio")
                gpio = value;
            else
                only = std::atoi(value.c_str());
        } else if (table.empty() && arg[0] != '-') {
            table = arg;
        } else {
            std::cerr << "gpio_conformance: unexpected argument " << arg << "\n" << usage;
            return 2;
        }
    }
    if (pin.empty() || table.empty()) {
        std::cerr << "gpio_conformance: --pin and TABLE are needed\n" << usage;
        return 2;
    }
    std::vector<Row> rows;
    try {
        rows = read_table(table);
    } catch (const std::exception& e) {
        std::cerr << "gpio_conformance: " << e.what() << "\n";
        return 2;
    }
    if (only < 0 || only > static_cast<int>(rows.size())) {
        std::cerr << "gpio_conformance: --row takes 1 to " << rows.size() << "\n";
        return 2;
    }
    int passed = 0;
    int failed = 0;
    Line line(gpio, pin);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (only != 0 && static_cast<int>(i) + 1 != only)
            continue;
        std::string why;
        try {
            line.reset();
            run(line, rows[i]);
        } catch (const Failed& f) {
            why = f.why;
        } catch (const std::exception& e) {
            why = std::string("a malformed step: ") + e.what();
        }
        if (why.empty()) {
            ++passed;
            std::cout << "ok " << i + 1 << " - " << rows[i].name << std::endl;
        } else {
            ++failed;
            std::cout << "not ok " << i + 1 << " - " << rows[i].name << ": " << why << std::endl;
        }
    }
    try {
        line.reset();
    } catch (const Failed&) {
        // The next run starts from a reset of its own.
    }
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
}
