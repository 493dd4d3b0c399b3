// The monitors measured side by side with what a user would otherwise write,
// on the virtual board, in one run: voltprobe's cost per pass with its pause
// removed against a minimal C loop, Python and shell; presswatch's edge-to-
// line latency and idle cost against a watcher that blocks in poll and a
// Python one; memory; system calls per pass. Each contender takes its turn
// in short rounds, so that the machine's noise falls on all alike.
//
// usage: side_by_side RESULTS_DIR [--quick]
// Writes RESULTS_DIR/bench.md, passes.csv, latency.csv and idle.csv.
#include "lockstep.hpp"
#include "proc_stat.hpp"
#include "program.hpp"
#include "sandbox.hpp"
#include "virtual_board.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The name is also the key of the result maps in main, and the entry called "C floor" in either
// list is the one the others are divided by. The first word of argv is the program to run.
struct Contender {
    std::string name;
    std::vector<std::string> argv;
};

// CPU time of the process and of the children it has reaped, in ns: its
// own from schedstat (ns), its children's from stat (clock ticks).
double cpu_ns(pid_t pid)
{
    // The first number in schedstat is the time spent on a CPU. If the file cannot be read, own
    // keeps its 0.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double own = 0;
    schedstat >> own;
    const auto stat = vboard::read_proc_stat(pid);
    // Fields 16 and 17 of the stat file are the user and system time of children already waited
    // for; a child still running is not in them. At 100 ticks per second one tick adds 10,000,000
    // ns, so this part is far coarser than the process's own time.
    const double ticks = stat ? static_cast<double>(stat->ticks(16) + stat->ticks(17)) : 0;
    return own + ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Pass {
    std::string name;
    double passes_per_s;
    double cpu_us_per_pass;
};

// One round: the sampler flat out for the span, its output drained.
Pass sampler_round(const Contender& c, std::chrono::milliseconds span, long& peak_kb)
{
    vboard::VirtualBoard board;
    board.set_adc("1234\n");
    vboard::Program program(vboard::with_environment(vboard::no_sleep_environment(), c.argv));
    // Waiting for one line before the counters are read keeps start-up, such as loading an
    // interpreter, out of the round.
    if (!program.read_line(5s))
        throw std::runtime_error(c.name + " printed nothing: " + program.read_stderr());
    const double cpu0 = cpu_ns(program.pid());
    const auto start = Clock::now();
    const std::size_t lines = program.read_lines_for(span).size();
    // Read before the clock, straight after the last line is taken, so that little work outside
    // the counted lines gets in. For example 200,000,000 ns of CPU over 50,000 lines is 4 us per
    // pass.
    const double cpu1 = cpu_ns(program.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Must come before the stop, since the figure is read from the living process. peak_kb belongs
    // to the caller and keeps the highest value over the rounds.
    peak_kb = std::max(peak_kb, program.status_field("VmHWM"));
    program.stop(SIGKILL);
    // Besides naming the silent program, this keeps the division by lines below from dividing by
    // zero.
    if (lines == 0)
        throw std::runtime_error(c.name + " printed nothing in a round");
    return {c.name, static_cast<double>(lines) / seconds,
            (cpu1 - cpu0) / 1000.0 / static_cast<double>(lines)};
}

// System calls per pass, from strace, over the passes after the first.
double syscalls_per_pass(const Contender& c, const std::string& trace)
{
    vboard::VirtualBoard board;
    board.set_adc("1234\n");
    // With -f the children are traced too, so a contender that starts helpers pays for their
    // calls. With -o the trace goes to a file and does not mix with the messages on standard
    // error.
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", trace};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    vboard::Program program(vboard::with_environment(vboard::no_sleep_environment(), argv));
    program.read_lines_for(1500ms);
    program.stop(SIGKILL);
    std::ifstream in(trace);
    long calls = 0;
    long passes = 0;
    bool started = false;
    for (std::string line; std::getline(in, line);) {
        // Counting starts at the first pass's print, so start-up is left out.
        const bool print = line.find("write(1, \"") != std::string::npos;
        if (!started && !print)
            continue;
        started = true;
        // When calls of several processes overlap, strace splits one call into an unfinished line
        // and a resumed one; counting just the first half counts the call once. Lines with +++
        // report an exit and those with --- a signal, neither of them a call.
        if (line.find("resumed>") != std::string::npos || line.find("+++") != std::string::npos ||
            line.find("---") != std::string::npos)
            continue;
        ++calls;
        passes += print;
    }
    unlink(trace.c_str());
    // The first print only opens the count, so it is taken off both numbers: 17 calls with 3
    // prints give 16 / 2 = 8. Calls of a last, incomplete pass are still included, which matters
    // little over many passes. A result of 0 means that fewer than two prints were seen, not that
    // a pass is free.
    return passes > 1 ? static_cast<double>(calls - 1) / static_cast<double>(passes - 1) : 0;
}

// Waits until the watcher holds the value attribute: only then do edges
// reach it.
void expect_watching(const vboard::Program& program, const std::string& name)
{
    // A program that has not opened the attribute yet would miss the first press, and its start-up
    // would look like a lost edge.
    if (!program.wait_holding(vboard::gpio_value_path, 5s))
        throw std::runtime_error(name + " never opened the value attribute");
}

// Edge-to-line latencies of one round, in µs.
std::vector<double> latency_round(const Contender& c, int edges, std::mt19937& random,
                                  long& peak_kb)
{
    vboard::VirtualBoard board;
    board.export_line("0");
    vboard::Program program(c.argv);
    expect_watching(program, c.name);
    std::this_thread::sleep_for(50ms);
    // Each round begins with a press that is not counted, for every
    // contender alike: the first line a program prints takes it through code
    // and buffers it has not touched yet (for presswatch, the output
    // stream's), a start-up cost rather than the edge's.
    board.set_level("1");
    if (!program.read_line(1s))
        throw std::runtime_error(c.name + " printed nothing for a press");
    board.set_level("0");
    std::vector<double> latencies;
    // Between 2 and 5 ms, drawn anew for each press, so that presses do not keep falling at the
    // same point of a watcher's own cycle, such as a 1 ms time-out.
    std::uniform_int_distribution<int> gap(2000, 5000);
    for (int i = 0; i < edges; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
        // The clock is read before the level changes, so the latency holds the board's work in
        // passing on the edge as well as the watcher's wake-up, read and print.
        const auto edge = Clock::now();
        board.set_level("1");
        const auto line = program.read_line(1s);
        const auto seen = Clock::now();
        // A press without a line within a second adds no value, so a round can return fewer
        // latencies than edges. The release below happens either way, so that the next press is
        // again a change from 0 to 1.
        if (line)
            latencies.push_back(std::chrono::duration<double, std::micro>(seen - edge).count());
        board.set_level("0");
    }
    peak_kb = std::max(peak_kb, program.status_field("VmHWM"));
    program.stop(SIGKILL);
    return latencies;
}

// Rates over one quiet span, with the line exported and its level left alone.
struct Idle {
    double wakeups_per_s;
    double cpu_percent;
    // The board's own: its GPIO file system answers each of the watcher's
    // waits, on this process's threads, while the main thread sleeps.
    double board_cpu_percent;
};

// RUSAGE_SELF sums over all threads of this process, which is what brings in the board's file
// system threads; the watcher is a child and is not part of it.
double own_cpu_ns()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e9 +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e3);
}

Idle idle(const Contender& c, std::chrono::milliseconds span)
{
    vboard::VirtualBoard board;
    board.export_line("0");
    vboard::Program program(c.argv);
    expect_watching(program, c.name);
    std::this_thread::sleep_for(200ms);
    // Both kinds of switch are summed, so a watcher that is pushed off its core counts as well as
    // one that blocks. Each call reads the status afresh.
    const auto switches_now = [&] {
        return program.status_field("voluntary_ctxt_switches") +
               program.status_field("nonvoluntary_ctxt_switches");
    };
    const long switches = switches_now();
    const double cpu = cpu_ns(program.pid());
    const double board_cpu = own_cpu_ns();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The counters are read again here, after the sleep, and the earlier values taken off. 30 ms
    // of CPU over 3 s comes out as 30,000,000 / 1e9 / 3 * 100 = 1 percent.
    const Idle result{static_cast<double>(switches_now() - switches) / seconds,
                      (cpu_ns(program.pid()) - cpu) / 1e9 / seconds * 100,
                      (own_cpu_ns() - board_cpu) / 1e9 / seconds * 100};
    program.stop(SIGKILL);
    return result;
}

// Takes the values by copy, because it sorts them and callers go on using theirs in round order.
// The rank is cut down to a whole index with no interpolation: 15 values at p 50 give element 7,
// 2000 values at p 99 give element 1979, and 2 values at p 50 give the lower one. p must lie
// between 0 and 100; an empty sample gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
    return values[at];
}

double median(const std::vector<double>& values)
{
    return percentile(values, 50);
}

// Resident memory of voltprobe after a number of passes and after many more,
// and its descriptors, with the pause removed.
std::string voltprobe_growth(const Contender& c, long passes)
{
    vboard::VirtualBoard board;
    board.set_adc("1234\n");
    vboard::Program program(vboard::with_environment(vboard::no_sleep_environment(), c.argv));
    long seen = 0;
    long first_rss = -1;
    int first_fds = -1;
    while (seen < passes) {
        if (!program.read_line(5s))
            throw std::runtime_error("voltprobe stopped printing");
        ++seen;
        // The first reading waits for 1,000 passes, so that buffers filled early do not pass for
        // growth. With fewer passes than that, both first values would stay at -1 in the text.
        if (seen == 1000) {
            first_rss = program.status_field("VmRSS");
            first_fds = program.descriptors();
        }
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "VmRSS %ld kB after 1,000 passes, %ld kB after %ld; descriptors %d and %d",
                  first_rss, program.status_field("VmRSS"), passes, first_fds,
                  program.descriptors());
    program.stop(SIGKILL);
    return text;
}

std::string presswatch_growth(const Contender& c, int edges)
{
    vboard::VirtualBoard board;
    board.export_line("0");
    vboard::Program program(c.argv);
    expect_watching(program, c.name);
    const long first_rss = program.status_field("VmRSS");
    int lines = 0;
    for (int i = 0; i < edges; ++i) {
        board.set_level("1");
        // Adds 1 for a line and 0 for a time-out. A missed press does not end the soak; it shows
        // as fewer lines than presses in the result.
        lines += program.read_line(1s).has_value();
        board.set_level("0");
        std::this_thread::sleep_for(200us);
    }
    char text[256];
    std::snprintf(text, sizeof text, "VmRSS %ld kB before, %ld kB after %d presses (%d lines)",
                  first_rss, program.status_field("VmRSS"), edges, lines);
    program.stop(SIGKILL);
    return text;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::cerr << "usage: side_by_side RESULTS_DIR [--quick]\n";
        return argc < 2 ? 2 : 0;
    }
    const std::string results = argv[1];
    const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
    // Comes before the first board, since the sandbox needs a process with a single thread and a
    // board's file system runs on threads of this one.
    const std::string why = vboard::enter_sandbox();
    if (!why.empty()) {
        std::cerr << "side_by_side: no virtual board here: " << why << "\n";
        return 1;
    }
    try {
        // Order and names both matter: the first entry of each list is the one given to the soak
        // below, and "C floor" is looked up by name for the ratios.
        const std::vector<Contender> samplers = {
            {"voltprobe", {VOLTPROBE_BIN}},
            {"C floor", {VOLT_FLOOR_BIN}},
            {"Python", {"/usr/bin/python3", FLOORS_DIR "/volt.py"}},
            {"shell", {"sh", FLOORS_DIR "/volt.sh"}},
        };
        // Python runs with -u so that its lines are not held back in a buffer, which would be
        // measured as latency.
        const std::vector<Contender> watchers = {
            {"presswatch", {PRESSWATCH_BIN}},
            {"C floor", {PRESS_FLOOR_BIN}},
            {"C with 1 ms time-out", {PRESS_FLOOR_BIN, "1"}},
            {"Python", {"/usr/bin/python3", "-u", FLOORS_DIR "/press.py"}},
        };
        const int rounds = quick ? 2 : 15;
        const auto span = quick ? 300ms : 1000ms;
        const int edge_rounds = quick ? 4 : 40;
        const int edges_per_round = 50;

        std::map<std::string, std::vector<Pass>> passes;
        std::map<std::string, long> sampler_peak;
        // Opened before the first measurement, so that a directory that cannot be written to ends
        // the run at once and not after minutes of rounds.
        std::ofstream passes_csv(results + "/passes.csv");
        if (!passes_csv)
            throw std::runtime_error("cannot write into " + results);
        passes_csv << "program,round,passes_per_s,cpu_us_per_pass\n";
        // Rounds outside and programs inside: one turn for each program per round. Element k of
        // every program's list therefore comes from the same stretch of time, which the ratios in
        // the table rely on.
        for (int round = 0; round < rounds; ++round)
            for (const Contender& c : samplers) {
                // The map makes the peak 0 on a program's first round, and later rounds can only
                // raise it.
                const Pass pass = sampler_round(c, span, sampler_peak[c.name]);
                passes[c.name].push_back(pass);
                passes_csv << c.name << "," << round << "," << pass.passes_per_s << ","
                           << pass.cpu_us_per_pass << "\n";
                std::cerr << "sampler round " << round + 1 << "/" << rounds << ": " << c.name << " "
                          << fixed(pass.cpu_us_per_pass, 2) << " us a pass\n";
            }
        std::map<std::string, double> syscalls;
        // A separate run, because tracing slows a program down and would spoil the timings above.
        // The contenders share one trace path, which works as each call removes its file before
        // the next begins.
        for (const Contender& c : samplers)
            syscalls[c.name] = syscalls_per_pass(c, results + "/strace.tmp");

        // The fixed seed gives the same sequence of gaps in every run. The contenders draw from it
        // in turn, so within a run they get different gaps.
        std::mt19937 random(12345);
        std::map<std::string, std::vector<double>> latency;
        std::map<std::string, long> watcher_peak;
        for (int round = 0; round < edge_rounds; ++round)
            for (const Contender& c : watchers) {
                auto got = latency_round(c, edges_per_round, random, watcher_peak[c.name]);
                // The rounds are pooled, so the percentiles run over single presses: up to 40 * 50
                // = 2000 for each watcher, or 4 * 50 = 200 with --quick.
                latency[c.name].insert(latency[c.name].end(), got.begin(), got.end());
            }
        std::ofstream latency_csv(results + "/latency.csv");
        latency_csv << "program,latency_us\n";
        for (const Contender& c : watchers)
            for (double l : latency[c.name])
                latency_csv << c.name << "," << l << "\n";

        std::map<std::string, Idle> idles;
        std::ofstream idle_csv(results + "/idle.csv");
        idle_csv << "program,wakeups_per_s,cpu_percent,board_cpu_percent\n";
        for (const Contender& c : watchers) {
            idles[c.name] = idle(c, quick ? 1s : 3s);
            idle_csv << c.name << "," << idles[c.name].wakeups_per_s << ","
                     << idles[c.name].cpu_percent << "," << idles[c.name].board_cpu_percent << "\n";
        }

        const std::string volt_growth = voltprobe_growth(samplers[0], quick ? 20000 : 200000);
        const std::string press_growth = presswatch_growth(watchers[0], quick ? 1000 : 10000);

        // The table: medians over the rounds, and ratios to the floor.
        const auto median_of = [&](const std::string& name, double Pass::*field) {
            std::vector<double> values;
            for (const Pass& p : passes[name])
                values.push_back(p.*field);
            return median(values);
        };
        std::ostringstream md;
        md << "# Side by side\n\n";
        md << "## Sampler: one pass with the pause removed (" << rounds << " rounds of "
           << span.count() << " ms each, medians)\n\n";
        md << "| program | passes/s | CPU per pass | × C floor (range over rounds) | system "
              "calls per pass | peak RSS |\n";
        md << "|---|---|---|---|---|---|\n";
        for (const Contender& c : samplers) {
            // Each round's ratio to the floor's round beside it, so that a
            // noisy stretch of the machine weighs on both.
            std::vector<double> ratios;
            // A pass of 6 us beside a floor of 4 us gives 1.5. The median of these ratios need not
            // equal the ratio of the two medians printed next to it. The floor's own row comes out
            // as 1.
            for (std::size_t round = 0; round < passes[c.name].size(); ++round)
                ratios.push_back(passes[c.name][round].cpu_us_per_pass /
                                 passes["C floor"][round].cpu_us_per_pass);
            md << "| " << c.name << " | " << fixed(median_of(c.name, &Pass::passes_per_s), 0)
               << " | " << fixed(median_of(c.name, &Pass::cpu_us_per_pass), 2) << " µs | "
               << fixed(median(ratios), 2) << " (" << fixed(percentile(ratios, 0), 2) << " to "
               << fixed(percentile(ratios, 100), 2) << ") | " << fixed(syscalls[c.name], 1) << " | "
               << sampler_peak[c.name] << " kB |\n";
        }
        // This is the number of lines the floor gave in time, which can be below the number of
        // presses made.
        md << "\n## Button: edge to line (" << latency["C floor"].size()
           << " edges each, in rounds of " << edges_per_round << ")\n\n";
        md << "| program | median | p99 | max | median × floor | p99 × floor | idle wake-ups/s "
              "| idle CPU | board CPU while it idles | peak RSS |\n";
        md << "|---|---|---|---|---|---|---|---|---|---|\n";
        const double floor_median = median(latency["C floor"]);
        const double floor_p99 = percentile(latency["C floor"], 99);
        for (const Contender& c : watchers) {
            const auto& l = latency[c.name];
            // Percentile 100 picks the last element of the sorted copy, so it is the maximum.
            md << "| " << c.name << " | " << fixed(median(l), 1) << " µs | "
               << fixed(percentile(l, 99), 1) << " µs | " << fixed(percentile(l, 100), 1)
               << " µs | " << fixed(median(l) / floor_median, 2) << " | "
               << fixed(percentile(l, 99) / floor_p99, 2) << " | "
               << fixed(idles[c.name].wakeups_per_s, 0) << " | "
               << fixed(idles[c.name].cpu_percent, 2) << " % | "
               << fixed(idles[c.name].board_cpu_percent, 2) << " % | " << watcher_peak[c.name]
               << " kB |\n";
        }
        md << "\n## Memory over a soak\n\n- voltprobe: " << volt_growth
           << "\n- presswatch: " << press_growth << "\n";
        // Written once everything has been measured: a run that ends in an exception may leave its
        // CSV files but does not reach this line.
        std::ofstream(results + "/bench.md") << md.str();
        std::cout << md.str();
    } catch (const std::exception& e) {
        std::cerr << "side_by_side: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
