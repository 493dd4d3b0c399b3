// monitors-board-bridge: serves the button's line, requested from the
// kernel's GPIO character device, as the sysfs GPIO class's gpio30/ that
// presswatch reads, on kernels without the legacy sysfs GPIO interface.
#include "bridge.hpp"
#include "chardev_line.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Exit statuses, as monitors-board(8) numbers them.
constexpr int ok = 0;
constexpr int failed = 1;
constexpr int usage_error = 2;
constexpr int no_interface = 10;
constexpr int no_such_line = 11;
constexpr int line_busy = 12;
constexpr int no_such_chip = 15;

const char* const program = "monitors-board-bridge";

// Goes to stdout when --help asks for it, and to stderr after a wrong command line.
void usage(std::FILE* to)
{
    std::fprintf(
        to,
        "usage: %s --chip LABEL [--line OFFSET] [--edge both|rising] [--active-low 0|1]\n"
        "                             [--debounce MS] [--folder DIR]\n"
        "       %s --probe --chip LABEL [--line OFFSET] [--debounce MS]\n"
        "       %s --help\n"
        "\n"
        "Requests line OFFSET (default 30) of the GPIO chip labelled LABEL from its\n"
        "character device (/dev/gpiochipN) and serves it as gpio/gpio30/ (value, edge,\n"
        "direction, active_low) through FUSE on DIR (default /run/monitors-board/bridge),\n"
        "with the rules of the kernel's sysfs GPIO interface, until a signal ends it.\n"
        "A chip that is not there yet, or goes away, is waited for.\n"
        "\n"
        "  --edge         the edges value reports: both (default) or rising\n"
        "  --active-low   1: value reads the pin inverted (default 0)\n"
        "  --debounce     milliseconds of debounce (default 0, none): asked of the kernel,\n"
        "                 and done here where the kernel or the driver cannot\n"
        "  --probe        say whether the line can be had (and who debounces), then end:\n"
        "                 0 yes, 10 no GPIO character device, 15 no such chip,\n"
        "                 11 no such line, 12 the line is held by another consumer\n",
        program, program, program);
}

void complain(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
}

void say(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    // Into a pipe or a log, stdout is buffered in blocks, and a message would otherwise stay
    // unseen while the program waits for hours.
    std::fflush(stdout);
}

// Tells systemd that the files are served (Type=notify), where it asks.
void notify_ready()
{
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || socket_path[0] == '\0')
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to be shorter than the field, which leaves at least one zero byte after it. A
    // longer one is passed over without a message, and serving goes on without the notice.
    const std::size_t length = std::strlen(socket_path);
    if (length >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, socket_path, length);
    // An abstract socket's name starts with '@', which stands for a 0 byte.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const char message[] = "READY=1";
    // The address length covers just the bytes of the name. For an abstract socket each byte
    // counts, so passing the whole structure would name a different socket, one with zero bytes at
    // its end.
    sendto(fd, message, sizeof message - 1, 0, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    close(fd);
}

// What the command line gives, with the defaults. settings.debounce_here is not an option: serve()
// works it out in a copy for each request, since one request may get the kernel's debounce and the
// next may not.
struct Options {
    std::string chip;
    unsigned line = 30;
    bridge::Settings settings;
    std::string folder = "/run/monitors-board/bridge";
    bool probe = false;
};

// Takes plain decimal digits up to the limit, and leaves value alone when it refuses. The first
// character is checked here because strtoul would skip blanks and accept a sign, turning "-1" into
// a huge number. "0" and "30" pass; "", "+5", "030" and "30x" do not.
bool number(const char* text, unsigned limit, unsigned& value)
{
    if (text[0] < '0' || text[0] > '9' || (text[0] == '0' && text[1] != '\0'))
        return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || n > limit)
        return false;
    value = static_cast<unsigned>(n);
    return true;
}

// Returns ok or usage_error and stops at the first mistake, which it has then already explained.
// An option given twice keeps its last value.
int parse(int argc, char** argv, Options& options)
{
    static const option long_options[] = {{"chip", required_argument, nullptr, 'c'},
                                          {"line", required_argument, nullptr, 'l'},
                                          {"edge", required_argument, nullptr, 'e'},
                                          {"active-low", required_argument, nullptr, 'a'},
                                          {"debounce", required_argument, nullptr, 'd'},
                                          {"folder", required_argument, nullptr, 'f'},
                                          {"probe", no_argument, nullptr, 'p'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages, so that complaints come once and in the program's form.
    opterr = 0;
    for (;;) {
        const int option = getopt_long(argc, argv, "", long_options, nullptr);
        if (option == -1)
            break;
        // optarg is null for an option without an argument, and a string must not be made from a
        // null pointer.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (option) {
        case 'c':
            options.chip = value;
            break;
        case 'l':
            if (!number(optarg, 65535, options.line)) {
                complain("--line " + value + " is not a line offset from 0 to 65535");
                return usage_error;
            }
            break;
        case 'e':
            if (value == "both")
                options.settings.edge = vboard::Edge::both;
            else if (value == "rising")
                options.settings.edge = vboard::Edge::rising;
            else {
                complain("--edge " + value + " is not one of both, rising");
                return usage_error;
            }
            break;
        case 'a':
            if (value != "0" && value != "1") {
                complain("--active-low " + value + " is not 0 or 1");
                return usage_error;
            }
            options.settings.active_low = value == "1";
            break;
        case 'd':
            // The limit of 1000 ms also keeps the later conversion to microseconds, at most
            // 1000000, well inside an unsigned.
            if (!number(optarg, 1000, options.settings.debounce_ms)) {
                complain("--debounce " + value +
                         " is not a whole number of milliseconds from 0 to 1000");
                return usage_error;
            }
            break;
        case 'f':
            options.folder = value;
            break;
        case 'p':
            options.probe = true;
            break;
        case 'h':
            // Ends here, in the middle of parsing, so that --help works without --chip.
            usage(stdout);
            std::exit(ok);
        default:
            complain(std::string("unknown option ") + argv[optind - 1]);
            return usage_error;
        }
    }
    // getopt_long moves the words that are no options to the end, so any that are left start at
    // optind.
    if (optind < argc) {
        complain(std::string("takes no arguments (got: ") + argv[optind] + ")");
        return usage_error;
    }
    // Checked after the loop, as the options come in any order. An empty label counts as a missing
    // one.
    if (options.chip.empty()) {
        complain("--chip names the button's GPIO chip by its label, and is missing");
        return usage_error;
    }
    return ok;
}

std::string line_name(const Options& options, const bridge::Chip& chip)
{
    return "line " + std::to_string(options.line) + " of " + options.chip + " (" + chip.name + ")";
}

// What stands in the way of the line, and its status; ok where nothing does.
int obstacle(const Options& options, const bridge::ChipSearch& search, std::string& why)
{
    switch (search.result) {
    case bridge::Found::no_devices:
        why = "no GPIO character device (/dev/gpiochipN) on this kernel (CONFIG_GPIO_CDEV)";
        return no_interface;
    case bridge::Found::no_chip:
        why = "no GPIO chip has the label " + options.chip + " (the chips: " + search.labels + ")";
        return no_such_chip;
    case bridge::Found::several_chips:
        // Shares its status with the missing chip: the label does not lead to a single chip, and
        // the line is not taken from either of them by guesswork.
        why = "several GPIO chips have the label " + options.chip +
              " (the chips: " + search.labels + ")";
        return no_such_chip;
    case bridge::Found::no_line:
        why = options.chip + " (" + search.chip.name + ") has lines 0 to " +
              std::to_string(search.chip.lines - 1) + ", no line " + std::to_string(options.line);
        return no_such_line;
    case bridge::Found::found:
        break;
    }
    return ok;
}

// Asks the kernel again after the request was refused. The holder may have let go in between or
// have given no name, and the text then ends without one.
std::string busy(const Options& options, const bridge::Chip& chip)
{
    const auto info = bridge::line_info(chip, options.line);
    std::string text = line_name(options, chip) + " is held by another consumer";
    if (info && !info->consumer.empty())
        text += ": " + info->consumer;
    return text;
}

// With 0 ms the second argument is not looked at, so callers may pass whatever their comparison
// gives.
std::string debouncer(unsigned ms, bool kernel)
{
    if (ms == 0)
        return "no debounce";
    return std::to_string(ms) + " ms debounce by the " + (kernel ? "kernel" : "bridge");
}

// Requests the line for real, since only that shows whether it can be had and whether the kernel
// takes the debounce. The request ends with the function, when line is destroyed, and nothing is
// mounted.
int probe(const Options& options)
{
    const bridge::ChipSearch search = bridge::find_chip(options.chip, options.line);
    std::string why;
    // ok is 0, so any other status enters the branch.
    if (const int status = obstacle(options, search, why)) {
        say(why);
        return status;
    }
    int error = 0;
    bridge::ChardevLine line(search.chip, options.line, options.settings.debounce_ms, &error);
    if (error == EBUSY) {
        // Held by a bridge already: what the kernel applies tells who
        // debounces.
        const auto info = bridge::line_info(search.chip, options.line);
        // The kernel debounces if the period it reports, in microseconds, is the one asked for: 20
        // ms matches 20000. A bridge that debounces by itself made its request without a period,
        // so the kernel reports 0 and the text says "bridge".
        if (info && info->consumer == bridge::ChardevLine::consumer) {
            say(line_name(options, search.chip) + " (" + search.chip.path + "): served by " +
                program + ", " +
                debouncer(options.settings.debounce_ms,
                          info->debounce_us == options.settings.debounce_ms * 1000));
            return ok;
        }
        say(busy(options, search.chip));
        return line_busy;
    }
    if (error != 0) {
        say("cannot request " + line_name(options, search.chip) + ": " + std::strerror(error));
        return failed;
    }
    say(line_name(options, search.chip) + " (" + search.chip.path + "): free, " +
        debouncer(options.settings.debounce_ms, line.kernel_debounces()));
    return ok;
}

// Waits for a signal for up to the time; whether one came.
bool signalled(int signals, int ms)
{
    // The signal is not read from the descriptor, which therefore stays readable: any later poll
    // on it sees the same signal. A time-out and a failed poll both count as no signal.
    pollfd ready{signals, POLLIN, 0};
    return poll(&ready, 1, ms) > 0;
}

// Mounts once, then goes round: find the chip, request the line, hand it to the bridge until it
// fails. A missing chip or a refused request is waited for, and a signal ends it with ok, whether
// it arrives in a wait or while serving. Only a failure before the loop, of FUSE or of the mount,
// gives another status.
int serve(const Options& options, int signals)
{
    // The board's file system says what FUSE lacks in its words; a board's
    // kernel without it is said in the bridge's.
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        complain(std::string("cannot serve the line: /dev/fuse: ") + std::strerror(errno) +
                 " (load the fuse module; the kernel needs CONFIG_FUSE_FS)");
        return failed;
    }
    std::error_code made;
    // Given an error_code, this does not throw; a std::filesystem_error here would lie outside the
    // try below and end the program.
    std::filesystem::create_directories(options.folder, made);
    std::optional<bridge::Bridge> served;
    try {
        // Made outside the loop, so that the mount stays while chips come and go and readers find
        // the folder in the same place.
        served.emplace(options.folder);
    } catch (const std::runtime_error& e) {
        complain(std::string("cannot serve the line on ") + options.folder + ": " + e.what());
        return failed;
    }
    // Sent once the mount is there, before any chip is looked for, so that a chip that comes late
    // does not hold up the service's start.
    notify_ready();
    std::string waiting_for;
    // Says a reason only when it differs from the last one, then waits half a second for a signal.
    // A chip missing for a minute thus gives one message, not about 120. True means that a signal
    // came.
    const auto wait_saying = [&](const std::string& why) {
        if (why != waiting_for)
            say(why + "; waiting");
        waiting_for = why;
        return signalled(signals, 500);
    };
    for (;;) {
        const bridge::ChipSearch search = bridge::find_chip(options.chip, options.line);
        std::string why;
        if (obstacle(options, search, why) != ok) {
            if (wait_saying(why))
                return ok;
            continue;
        }
        int error = 0;
        // Lives for one pass of the loop. Its destructor gives the line back before the next
        // request, which would otherwise find the line busy, held by this very process.
        bridge::ChardevLine line(search.chip, options.line, options.settings.debounce_ms, &error);
        if (error != 0) {
            // A refused request is waited out like a missing chip, as the other consumer may let
            // go of the line.
            if (wait_saying(error == EBUSY ? busy(options, search.chip)
                                           : "cannot request " + line_name(options, search.chip) +
                                                 ": " + std::strerror(error)))
                return ok;
            continue;
        }
        // Forgotten once the line is held, so that the same reason is said again if it comes back
        // later.
        waiting_for.clear();
        bridge::Settings settings = options.settings;
        // The bridge debounces only where a period was asked for and the kernel refused it; with
        // both at work an edge would be delayed twice.
        settings.debounce_here = settings.debounce_ms != 0 && !line.kernel_debounces();
        say("serving " + line_name(options, search.chip) + " as " + served->line_folder() + ", " +
            debouncer(settings.debounce_ms, line.kernel_debounces()));
        // Blocks for as long as the line is served. The signals' descriptor is its stop_fd, so 0
        // means that a signal came; anything else is an errno and leads back to the search.
        const int ended =
            served->serve(line, settings, signals, [](const std::string& text) { complain(text); });
        if (ended == 0)
            return ok;
        say(ended == ENODEV ? search.chip.name + " went away: the line reads as unexported"
                            : "the line failed: " + std::string(std::strerror(ended)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const int status = parse(argc, argv, options)) {
        // The complaint is already printed, so the usage text follows it on stderr.
        usage(stderr);
        return status;
    }
    // Comes before the signals are blocked, so a probe can still be interrupted in the ordinary
    // way.
    if (options.probe)
        return probe(options);
    // The signals that end it come through a descriptor, blocked before any
    // thread starts so that every thread keeps them blocked.
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    // Blocked signals stay pending until they are taken, so one that arrives between the two calls
    // still makes the descriptor readable.
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals < 0) {
        complain(std::string("cannot take signals: ") + std::strerror(errno));
        return failed;
    }
    const int status = serve(options, signals);
    // By now serve() has destroyed the bridge and the line, so nothing polls the descriptor any
    // more.
    close(signals);
    return status;
}
