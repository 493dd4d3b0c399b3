// Checks what the sysfs GPIO interface does with line 30, row by row, with
// plain open, poll, lseek, read and write: the same table against the
// virtual board and against a kernel with a simulated chip.
#include "table.hpp"

#include <cctype>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// The table's reading and its words, which this client is written in.
using namespace conformance;

const char* const usage =
    "usage: gpio_conformance --pin FILE [--row N[,N...]] [--gpio DIR] [--line N] TABLE\n"
    "       gpio_conformance --list TABLE\n"
    "\n"
    "Runs each row of TABLE (NAME | STEP; STEP; ...) on GPIO line N (default\n"
    "30; the rows say 30, gpio30/ and 0x1e for it, and a number written to\n"
    "export or unexport that reads as 30 is written as N in the same\n"
    "notation) of the sysfs GPIO interface in DIR (default /sys/class/gpio), from an\n"
    "unexported line with the pin at 0, and prints 'ok N - NAME' or\n"
    "'not ok N - NAME: why' for each, then 'N passed, N failed'; before it, a\n"
    "line for each step that ran to its end, 'step N.I - STEP: SAW' (I its\n"
    "place in the row, 'step N.I round R - ...' in round R of a repeat).\n"
    "--row runs those rows alone. FILE sets the\n"
    "level the pin sees when written 0 or 1 (a simulated chip's debugfs\n"
    "file). --list prints the rows, 'N - NAME', and runs none. In a TEXT, \\n\n"
    "is a newline, \\s a space, \\t a tab, \\\\ a backslash and \\0 a NUL. The\n"
    "steps:\n"
    "  export, unexport [K]    write 30 to that file; wait for gpio30/ to follow;\n"
    "                          with K, line K of the line's chip (N - 30 + K)\n"
    "                          and its folder gpioK/\n"
    "  write FILE TEXT RESULT  write TEXT to FILE (export, unexport, or one of\n"
    "                          gpio30/) in one write: RESULT is ok (all of it\n"
    "                          taken), the errno, as EINVAL, or the number of\n"
    "                          bytes a short write takes\n"
    "  padded FILE TEXT SIZE RESULT\n"
    "                          write TEXT and NUL bytes after it, SIZE bytes in\n"
    "                          all, in one write: RESULT as for write\n"
    "  expect FILE TEXT|ERRNO  gpio30/FILE (gpioK/FILE: line K's, as export K\n"
    "                          numbers it), opened afresh, reads TEXT and a newline\n"
    "                          (export and unexport: the control files), or\n"
    "                          fails to open with ERRNO\n"
    "  exists FILE yes|no      whether gpio30/FILE is there at once, to a lookup\n"
    "                          and in its folder's listing alike\n"
    "  user STEP               the step (expect or write) as user 1001, group\n"
    "                          1001, with no other group: the row is skipped\n"
    "                          where no other user can be had\n"
    "  pin 0|1                 the level the pin sees\n"
    "  open D [FILE] [rw] [ERRNO]\n"
    "                          open FILE (default value; export and unexport are\n"
    "                          the control files) for reading, or with rw for\n"
    "                          reading and writing, as descriptor D\n"
    "  close D\n"
    "  wait D held             a poll during which the line is unexported returns\n"
    "                          no sooner than its time-out\n"
    "  wait D pri|none [pin L|unexport]\n"
    "                          one poll for POLLPRI: POLLPRI|POLLERR, or a\n"
    "                          time-out; with 'pin L' the pin is set to L, with\n"
    "                          'unexport' the line unexported, while the wait\n"
    "                          is blocked\n"
    "  read D TEXT|ERRNO       rewind and read: TEXT and a newline, or ERRNO\n"
    "  pread D OFFSET TEXT [N] read N bytes (default 64) at OFFSET without moving\n"
    "                          there: what TEXT and a newline hold from OFFSET on,\n"
    "                          N of them at most\n"
    "  bytes D TEXT            rewind and read one byte a call: TEXT, the newline,\n"
    "                          then end of file\n"
    "  chmod FILE MODE RESULT, chown FILE UID GID RESULT, touch FILE RESULT\n"
    "                          change gpio30/FILE's mode (octal), owner, or\n"
    "                          times (to now): RESULT is ok or the errno\n"
    "  unlink FILE RESULT, mkdir NAME RESULT, rename FILE NAME RESULT,\n"
    "  create NAME RESULT      remove gpio30/FILE, make the folder gpio30/NAME,\n"
    "                          rename FILE to NAME, make the file gpio30/NAME\n"
    "                          (O_CREAT|O_EXCL): RESULT is ok or the errno\n"
    "  repeat N                the rest of the row N times\n"
    "\n"
    "Exit status: 0 when every row that ran passed, 1 when one failed or none\n"
    "ran, 2 on bad usage.\n";

using namespace std::chrono_literals;

// How long a wait that should report may take (a bound on a lost wake-up:
// a report comes at once, but a loaded machine may hold the waiter back for
// seconds), and how long one that should not is watched.
constexpr int report_within_ms = 5000;
// A quiet wait that passes lasts this long in full, since only the time-out ends it. The 2000 ms
// above are spent in full only when the report fails to come.
constexpr int quiet_for_ms = 200;
// When a wait's own pin change comes at the earliest (and then only once the
// waiting thread sleeps, as it does blocked in its poll), and how long such
// a quiet wait lasts.
constexpr auto pin_during_wait = 300ms;
// Has to stay above pin_during_wait: with the pin set at 300 ms, 300 ms are left in which an
// unwanted report could still show.
constexpr int quiet_past_pin_ms = 600;

// Joins the names of the set bits for a failure message, as "POLLPRI|POLLERR"; a bit that is not
// in the table is left out.
std::string events(short revents)
{
    std::string out;
    const std::pair<short, const char*> names[] = {
        {POLLIN, "POLLIN"}, {POLLPRI, "POLLPRI"}, {POLLERR, "POLLERR"}, {POLLHUP, "POLLHUP"}};
    for (const auto& [bit, name] : names)
        if (revents & bit)
            out += (out.empty() ? "" : "|") + std::string(name);
    return out.empty() ? "nothing" : out;
}

// The text of a read's result: what it gave, or its error.
std::string outcome(ssize_t n, const char* buffer)
{
    // errno is read here, so the call has to follow the read directly, with nothing between them
    // that could change it. A read of 0 bytes gives a quoted empty text, not an error.
    return n < 0 ? error_name(errno) : quoted(std::string(buffer, static_cast<std::size_t>(n)));
}

class Line
{
public:
    // number_ is made from line_, which works because line_ is declared first. It is the number in
    // plain decimal: "030" gives 30 and the folder gpio30.
    Line(std::string gpio, std::string pin, const std::string& line)
        : gpio_(std::move(gpio)), pin_(std::move(pin)), line_(line_number(line)),
          number_(std::to_string(line_))
    {
    }

    // An unexported line with the pin at 0. The unexport is written even
    // when gpio30/ is not there: a row that failed may have left an export
    // whose folder has not appeared yet (the kernel answers EINVAL when the
    // line is not exported).
    void reset()
    {
        fds_.close_all();
        write_once(path("unexport"), number_);
        wait_for_line(false);
        // The chip's other lines a row exported.
        for (const std::string& number : others_) {
            write_once(path("unexport"), number);
            wait_for_line(false, number);
        }
        others_.clear();
        set_pin("0");
    }

    // Whether the folder of the file PATH lists it (false when the folder
    // is gone).
    static bool listed(const std::string& file)
    {
        // Splits at the last slash: ".../gpio30/value" is looked for as "value" in ".../gpio30".
        // path() puts a slash before the file's name, so there is one to find.
        const std::string name = file.substr(file.rfind('/') + 1);
        DIR* dir = opendir(file.substr(0, file.rfind('/')).c_str());
        if (!dir)
            return false;
        bool found = false;
        while (const dirent* entry = readdir(dir))
            found = found || name == entry->d_name;
        closedir(dir);
        return found;
    }

    // Runs one step; returns what it saw, for its report.
    std::string step(const Step& words)
    {
        const std::string& verb = words.at(0);
        const auto arg = [&](std::size_t i) -> const std::string& { return word_of(words, i); };
        if (verb == "export" || verb == "unexport") {
            const std::string number = words.size() > 1 ? chip_line(arg(1)) : number_;
            if (number != number_)
                others_.insert(number);
            const std::string got = expect_write(verb, number, "ok");
            wait_for_line(verb == "export", number);
            return got + ", gpio" + number + (verb == "export" ? "/ there" : "/ gone");
        }
        if (verb == "write" || verb == "padded") {
            const bool control = arg(1) == "export" || arg(1) == "unexport";
            std::string text = control ? renumbered(arg(2)) : arg(2);
            if (verb == "padded") {
                const std::size_t size = std::stoul(arg(3));
                if (size < text.size() || size > 65536)
                    throw Failed{"'padded' writes 1 to 65536 bytes, the TEXT among them"};
                text.resize(size, '\0');
            }
            return expect_write(arg(1), text, arg(verb == "padded" ? 4 : 3));
        }
        if (verb == "user")
            return "as user 1001, " + as_other_user(Step(words.begin() + 1, words.end()));
        if (verb == "expect" && is_error_name(arg(2))) {
            const int fd = open(path(arg(1)).c_str(), O_RDONLY | O_CLOEXEC);
            const std::string got = fd >= 0 ? "ok" : error_name(errno);
            if (fd >= 0)
                close(fd);
            if (got != arg(2))
                throw expected("the open to give " + arg(2), got);
            return "the open gave " + got;
        }
        if (verb == "expect") {
            const std::string text = read_file(path(arg(1)));
            if (text != arg(2) + "\n")
                throw expected(quoted(arg(2) + "\n"), quoted(text));
            return quoted(text);
        }
        if (verb == "exists") {
            // A file is there to a lookup and to its folder's listing
            // alike: ls and udev see a folder through the latter.
            const bool there = access(path(arg(1)).c_str(), F_OK) == 0;
            const bool shown = listed(path(arg(1)));
            std::string saw =
                !there ? (shown ? "no " + arg(1) + ", but listed" : "no " + arg(1))
                       : (shown ? arg(1) + " there and listed" : arg(1) + " there, but not listed");
            if (there != (arg(2) == "yes") || shown != there)
                throw expected(arg(1) + (arg(2) == "yes" ? " there and listed" : " gone"),
                               !there ? saw : (shown ? "it there" : "it there, but not listed"));
            return saw;
        }
        if (verb == "pin") {
            set_pin(arg(1));
            return "the pin at " + arg(1);
        }
        if (verb == "open")
            return open_step(words);
        if (verb == "close") {
            fds_.close_one(arg(1));
            return "closed";
        }
        if (verb == "wait") {
            if (arg(2) == "held")
                return held_step(fds_[arg(1)]);
            if (words.size() > 3 && arg(3) == "unexport")
                return wait_step(fds_[arg(1)], arg(2) == "pri",
                                 [this] { write_once(path("unexport"), number_); });
            if (words.size() > 3) {
                const std::string& level = arg(4);
                return wait_step(fds_[arg(1)], arg(2) == "pri", [this, &level] { set_pin(level); });
            }
            return wait_step(fds_[arg(1)], arg(2) == "pri", {});
        }
        if (verb == "read") {
            const int fd = fds_[arg(1)];
            char buffer[64];
            lseek(fd, 0, SEEK_SET);
            std::string got = outcome(read(fd, buffer, sizeof buffer), buffer);
            if (got != wanted_text(arg(2)))
                throw expected(wanted_text(arg(2)), got);
            return got;
        }
        if (verb == "pread") {
            const std::size_t offset = std::stoul(arg(2));
            char buffer[64];
            const std::size_t count = words.size() > 4 ? std::stoul(arg(4)) : sizeof buffer;
            if (count == 0 || count > sizeof buffer)
                throw Failed{"'pread' reads 1 to " + std::to_string(sizeof buffer) + " bytes"};
            const std::string whole = arg(3) + "\n";
            const std::string wanted =
                quoted(offset < whole.size() ? whole.substr(offset, count) : "");
            std::string got =
                outcome(pread(fds_[arg(1)], buffer, count, static_cast<off_t>(offset)), buffer);
            if (got != wanted)
                throw expected(wanted, got);
            return got;
        }
        if (verb == "bytes")
            return bytes_step(fds_[arg(1)], arg(2));
        if (verb == "chmod" || verb == "chown" || verb == "touch" || verb == "unlink" ||
            verb == "mkdir" || verb == "rename" || verb == "create")
            return tree_step(words);
        throw Failed{"unknown step '" + verb + "'"};
    }

private:
    // A file of gpio30/, a control file, or gpioK/FILE: line K's of the
    // line's chip.
    std::string path(const std::string& file) const
    {
        const bool control = file == "export" || file == "unexport";
        const std::size_t slash = file.find('/');
        if (!control && slash != std::string::npos && file.rfind("gpio", 0) == 0)
            return gpio_ + "/gpio" + chip_line(file.substr(4, slash - 4)) + file.substr(slash);
        return gpio_ + (control ? "/" : "/gpio" + number_ + "/") + file;
    }

    // The global number of line K of the line's chip: the rows' line is
    // that chip's line 30.
    std::string chip_line(const std::string& offset) const
    {
        const int k = line_number(offset);
        if (line_ < 30)
            throw Failed{"line " + number_ + " is no chip's line 30"};
        return std::to_string(line_ - 30 + k);
    }

    static int line_number(const std::string& text)
    {
        // Nine digits at most keep the value within an int, so stoi cannot overflow. Signs, spaces
        // and hex are refused.
        if (text.empty() || text.size() > 9 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("--line takes a line's number, not '" + text + "'");
        return std::stoi(text);
    }

    // A row writes line 30's number in a notation of its own ("30", "0x1e",
    // "036", "+30", "30x"): for line N, the same notation of N.
    std::string renumbered(const std::string& text) const
    {
        // For N = 45: "0x1e" becomes "0x2d", "036" becomes "055", "+30" becomes "+45" and "30x"
        // becomes "45x". From here on, i marks where the digits start; what stands before it is
        // kept unchanged.
        std::size_t i = 0;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        int base = 10;
        if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
            base = 16;
            i += 2;
        } else if (i + 1 < text.size() && text[i] == '0' && std::isdigit(text[i + 1])) {
            base = 8;
            i += 1;
        }
        std::size_t end = i;
        bool upper = false;
        long value = 0;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            // A character that is no digit in this notation is given the value base, which ends
            // the loop just below. So does an 8 or 9 in an octal number.
            const int digit = std::isdigit(c)                  ? c - '0'
                              : std::isxdigit(c) && base == 16 ? std::tolower(c) - 'a' + 10
                                                               : base;
            if (digit >= base)
                break;
            // Remembers the case of hex letters, so that "0x1E" becomes "0x2D" and not "0x2d".
            upper = upper || std::isupper(c);
            // Past 30 it is some other number, however long it goes on.
            value = value > 30 ? value : value * base + digit;
        }
        // Text without digits, or with a number other than 30, is a case of the row's own and is
        // written unchanged, as "31" or an empty text.
        if (end == i || value != 30)
            return text;
        const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string digits;
        int n = line_;
        do {
            digits.insert(digits.begin(), alphabet[n % base]);
            n /= base;
        } while (n > 0);
        return text.substr(0, i) + digits + text.substr(end);
    }

    // The step in a child that has become user and group 1001 with no other
    // group, as the package's units run the monitors: its failure is the
    // step's; a child that cannot become that user skips the row.
    std::string as_other_user(const Step& words)
    {
        if (words.empty() || (words[0] != "expect" && words[0] != "write"))
            throw Failed{"'user' takes an expect or write step"};
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            throw Failed{std::string("pipe failed: ") + std::strerror(errno)};
        const pid_t child = fork();
        if (child < 0)
            throw Failed{std::string("fork failed: ") + std::strerror(errno)};
        if (child == 0) {
            close(report[0]);
            std::string said;
            int status = 0;
            if (setgroups(0, nullptr) != 0 || setresgid(1001, 1001, 1001) != 0 ||
                setresuid(1001, 1001, 1001) != 0) {
                said = std::string("no user 1001 here: ") + std::strerror(errno);
                status = 77;
            } else {
                try {
                    said = step(words);
                } catch (const Failed& f) {
                    said = f.why;
                    status = 1;
                }
            }
            if (!said.empty() && write(report[1], said.data(), said.size()) < 0)
                status = 1;
            _exit(status);
        }
        close(report[1]);
        std::string said;
        read_to_end(report[0], said);
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            throw Skipped{said};
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw Failed{"as user 1001: " + (said.empty() ? "the step's child failed" : said)};
        return said;
    }

    // A change to the tree of gpio30/: each call's result, ok or its errno.
    std::string tree_step(const Step& words)
    {
        const std::string& verb = words.at(0);
        const std::string file = path(word_of(words, 1));
        int rc = 0;
        if (verb == "chmod")
            rc =
                chmod(file.c_str(), static_cast<mode_t>(std::stoul(word_of(words, 2), nullptr, 8)));
        else if (verb == "chown")
            rc = chown(file.c_str(), static_cast<uid_t>(std::stoul(word_of(words, 2))),
                       static_cast<gid_t>(std::stoul(word_of(words, 3))));
        else if (verb == "touch")
            rc = utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
        else if (verb == "unlink")
            rc = unlink(file.c_str());
        else if (verb == "mkdir")
            rc = mkdir(file.c_str(), 0755);
        else if (verb == "rename")
            rc = rename(file.c_str(), path(word_of(words, 2)).c_str());
        else {
            rc = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (rc >= 0) {
                close(rc);
                unlink(file.c_str());
                rc = 0;
            }
        }
        std::string got = rc == 0 ? "ok" : error_name(errno);
        const std::string& wanted = words.back();
        if (got != wanted)
            throw expected(verb + " to give " + wanted, got);
        return got;
    }

    // open D [FILE] [ERRNO]
    std::string open_step(const Step& words)
    {
        std::string file = "value";
        std::string wanted = "ok";
        int mode = O_RDONLY;
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (words[i] == "rw")
                mode = O_RDWR;
            else
                (is_error_name(words[i]) ? wanted : file) = words[i];
        }
        const int fd = open(path(file).c_str(), mode | O_CLOEXEC);
        const std::string got = fd >= 0 ? "ok" : error_name(errno);
        if (fd >= 0)
            fds_.keep(words.at(1), fd);
        if (got != wanted)
            throw expected("the open to give " + wanted, got);
        return got == "ok" ? "opened" : got;
    }

    // Whether the thread sleeps in the kernel (its state S in /proc), as one
    // blocked in poll does; a thread that runs, or waits for a core, does
    // not.
    static bool sleeping(pid_t thread)
    {
        std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto name_end = text.rfind(')');
        return name_end != std::string::npos && text.compare(name_end, 4, ") S ") == 0;
    }

    // A poll blocked while the line is unexported is not woken: it returns
    // no sooner than its time-out (when the kernel looks once more and
    // finds the attribute gone, which it reports).
    std::string held_step(int fd)
    {
        const auto start = std::chrono::steady_clock::now();
        try {
            wait_step(fd, false, [this] { write_once(path("unexport"), number_); });
        } catch (const Failed&) {
            // What the last look found: the time the poll took decides.
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (took.count() < quiet_past_pin_ms)
            throw expected("no wake before the time-out of " + std::to_string(quiet_past_pin_ms) +
                               " ms",
                           "a wake after " + std::to_string(took.count()) + " ms");
        return "not woken before the time-out (" + std::to_string(took.count()) + " ms)";
    }

    // One poll; `during`, when given, runs once the poll is blocked.
    std::string wait_step(int fd, bool pri, const std::function<void()>& during)
    {
        std::thread changer;
        const auto waiter = static_cast<pid_t>(syscall(SYS_gettid));
        const bool level = static_cast<bool>(during);
        if (during)
            changer = std::thread([during, waiter] {
                std::this_thread::sleep_for(pin_during_wait);
                // A loaded machine may not have let the waiter reach its poll
                // yet: the change must find it blocked there.
                const auto limit = std::chrono::steady_clock::now() + 5s;
                while (!sleeping(waiter) && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(1ms);
                try {
                    during();
                } catch (const Failed&) {
                    // The wait's result shows it.
                }
            });
        pollfd p{fd, POLLPRI, 0};
        const int n =
            poll(&p, 1, pri ? report_within_ms : (level ? quiet_past_pin_ms : quiet_for_ms));
        const int error = errno;
        if (changer.joinable())
            changer.join();
        if (n < 0)
            throw Failed{std::string("poll failed: ") + std::strerror(error)};
        const bool reported = n > 0 && (p.revents & (POLLPRI | POLLERR)) == (POLLPRI | POLLERR);
        if (pri && !reported)
            throw expected("POLLPRI|POLLERR", n == 0 ? "a time-out" : events(p.revents));
        if (!pri && n != 0)
            throw expected("a time-out", events(p.revents));
        return n == 0 ? "a time-out" : events(p.revents);
    }

    std::string bytes_step(int fd, const std::string& text)
    {
        lseek(fd, 0, SEEK_SET);
        const std::string wanted = text + "\n";
        std::string got;
        for (std::size_t i = 0; i <= wanted.size(); ++i) {
            char byte = 0;
            const ssize_t n = read(fd, &byte, 1);
            const std::string want_here =
                i < wanted.size() ? quoted(std::string(1, wanted[i])) : "end of file";
            const std::string saw = n < 0    ? error_name(errno)
                                    : n == 0 ? "end of file"
                                             : quoted(std::string(1, byte));
            if (saw != want_here)
                throw expected(want_here + " from read " + std::to_string(i + 1) + " after " +
                                   quoted(got),
                               saw);
            got += byte;
        }
        return quoted(got.substr(0, wanted.size())) + ", then end of file";
    }

    static std::string read_file(const std::string& file)
    {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw expected(file + " to open for reading", error_name(errno));
        std::string text;
        // The error comes back as a value, so the close that follows cannot overwrite it.
        const int error = read_to_end(fd, text);
        close(fd);
        if (error != 0)
            throw expected(file + " to read", error_name(error));
        return text;
    }

    std::string expect_write(const std::string& file, const std::string& text,
                             const std::string& wanted)
    {
        const Written written = write_once(path(file), text);
        // A number asks for a write that takes that many bytes.
        const bool counted =
            !wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos;
        std::string got = written.error ? error_name(written.error)
                          : counted     ? std::to_string(written.count)
                          : written.count == text.size()
                              ? "ok"
                              : "a short write of " + std::to_string(written.count);
        // A write refused at the open (EACCES, for a user the mode leaves
        // out) is the refusal the row may expect.
        if (written.at_open && got != wanted)
            throw expected(path(file) + " to open for writing", got);
        if (got != wanted)
            throw expected("writing " + quoted(text) + " to " + file + " to give " + wanted, got);
        return got;
    }

    // A board may make the folder follow the write (the kernel's is there
    // when the write returns, which a row of its own checks).
    void wait_for_line(bool present, const std::string& number = {}) const
    {
        const std::string folder = "gpio" + (number.empty() ? number_ : number);
        for (int i = 0; i < 200; ++i) {
            if ((access((gpio_ + "/" + folder + "/value").c_str(), R_OK) == 0) == present)
                return;
            std::this_thread::sleep_for(10ms);
        }
        throw expected(present ? folder + "/ within 2 s" : folder + "/ gone within 2 s",
                       present ? "no " + folder + "/" : "it still there");
    }

    // Also runs on wait_step's second thread. It reads only pin_, which does not change after
    // construction, so it needs no lock.
    void set_pin(const std::string& level) const
    {
        const Written written = write_once(pin_, level);
        if (written.error)
            throw Failed{(written.at_open ? "cannot open the pin " + pin_ : "cannot set the pin") +
                         ": " + std::strerror(written.error)};
    }

    std::string gpio_;
    std::string pin_;
    int line_;
    std::string number_;
    // The numbers of the chip's other lines a row exported, unexported at
    // the next reset.
    std::set<std::string> others_;
    // The row's open descriptors under the names its steps give them; reset() closes them all.
    Descriptors fds_;
};

} // namespace

// The braces hold what is particular to this client: its name, usage, option names and defaults.
// The default line is text because Line's constructor parses it.
int main(int argc, char** argv)
{
    return conformance::client_main<Line>(
        argc, argv,
        {"gpio_conformance", usage, "--gpio", "/sys/class/gpio", "--pin", "--line", "30"});
}
