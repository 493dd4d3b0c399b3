// vboard run and vboard replay: a command on a board whose inputs follow a
// scenario or a recorded trace.
#include "commands.hpp"
#include "common/stop_signals.hpp"
#include "on_board.hpp"
#include "quiet_thread.hpp"
#include "scenario/syntax.hpp"
#include "scenario/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vboard::cli
{

const char* const run_usage =
    "usage: vboard run [--adc SIGNAL] [--button PATTERN] [--gpio-base N] [--log FILE]\n"
    "                  [--log-full drop|wait] [--wiring active-high|active-low]\n"
    "                  [--wait-for LISTENERS]\n"
    "                  [LAYOUT...] -- COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND on a virtual board whose converter follows SIGNAL (default\n"
    "2048) and whose button follows PATTERN (default released), until COMMAND\n"
    "ends.\n"
    "\n"
    "SIGNAL:  COUNT | absent | sweep[:period=8s,min=0,max=4095,step=50ms]\n"
    "         | sine[:period=4s,min=0,max=4095,step=50ms]\n"
    "         | walk[:start=2048,step=16,noise=4,every=100ms,seed=1,min=0,max=4095]\n"
    "         | trace:FILE\n"
    "PATTERN: released | held | unexported | periodic[:every=2s,hold=100ms]\n"
    "         | bounce[:every=2s,edges=5,within=5ms,hold=100ms] | schedule:FILE\n"
    "Durations: 250ms, 4s, 1.5s, 2min. FILE is a vboard trace (see vboard record).\n"
    "--log FILE writes what the board did, as a trace: every change the\n"
    "pattern, the signal and vboard set made, to the nanosecond, and the wiring.\n"
    "A log that cannot keep up (a FIFO read slowly, say) is said to at once;\n"
    "--log-full drop (the default) keeps the board's pace and drops the events\n"
    "that do not fit in the log's queue of 1024, wait holds the board until\n"
    "they do; at the end the tool says how many it dropped, or how long the\n"
    "board was held.\n"
    "--wiring says how the button is wired: active-high (the default), pressed\n"
    "drives line 30 high; active-low, pressed pulls it low (a pull-up holds it\n"
    "high at rest), so that with active_low 0 the line reads 1 while nobody\n"
    "presses. PATTERN says what the button does, whatever the wiring.\n"
    "--wait-for LISTENERS (line, edges, converter, or several, comma-separated)\n"
    "holds the inputs' clock at 0 until programs listen: `line`, until one\n"
    "waits on gpio30/value (a poll for POLLPRI after reading it); `edges`, so\n"
    "too, and again at each later edge until one has so waited since the edge\n"
    "before, so that no edge comes while nobody waits; `converter`, until one\n"
    "reads in_voltage0_raw. The line's export and the converter's count at\n"
    "time 0 are there from the start. By default the clock starts at once.\n"
    "With --button unexported the board also has the sysfs GPIO interface's\n"
    "export and unexport files, and gpio30/ has direction, edge and active_low,\n"
    "for a set-up to export line 30 and make it ready;\n"
    "--gpio-base N bases its one chip at N (its line 30 is then N + 30), 'none'\n"
    "leaves the interface out.\n"
    "\n"
    "LAYOUT, for a board laid out as another kernel's (run, replay and shell):\n"
    "  --gpio-chip LABEL:BASE:NGPIO  a GPIO chip, gpiochipBASE (repeatable);\n"
    "                                the first holds the button\n"
    "  --button-line OFFSET          the button's line on the first chip (30):\n"
    "                                /sys/class/gpio/gpioN, N = BASE + OFFSET\n"
    "  --iio-device NAME[:COUNT]     an IIO device named NAME whose\n"
    "                                in_voltage0_raw reads COUNT (0); repeatable,\n"
    "                                probed in order before the converter\n"
    "  --converter-name NAME         the converter's IIO name (vboard-adc)\n"
    "Numbers are decimal digits alone. With --gpio-chip or --button-line the\n"
    "board has the sysfs GPIO interface whatever PATTERN; the line and the IIO\n"
    "devices are symbolic links into /sys/bus/.vboard/devices, as the kernel's\n"
    "are into /sys/devices.\n"
    "\n"
    "Exit status: COMMAND's (128 + the signal that ended it), 127 when it cannot\n"
    "be run, 1 when the board could not be made, 2 on bad usage, 3 when --log\n"
    "names a file the run reads (trace:FILE, schedule:FILE, by any path or\n"
    "link to it), which is left as it was.\n";

const char* const replay_usage =
    "usage: vboard replay [--speed FACTOR] [--log FILE] [--log-full drop|wait]\n"
    "                     [--wiring active-high|active-low] [--wait-for LISTENERS]\n"
    "                     [LAYOUT...] TRACE -- COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND on a virtual board that replays the recorded TRACE (see vboard\n"
    "record): the converter's texts, the line's edges, at the times recorded,\n"
    "or FACTOR times faster. COMMAND runs on after the trace ends, until it ends.\n"
    "--log FILE writes the events played, each at its time in TRACE, so that\n"
    "the log of a whole replay is TRACE again (FILE may not be TRACE itself:\n"
    "by any path or link to it, that ends with status 3, TRACE untouched);\n"
    "--log-full as vboard run takes it.\n"
    "--wiring active-high|active-low says how the button is wired; by default\n"
    "as the trace says (the log of vboard run writes it), else active-high.\n"
    "--wait-for LISTENERS holds the trace's clock until a program listens, as\n"
    "vboard run's does.\n"
    "LAYOUT: --gpio-chip, --button-line, --iio-device, --converter-name, as\n"
    "vboard run takes them.\n"
    "\n"
    "Exit status: as vboard run's.\n";

namespace
{

// A stop signal that came while the log was being opened (a FIFO waits for
// its reader): the tool ends as that signal asks.
struct StoppedOpening {
    int signal;
};

// What the board did, written to a file as a trace: every event the player
// played or skipped (each at its time in the sources), and every change a
// command on the board made (vboard set), at the sources' time then. The
// wiring goes in a comment that replay honours. Times never go backwards:
// a change logged after a later one takes that one's time.
//
// The lines are written on a thread of the log's own, from a queue of at
// most queue_limit lines, so that a slow sink (a FIFO read slowly, a full
// disk's retries) never holds up the player unless asked to. When the queue
// is full the log says so at once on standard error, and then drops each
// line that does not fit (Full::drop, the default: the board keeps its
// pace) or holds the player until there is room (Full::wait: every event
// logged, the board late); at the end it says how many it dropped or how
// long it held the board.
class Log
{
public:
    enum class Full { drop, wait };
    static constexpr std::size_t queue_limit = 1024;

    Log(const std::string& path, Wiring wiring, Full full) : path_(path), full_(full)
    {
        // A FIFO without a reader refuses a non-blocking open (ENXIO): it is
        // tried again until a reader comes or a stop signal asks to end.
        while ((fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC,
                             0666)) < 0 &&
               errno == ENXIO) {
            if (stop_signal() != 0)
                throw StoppedOpening{stop_signal()};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd_ < 0)
            throw std::runtime_error("--log: cannot open " + path + ": " + std::strerror(errno));
        const std::string head = std::string(scenario::trace_header) + "\n" +
                                 scenario::wiring_comment + wiring_word(wiring) + "\n";
        std::string why;
        if (!write_out(head, why)) {
            ::close(fd_);
            throw std::runtime_error(why.empty() ? "--log: stopped while writing " + path : why);
        }
        writer_ = quiet_thread([this] { write_queued(); });
    }
    ~Log() { finish(); }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // False once a write failed; error() then says why.
    bool write(scenario::Event event)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!error_.empty())
            return false;
        event.at = std::max(event.at, last_);
        last_ = event.at;
        if (queue_.size() >= queue_limit) {
            if (!said_full_) {
                said_full_ = true;
                std::fprintf(stderr, "vboard: the log %s does not keep up with the board: %s\n",
                             path_.c_str(),
                             full_ == Full::drop
                                 ? "its events are dropped while it is behind (--log-full wait "
                                   "holds the board for it)"
                                 : "the board waits for it (--log-full drop keeps the board's "
                                   "pace)");
            }
            if (full_ == Full::drop) {
                ++dropped_;
                return true;
            }
            ++waits_;
            const auto since = std::chrono::steady_clock::now();
            room_.wait(lock, [&] {
                return queue_.size() < queue_limit || !error_.empty() || writer_gone_;
            });
            waited_ += std::chrono::steady_clock::now() - since;
            if (!error_.empty())
                return false;
            if (writer_gone_) {
                ++dropped_;
                return true;
            }
        }
        queue_.push_back(scenario::trace_line(event));
        queued_.notify_one();
        return true;
    }

    std::string error()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

    // Writes what is queued and closes the file; a stop signal abandons
    // what is left. Says what the log dropped or held back.
    void finish()
    {
        if (!writer_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        queued_.notify_one();
        writer_.join();
        ::close(fd_);
        if (dropped_ != 0)
            std::fprintf(stderr,
                         "vboard: the log %s dropped %zu events it could not keep up with\n",
                         path_.c_str(), dropped_);
        if (waits_ != 0)
            std::fprintf(stderr, "vboard: the log %s held the board %zu times, %.3f s in all\n",
                         path_.c_str(), waits_, std::chrono::duration<double>(waited_).count());
        if (!queue_.empty())
            std::fprintf(stderr, "vboard: the log %s lost its last %zu events to a stop signal\n",
                         path_.c_str(), queue_.size());
    }

private:
    // The writer's thread: the queue's lines in order, until it is closing
    // and empty, a write fails, or a stop signal comes while it waits.
    void write_queued()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty())
                break;
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_all();
            lock.unlock();
            std::string why;
            const bool written = write_out(line, why);
            lock.lock();
            if (!written) {
                // A failed write ends the playing; what a stop signal left
                // is counted as lost.
                if (!why.empty())
                    error_ = why;
                else
                    queue_.push_front(std::move(line));
                break;
            }
        }
        writer_gone_ = true;
        room_.notify_all();
    }

    // The whole text, waiting for room as long as no stop signal comes;
    // false when a write fails (`why` says so) or a stop signal came.
    bool write_out(const std::string& text, std::string& why)
    {
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                if (stop_signal() != 0)
                    return false;
                pollfd out{fd_, POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            why = "--log: cannot write " + path_ + ": " +
                  (n < 0 ? std::strerror(errno) : "nothing written");
            return false;
        }
        return true;
    }

    std::string path_;
    Full full_;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable room_;
    std::deque<std::string> queue_;
    bool closing_ = false;
    bool writer_gone_ = false;
    bool said_full_ = false;
    std::size_t dropped_ = 0;
    std::size_t waits_ = 0;
    std::chrono::steady_clock::duration waited_{0};
    std::chrono::nanoseconds last_{0};
    std::string error_;
    std::thread writer_;
};

// Logs what the board does, when asked to. A file that cannot be opened or
// written is reported before the command starts.
std::shared_ptr<Log> log_to(VirtualBoard& board, Player& player, const std::string& path,
                            Wiring wiring, Log::Full full)
{
    if (path.empty())
        return nullptr;
    auto log = std::make_shared<Log>(path, wiring, full);
    const auto played = [log](const scenario::Event& event) {
        if (!log->write(event))
            throw std::runtime_error(log->error());
    };
    player.on_played = played;
    player.on_skipped = played;
    board.listen_to_intents([log, &player](const scenario::Event& change) {
        scenario::Event event = change;
        event.at = player.source_time();
        log->write(event);
    });
    return log;
}

// --log-full: what the log does when its sink falls behind.
Log::Full log_full_option(const Arguments& args)
{
    const std::string value = args.option("--log-full", "drop");
    if (value == "drop")
        return Log::Full::drop;
    if (value == "wait")
        return Log::Full::wait;
    throw Usage("--log-full takes drop or wait, not '" + value + "'");
}

// --wait-for's listeners: `line`, `edges`, `converter`, comma-separated.
Player::Listeners listeners_option(const Arguments& args)
{
    Player::Listeners listeners;
    if (!args.has("--wait-for"))
        return listeners;
    const std::string value = args.option("--wait-for", "");
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = value.find(',', from);
        const std::string word = value.substr(from, comma - from);
        bool* named = word == "line"        ? &listeners.line
                      : word == "edges"     ? &listeners.edges
                      : word == "converter" ? &listeners.converter
                                            : nullptr;
        if (named == nullptr || *named)
            throw Usage("--wait-for takes line, edges or converter, or several of them "
                        "comma-separated, not '" +
                        value + "'");
        *named = true;
        if (comma == std::string::npos)
            return listeners;
        from = comma + 1;
    }
}

// The exit status of a run refused because its log would overwrite one of
// its inputs.
constexpr int output_is_an_input = 3;

// The same file, whatever the path says (another path to it, a symbolic
// link, a hard link): the same device and inode.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {
    };
    struct stat sb {
    };
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A log must never overwrite a file the run reads: each input is named by
// what gave it (--adc trace:FILE, say). Says so and gives the status to end
// with, before anything is opened for writing.
std::optional<int> log_overwrites(const char* command, const Arguments& args,
                                  const std::vector<std::pair<std::string, std::string>>& inputs)
{
    if (!args.has("--log"))
        return std::nullopt;
    const std::string log = args.option("--log", "");
    for (const auto& [given, path] : inputs) {
        if (!same_file(log, path))
            continue;
        std::cerr << "vboard " << command << ": --log " << log << " is the file " << given
                  << " reads" << (log == path ? "" : " (" + path + ", the same file)")
                  << ", which the log would overwrite; nothing was written\n";
        return output_is_an_input;
    }
    return std::nullopt;
}

// The file an input reads: FILE of `trace:FILE` or `schedule:FILE`.
std::vector<std::pair<std::string, std::string>> files_read(const Arguments& args)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [option, prefix] :
         {std::pair<const char*, std::string>{"--adc", "trace:"},
          std::pair<const char*, std::string>{"--button", "schedule:"}}) {
        const std::string value = args.option(option, "");
        if (value.rfind(prefix, 0) == 0 && value.size() > prefix.size())
            files.emplace_back(std::string(option) + " " + value, value.substr(prefix.size()));
    }
    return files;
}

int play_and_run(std::vector<std::unique_ptr<scenario::Source>> sources, double speed,
                 const Arguments& args, Player::Listeners listeners,
                 Wiring fallback = Wiring::active_high)
{
    VirtualBoard board;
    prepare_board(board, args, fallback);
    Player player(board, std::move(sources), speed);
    player.wait_for(listeners);
    // The board says so as it stops playing, not only once the command
    // has ended: a command that runs on long after still shows when.
    player.on_error = [](const std::string& error) {
        std::fprintf(stderr, "vboard: the board stopped playing: %s\n", error.c_str());
    };
    std::shared_ptr<Log> log;
    try {
        log = log_to(board, player, args.option("--log", ""), wiring_option(args, fallback),
                     log_full_option(args));
    } catch (const StoppedOpening& stopped) {
        return 128 + stopped.signal;
    }
    const int status = run_on_board(player, args.command);
    player.stop();
    board.listen_to_intents(nullptr);
    if (log)
        log->finish();
    // The board stops playing at an error of its own (a log that filled
    // up, say); the command ran on, and its status alone would hide that.
    if (!player.error().empty())
        return status == 0 ? 1 : status;
    if (const std::string error = log ? log->error() : ""; !error.empty()) {
        std::cerr << "vboard: the board stopped playing: " << error << "\n";
        return status == 0 ? 1 : status;
    }
    return status;
}

} // namespace

int run(const Arguments& args)
{
    if (!args.plain.empty())
        throw Usage("unexpected argument " + args.plain[0] + " (the command goes after --)");
    const Player::Listeners listeners = listeners_option(args);
    if (const auto refused = log_overwrites("run", args, files_read(args)))
        return *refused;
    return play_and_run(inputs(args.option("--adc", "2048"), args.option("--button", "released")),
                        1.0, args, listeners);
}

int replay(const Arguments& args)
{
    if (args.plain.size() != 1)
        throw Usage("replay takes one trace file");
    const std::string factor = args.option("--speed", "1");
    char* end = nullptr;
    errno = 0;
    const double speed = std::strtod(factor.c_str(), &end);
    // A decimal number alone (2, 0.5, 1e6): no space, sign, hexadecimal or
    // word that strtod would take.
    static const std::regex decimal(R"(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?)");
    // Any finite factor above 0 plays: a huge one plays the trace at once,
    // a tiny one holds every event past its first instant for good.
    if (!std::regex_match(factor, decimal) || end == factor.c_str() || *end != '\0' ||
        !std::isfinite(speed) || !(speed > 0))
        throw Usage("--speed takes a finite factor above 0, such as 2 or 0.5, not '" + factor +
                    "'");
    const Player::Listeners listeners = listeners_option(args);
    // The converter and the line as two sources, so that the converter's
    // counts, paced on their own, never hold up an edge.
    if (const auto refused = log_overwrites("replay", args, {{"TRACE", args.plain[0]}}))
        return *refused;
    scenario::TraceSettings settings;
    std::vector<scenario::Event> events = scenario::read_trace_file(args.plain[0], &settings);
    // The wiring the trace was made with, unless --wiring says otherwise.
    const auto wiring =
        settings.wiring.empty() ? Wiring::active_high : wiring_named(settings.wiring);
    if (!wiring)
        throw scenario::BadTrace(args.plain[0] +
                                 ": the wiring is active-high or active-low, not '" +
                                 settings.wiring.substr(0, 40) + "'");
    std::vector<std::unique_ptr<scenario::Source>> sources;
    sources.push_back(scenario::trace_source(events, scenario::is_adc));
    sources.push_back(scenario::trace_source(
        std::move(events), [](const scenario::Event& e) { return !scenario::is_adc(e); }));
    return play_and_run(std::move(sources), speed, args, listeners, *wiring);
}

} // namespace vboard::cli
