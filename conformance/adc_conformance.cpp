// Checks what an IIO converter's channel attribute does, row by row, with
// plain open, lseek, read, write and directory listings: the same table
// against the virtual board and against a kernel with a simulated converter.
#include "table.hpp"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks a converter's sysfs attribute step by step, comparing what the system calls give with
// what a table row wants; a step that returns has passed, and one that differs throws. A control
// program, spawned with this process's environment, makes the changes to the converter. Most steps
// wait for it to end, while the two sweep steps keep looking for as long as it runs. Descriptors
// opened by one step are kept by name for later ones until a reset closes them.
extern char** environ;

namespace
{

// The table's reading and its words, which this client is written in.
using namespace conformance;

const char* const usage =
    "usage: adc_conformance --set-converter PROGRAM [--row N[,N...]] [--dir DIR] TABLE\n"
    "       adc_conformance --list TABLE\n"
    "\n"
    "Runs each row of TABLE (NAME | STEP; STEP; ...) on the converter's\n"
    "channel 0, DIR/in_voltage0_raw (DIR default\n"
    "/sys/bus/iio/devices/iio:device0), and prints 'ok N - NAME' or\n"
    "'not ok N - NAME: why' for each, then 'N passed, N failed'; before it, a\n"
    "line for each step that ran to its end, 'step N.I - STEP: SAW' (I its\n"
    "place in the row, 'step N.I round R - ...' in round R of a repeat).\n"
    "--row runs those rows alone. PROGRAM\n"
    "changes the converter, run with the words of a 'converter' step, and ends\n"
    "with 0 once the converter shows the change:\n"
    "  COUNT          the converter is there and reads COUNT\n"
    "  absent         its driver is gone (the device with it)\n"
    "  failing        it is there and its driver fails every read\n"
    "  sweep A B      it reads A and B in turn, as fast as it can change, for\n"
    "                 about a second; then B\n"
    "--list prints the rows, 'N - NAME', and runs none. The steps:\n"
    "  converter WORDS     run PROGRAM WORDS\n"
    "  fresh TEXT|ERRNO    open, read and close: TEXT and a newline, or the\n"
    "                      open's or the read's ERRNO\n"
    "  open D [ERRNO]      open the attribute for reading as descriptor D\n"
    "  close D\n"
    "  read D TEXT|ERRNO   rewind and read\n"
    "  write TEXT RESULT   open for writing and write TEXT: RESULT is ok or\n"
    "                      the errno\n"
    "  exists yes|no       whether DIR is there\n"
    "  tight A B           during 'sweep A B' (again, until 50 looks), reads in a\n"
    "                      tight loop, afresh and on one open file in turn: each\n"
    "                      gives A or B whole\n"
    "  listing A B         during 'sweep A B' (again, until 50 looks), DIR listed\n"
    "                      again and again: no entry appears or goes, and none is\n"
    "                      hidden\n"
    "  repeat N            the rest of the row N times\n"
    "\n"
    "Exit status: 0 when every row that ran passed, 1 when one failed or none\n"
    "ran, 2 on bad usage.\n";

// Fewer reads or listings than this during a sweep show nothing.
constexpr int least_looks = 50;

class Converter
{
public:
    Converter(std::string dir, std::string control)
        : dir_(std::move(dir)), control_(std::move(control))
    {
    }

    void reset() { fds_.close_all(); }

    // Runs one step; returns what it saw, for its report.
    std::string step(const Step& words)
    {
        const std::string& verb = words.at(0);
        const auto arg = [&](std::size_t i) -> const std::string& { return word_of(words, i); };
        if (verb == "converter") {
            const int status = wait_for(start_control({words.begin() + 1, words.end()}));
            if (status != 0)
                throw expected("the converter's setter to end with 0",
                               "status " + std::to_string(status));
            return "the converter's setter ended with 0";
        }
        if (verb == "fresh") {
            std::string got = fresh();
            if (got != wanted_text(arg(1)))
                throw expected(wanted_text(arg(1)), got);
            return got;
        }
        if (verb == "open") {
            const int fd = open(attribute().c_str(), O_RDONLY | O_CLOEXEC);
            const std::string wanted = words.size() > 2 ? words[2] : "ok";
            const std::string got = fd >= 0 ? "ok" : error_name(errno);
            if (fd >= 0)
                fds_.keep(arg(1), fd);
            if (got != wanted)
                throw expected("the open to give " + wanted, got);
            return got == "ok" ? "opened" : got;
        }
        if (verb == "close") {
            fds_.close_one(arg(1));
            return "closed";
        }
        if (verb == "read") {
            std::string got = rewind_and_read(fds_[arg(1)]);
            if (got != wanted_text(arg(2)))
                throw expected(wanted_text(arg(2)), got);
            return got;
        }
        if (verb == "write") {
            const Written written = write_once(attribute(), arg(1));
            std::string got = written.error ? error_name(written.error) : "ok";
            if (written.at_open)
                got = "the open failing with " + got;
            if (got != arg(2))
                throw expected("writing " + quoted(arg(1)) + " to give " + arg(2), got);
            return got;
        }
        if (verb == "exists") {
            const bool there = access(dir_.c_str(), F_OK) == 0;
            if (there != (arg(1) == "yes"))
                throw expected(arg(1) == "yes" ? dir_ : "no " + dir_,
                               there ? "it there" : "no such directory");
            return there ? dir_ + " there" : "no " + dir_;
        }
        if (verb == "tight")
            return tight(arg(1), arg(2));
        if (verb == "listing")
            return listing(arg(1), arg(2));
        throw Failed{"unknown step '" + verb + "'"};
    }

private:
    std::string attribute() const { return dir_ + "/in_voltage0_raw"; }

    pid_t start_control(const std::vector<std::string>& words) const
    {
        std::vector<std::string> args{control_};
        args.insert(args.end(), words.begin(), words.end());
        // These pointers lead into the strings of args, so args must not change or go away before
        // the spawn below has returned.
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& word : args)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn takes a path and does not search PATH. It returns its error number, so the
        // message uses that value and not errno.
        const int error =
            posix_spawn(&pid, control_.c_str(), nullptr, nullptr, argv.data(), environ);
        if (error != 0)
            throw Failed{"cannot run " + control_ + ": " + std::strerror(error)};
        return pid;
    }

    // Blocks until the child ends, starting again when a signal interrupts. The result is the exit
    // status, or 128 plus the signal number: 143 for a child ended by signal 15.
    static int wait_for(pid_t pid)
    {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Asks without blocking. Once the child has ended, this call has also reaped it and left the
    // raw wait status in status, so nobody may wait for that child again.
    static bool running(pid_t pid, int& status)
    {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        return done == 0;
    }

    // Gives the text in quotes or the bare name of the errno, so that a failed read cannot be
    // taken for a text of the same letters.
    static std::string read_text(int fd)
    {
        std::string text;
        const int error = read_to_end(fd, text);
        return error != 0 ? error_name(error) : quoted(text);
    }

    // A sysfs attribute is produced anew when it is read from offset 0. Without the rewind, a
    // second read on the same descriptor would start at the end of the first and find nothing.
    static std::string rewind_and_read(int fd)
    {
        lseek(fd, 0, SEEK_SET);
        return read_text(fd);
    }

    std::string fresh() const
    {
        const int fd = open(attribute().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return error_name(errno);
        std::string text = read_text(fd);
        // The result, errno name included, is already text by now, so the close cannot change it.
        close(fd);
        return text;
    }

    // A directory that cannot be opened gives an empty set. listing refuses that at its start, and
    // during a sweep it shows as an entry gone.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        DIR* dir = opendir(dir_.c_str());
        if (dir == nullptr)
            return names;
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        closedir(dir);
        return names;
    }

    // Runs the look while sweeps between the two counts go on, one after
    // another until the looks number least_looks (a slow machine looks fewer
    // times during one sweep), at most `sweeps` of them; the look returns
    // what it saw wrong, or nothing.
    // Returns how many looks it took.
    int during_sweep(const std::string& a, const std::string& b, const std::string& what,
                     const std::function<std::string()>& look) const
    {
        // A bound on a hang: a loaded machine takes many sweeps to look
        // least_looks times, a quiet one one.
        constexpr int sweeps = 40;
        int looks = 0;
        for (int round = 0; round < sweeps && looks < least_looks; ++round) {
            const pid_t sweep = start_control({"sweep", a, b});
            int status = 0;
            std::string wrong;
            while (running(sweep, status) && wrong.empty()) {
                wrong = look();
                ++looks;
            }
            // The sweep ends by itself, whatever was seen.
            if (!wrong.empty())
                status = wait_for(sweep);
            else
                status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (!wrong.empty())
                throw expected(what, wrong + " (look " + std::to_string(looks) + ")");
            if (status != 0)
                throw expected("the sweep to end with 0", "status " + std::to_string(status));
        }
        if (looks < least_looks)
            throw expected("at least " + std::to_string(least_looks) + " looks during the sweep",
                           std::to_string(looks));
        return looks;
    }

    std::string tight(const std::string& a, const std::string& b)
    {
        const int held = open(attribute().c_str(), O_RDONLY | O_CLOEXEC);
        if (held < 0)
            throw Failed{"cannot open " + attribute() + ": " + std::strerror(errno)};
        fds_.keep("tight", held);
        const std::string one = quoted(a + "\n");
        const std::string other = quoted(b + "\n");
        bool afresh = false;
        const int looks =
            during_sweep(a, b, one + " or " + other + " on every read", [&]() -> std::string {
                afresh = !afresh;
                const std::string got = afresh ? fresh() : rewind_and_read(held);
                if (got == one || got == other)
                    return {};
                return got + (afresh ? " from a fresh open" : " from the open file");
            });
        return std::to_string(looks) + " reads, each " + one + " or " + other;
    }

    std::string listing(const std::string& a, const std::string& b) const
    {
        const std::set<std::string> before = entries();
        if (before.empty())
            throw Failed{"no entries in " + dir_};
        for (const auto& name : before)
            if (name[0] == '.')
                throw expected("no hidden entry in " + dir_, name);
        const int looks =
            during_sweep(a, b, "the same entries as before the changes", [&]() -> std::string {
                const std::set<std::string> now = entries();
                for (const auto& name : now)
                    if (before.count(name) == 0)
                        return name + " appearing";
                for (const auto& name : before)
                    if (now.count(name) == 0)
                        return name + " gone";
                return {};
            });
        return std::to_string(looks) + " listings, each the " + std::to_string(before.size()) +
               " entries of the first";
    }

    std::string dir_;
    std::string control_;
    Descriptors fds_;
};

} // namespace

int main(int argc, char** argv)
{
    return conformance::client_main<Converter>(
        argc, argv,
        {"adc_conformance", usage, "--dir", "/sys/bus/iio/devices/iio:device0", "--set-converter"});
}
