// Running cost of the two monitors on the virtual board: presswatch's idle
// wake-ups and CPU use and its edge-to-line latency, voltprobe's cost per
// pass and its memory over many passes.
//
// usage: monitor_costs VOLTPROBE PRESSWATCH [SECONDS]
#include "program.hpp"
#include "sandbox.hpp"
#include "virtual_board.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Callers wait here before they measure: until the program has the attribute open, a change of
// level may pass it by. Two seconds without that ends the whole run through the exception.
void holding(const vboard::Program& program)
{
    if (!program.wait_holding(vboard::gpio_value_path, 2s))
        throw std::runtime_error("presswatch never opened the value attribute");
}

// Idle: the line exported and quiet, or not exported at all, so that every
// pass retries the open.
void presswatch_idle(const std::string& presswatch, std::chrono::seconds span, bool exported)
{
    vboard::VirtualBoard board;
    if (exported)
        board.export_gpio("0");
    vboard::Program program({presswatch});
    // Without an exported line there is nothing to hold open, so waiting would only time out and
    // throw.
    if (exported)
        holding(program);
    std::this_thread::sleep_for(200ms);

    // The kernel's counters run from the program's start, so both are read here and subtracted
    // later; start-up and the 200 ms of settling stay out of the figures.
    const long switches = program.status_field("voluntary_ctxt_switches");
    const auto cpu = program.cpu_time();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    // The sleep can overrun, so the rates divide by the time that really passed and not by span.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double wakeups =
        static_cast<double>(program.status_field("voluntary_ctxt_switches") - switches) / seconds;
    // CPU time over elapsed time: 50 ms of CPU in 5 s is 1% of one core.
    const double busy =
        std::chrono::duration<double>(program.cpu_time() - cpu).count() / seconds * 100.0;
    std::printf("presswatch %-8s %.0f wake-ups/s, %.2f%% of one core over %.1f s\n",
                exported ? "idle:" : "no line:", wakeups, busy, seconds);
}

// Sets the level to 1 again and again with no release between, so the figures rest on each
// set_gpio call giving an edge of its own.
void presswatch_latency(const std::string& presswatch)
{
    vboard::VirtualBoard board;
    board.export_gpio("0");
    vboard::Program program({presswatch});
    holding(program);

    std::vector<double> micros;
    for (int edge = 0; edge < 200; ++edge) {
        const auto start = Clock::now();
        board.set_gpio("1");
        // An edge without a line within a second is left out of the sample, so the count printed
        // at the end can be below 200.
        if (!program.read_line(1s))
            continue;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::this_thread::sleep_for(3ms);
    }
    if (micros.empty())
        throw std::runtime_error("presswatch printed no line for any of 200 edges");
    // The indexes below need sorted values. With 200 samples the median is element 100 and the
    // 95th percentile element 190; both stay below the size for any sample that is not empty.
    std::sort(micros.begin(), micros.end());
    std::printf("presswatch latency: edge to line, median %.0f us, 95th %.0f us, max %.0f us "
                "(%zu edges)\n",
                micros[micros.size() / 2], micros[micros.size() * 95 / 100], micros.back(),
                micros.size());
}

void voltprobe_passes(const std::string& voltprobe, int passes)
{
    vboard::VirtualBoard board;
    // The count is in place before voltprobe starts, so its first pass has something to read.
    board.set_adc("1234\n");
    vboard::Program program({voltprobe});
    // The first passes settle the heap and the stream buffers; measure after.
    for (int pass = 0; pass < 3; ++pass)
        program.read_line(2s);
    const long rss = program.status_field("VmRSS");
    const int fds = program.descriptors();
    const auto cpu = program.cpu_time();
    const auto start = Clock::now();
    for (int pass = 0; pass < passes; ++pass)
        program.read_line(2s);
    // The clock covers the program's own pause as well as its work. Both averages divide by
    // passes, which must be above zero.
    const double per_pass_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / passes;
    // CPU time moves in ticks of 10 ms, so one tick over 10 passes already shows as 1000 us per
    // pass; more passes give a finer figure.
    const double cpu_us =
        std::chrono::duration<double, std::micro>(program.cpu_time() - cpu).count() / passes;
    std::printf("voltprobe:          %.1f ms between lines, %.0f us CPU per pass (10 ms ticks), "
                "RSS %ld -> %ld kB and %d -> %d descriptors over %d more passes\n",
                per_pass_ms, cpu_us, rss, program.status_field("VmRSS"), fds, program.descriptors(),
                passes);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: monitor_costs VOLTPROBE PRESSWATCH [SECONDS]\n";
        return 2;
    }
    const std::chrono::seconds span(argc > 3 ? std::stoi(argv[3]) : 5);
    const std::string why = vboard::enter_sandbox();
    if (!why.empty()) {
        std::cerr << "monitor_costs: no virtual board: " << why << "\n";
        return 1;
    }
    try {
        presswatch_idle(argv[2], span, true);
        presswatch_idle(argv[2], span, false);
        presswatch_latency(argv[2]);
        // Two passes for each second of the span: the default of 5 s asks for 10.
        voltprobe_passes(argv[1], static_cast<int>(span.count() * 2));
    } catch (const std::exception& e) {
        std::cerr << "monitor_costs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
