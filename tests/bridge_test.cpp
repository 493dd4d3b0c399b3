// The bridge on the desk: a line the test drives in place of the GPIO
// character device, served through the board's file system to the real
// presswatch, which reads it through the link the set-up makes, bound over
// /sys/class/gpio as its unit binds it.
#include "board_test.hpp"
#include "bridge.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

const std::vector<std::string> presswatch =
    testing_support::command_for(PRESSWATCH_BIN, "MONITORS_PRESSWATCH");
const std::string pressed = "Button is pressed";

// The line as the test moves it: each edge queued as the kernel queues
// them, numbered as the kernel numbers them, and the pin's level after it.
class FakeLine : public bridge::LineSource
{
public:
    explicit FakeLine(bool level) : level_(level)
    {
        ready_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~FakeLine() override { close(ready_); }
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    void edge(bool rising)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        level_ = rising;
        events_.push_back({rising, ++seqno_});
        signal();
    }
    // Edges the kernel's queue dropped: numbers that never come.
    void drop(std::uint64_t edges)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seqno_ += edges;
    }
    // The chip goes away: the next read fails as the kernel's does.
    void remove()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = ENODEV;
        signal();
    }

    int event_fd() const override { return ready_; }
    int read_events(std::vector<bridge::LineEvent>& events) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(ready_, &count, sizeof count);
        events.insert(events.end(), events_.begin(), events_.end());
        events_.clear();
        return error_;
    }
    bool level(int* error) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *error = error_;
        return level_;
    }

private:
    void signal()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(ready_, &one, sizeof one);
    }

    int ready_ = -1;
    std::mutex mutex_;
    std::deque<bridge::LineEvent> events_;
    std::uint64_t seqno_ = 0;
    bool level_;
    int error_ = 0;
};

// The bridge served on a folder of the test's, its line from a FakeLine;
// presswatch started reading it through the set-up's link. The virtual
// board alone gives the sandbox its /sys/class/gpio to bind over; its own
// line stays unexported.
class Bridge : public BoardTest
{
protected:
    void TearDown() override
    {
        program.reset();
        stop_serving();
        bridged.reset();
        if (!folder.empty())
            std::filesystem::remove(folder);
        BoardTest::TearDown();
    }

    // Serves `line` with the settings, and starts presswatch on it once it
    // is served. Use it in ASSERT_NO_FATAL_FAILURE.
    void serve(bridge::Settings settings, bool pin = false)
    {
        folder = testing_support::temporary_folder("bridge");
        bridged.emplace(folder);
        serve_again(settings, pin);
        links.emplace("gpio30", bridged->line_folder());
        start(testing_support::with_binds(presswatch, {{links->path(), vboard::gpio_class_dir}}));
        ASSERT_TRUE(program->wait_holding(bridged->line_folder() + "/value", hang_limit))
            << "presswatch never opened the bridge's value: " << program->read_stderr();
        ASSERT_NO_FATAL_FAILURE(wait_until_read());
    }

    // Serves a new line, as the bridge does when the chip is back.
    void serve_again(bridge::Settings settings, bool pin)
    {
        line.emplace(pin);
        status = -1;
        stop = eventfd(0, EFD_CLOEXEC);
        serving = std::thread([this, settings] {
            status = bridged->serve(*line, settings, stop, [this](const std::string& text) {
                std::lock_guard<std::mutex> lock(said_mutex);
                said.push_back(text);
            });
        });
        ASSERT_TRUE(eventually([&] {
            return (bridged->exported() &&
                    bridged->value() == (pin != settings.active_low ? "1" : "0")) ||
                   status != -1;
        })) << "the bridge never exported its line";
        ASSERT_EQ(status, -1) << "the bridge stopped serving: " << std::strerror(status);
    }

    // The bridge has served `edges` edges since it was made, and presswatch
    // waits again having read the last.
    void wait_until_read(unsigned long edges = 0)
    {
        ASSERT_TRUE(eventually([&] {
            return bridged->edges_served() >= edges && bridged->readers_up_to_date();
        })) << "presswatch did not read the line's last edge: "
            << bridged->edges_served() << " of " << edges << " edges served";
    }

    std::vector<std::string> lines_once_read(unsigned long edges)
    {
        wait_until_read(edges);
        return lines_after_waits();
    }

    void stop_serving()
    {
        if (!serving.joinable())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop, &one, sizeof one);
        serving.join();
        close(stop);
    }

    std::vector<std::string> said_so_far()
    {
        std::lock_guard<std::mutex> lock(said_mutex);
        return said;
    }

    std::string folder;
    std::optional<bridge::Bridge> bridged;
    std::optional<FakeLine> line;
    std::optional<testing_support::LinkFolder> links;
    std::thread serving;
    int stop = -1;
    std::atomic<int> status{-1};
    std::mutex said_mutex;
    std::vector<std::string> said;
};

std::vector<std::string> presses(std::size_t n)
{
    return std::vector<std::string>(n, pressed);
}

// Presses fed to the line: how many, how long each is held, and the gap
// between a release and the next press (0: all at once, faster than any
// reader reads).
struct Burst {
    const char* name;
    std::size_t presses;
    std::chrono::milliseconds held;
    std::chrono::milliseconds apart;
};

std::ostream& operator<<(std::ostream& os, const Burst& burst)
{
    return os << burst.name;
}

class Presses : public Bridge, public ::testing::WithParamInterface<Burst>
{
};

// Each edge is one report, in order: a press is heard once, its release not
// at all, however fast the edges come, none merged with the next while
// presswatch is between two waits.
TEST_P(Presses, EachPressIsHeardOnceWhateverTheirPace)
{
    ASSERT_NO_FATAL_FAILURE(serve({}));
    const Burst burst = GetParam();
    auto at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < burst.presses; ++i) {
        line->edge(true);
        std::this_thread::sleep_until(at += burst.held);
        line->edge(false);
        std::this_thread::sleep_until(at += burst.apart);
    }
    EXPECT_EQ(lines_once_read(2 * burst.presses), presses(burst.presses));
}

INSTANTIATE_TEST_SUITE_P(Bursts, Presses,
                         ::testing::Values(Burst{"Three", 3, 5ms, 50ms},
                                           Burst{"HundredHeld5msApart5ms", 100, 5ms, 5ms},
                                           Burst{"HundredAtOnce", 100, 0ms, 0ms}),
                         [](const auto& test) { return std::string(test.param.name); });

// The settings as the set-up applies them on the sysfs path: a button that
// pulls the line low is heard when it goes low, and an edge setting of
// rising reports the press alone; the files say so.
struct Wired {
    const char* name;
    bool active_low;
    vboard::Edge edge;
    const char* edge_text;
};

std::ostream& operator<<(std::ostream& os, const Wired& wired)
{
    return os << wired.name;
}

class Wirings : public Bridge, public ::testing::WithParamInterface<Wired>
{
};

TEST_P(Wirings, ThePressIsTheEdgeTheSettingsName)
{
    const Wired wired = GetParam();
    ASSERT_NO_FATAL_FAILURE(serve({wired.edge, wired.active_low, 0, false}, wired.active_low));
    EXPECT_EQ(testing_support::read_attribute(bridged->line_folder() + "/active_low"),
              wired.active_low ? "1\n" : "0\n");
    EXPECT_EQ(testing_support::read_attribute(bridged->line_folder() + "/edge"),
              std::string(wired.edge_text) + "\n");
    EXPECT_EQ(testing_support::read_attribute(bridged->line_folder() + "/direction"), "in\n");
    for (int i = 0; i < 3; ++i) {
        line->edge(!wired.active_low);
        line->edge(wired.active_low);
    }
    EXPECT_EQ(lines_once_read(6), presses(3));
    EXPECT_EQ(bridged->value(), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Wirings,
    ::testing::Values(Wired{"ActiveHighBoth", false, vboard::Edge::both, "both"},
                      Wired{"ActiveLowRising", true, vboard::Edge::rising, "rising"}),
    [](const auto& test) { return std::string(test.param.name); });

// A contact that bounces five times within a few milliseconds at each press
// and release: with the bridge debouncing (the kernel could not), each
// press is one report.
TEST_F(Bridge, DebouncedBouncingButtonGivesOnePressEach)
{
    ASSERT_NO_FATAL_FAILURE(serve({vboard::Edge::both, false, 10, true}));
    const auto bounce = [&](bool to) {
        for (int i = 0; i < 5; ++i) {
            line->edge(to);
            line->edge(!to);
        }
        line->edge(to);
    };
    for (int i = 0; i < 5; ++i) {
        bounce(true);
        ASSERT_EQ(program->read_line(hang_limit), pressed) << "press " << i;
        bounce(false);
        ASSERT_TRUE(eventually([&] { return bridged->value() == "0"; })) << "release " << i;
    }
    // One edge served for each press and each release.
    EXPECT_EQ(lines_once_read(10), std::vector<std::string>{});
    EXPECT_EQ(bridged->edges_served(), 10u);
}

// Edges the kernel's queue dropped are said, and the level after them is
// still the line's.
TEST_F(Bridge, EdgesTheKernelDroppedAreSaid)
{
    ASSERT_NO_FATAL_FAILURE(serve({}));
    line->edge(true);
    line->drop(3);
    line->edge(false);
    line->edge(true);
    EXPECT_EQ(lines_once_read(3), presses(2));
    EXPECT_EQ(said_so_far(),
              std::vector<std::string>{
                  "the kernel's event queue overflowed: 3 edges of the line were lost"});
    EXPECT_EQ(bridged->value(), "1");
}

// The chip goes away: the line reads as unexported, and the bridge ends
// its serving with ENODEV; served again (the chip is back), the line is
// heard again by the same presswatch.
TEST_F(Bridge, ALineThatGoesAndComesBackIsHeardAgain)
{
    ASSERT_NO_FATAL_FAILURE(serve({}));
    line->edge(true);
    EXPECT_EQ(program->read_line(hang_limit), pressed);
    line->remove();
    serving.join();
    close(stop);
    EXPECT_EQ(status, ENODEV);
    int error = 0;
    testing_support::read_attribute(links->path() + "/gpio30/value", &error);
    EXPECT_EQ(error, ENOENT);

    ASSERT_NO_FATAL_FAILURE(serve_again({}, false));
    ASSERT_TRUE(program->wait_holding(bridged->line_folder() + "/value", hang_limit))
        << "presswatch never opened the line again: " << program->read_stderr();
    ASSERT_NO_FATAL_FAILURE(wait_until_read());
    line->edge(true);
    line->edge(false);
    EXPECT_EQ(lines_once_read(3), presses(1));
}

} // namespace
