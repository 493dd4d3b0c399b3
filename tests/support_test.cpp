// The suites' own helpers: they honour TMPDIR and fail loudly when they
// cannot do their job, rather than hand a test an empty answer to pass on.
#include "board_test.hpp"
#include "testing_support.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <time.h>
#include <unistd.h>

namespace
{

// Saves TMPDIR before each test and restores it afterwards. The environment belongs to the whole
// process, and these tests point TMPDIR at folders that are removed or do not exist, so a later
// test would otherwise fail to make its temporary files.
class Helpers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* tmpdir = std::getenv("TMPDIR");
        saved_ = tmpdir != nullptr ? tmpdir : "";
        // Kept apart from the text: an unset TMPDIR and an empty one both save "", but the first
        // must be unset again and the second set to "".
        had_ = tmpdir != nullptr;
    }
    void TearDown() override
    {
        if (had_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(Helpers, TemporaryFilesGoWhereTmpdirSays)
{
    const std::string dir = testing_support::temporary_folder("support-test");
    setenv("TMPDIR", dir.c_str(), 1);
    {
        // The inner scope destroys the trace, and with it its file, while the folder still exists.
        // A search with rfind from position 0 can match only at the start, so it tests for a
        // prefix.
        testing_support::TraceFile trace;
        EXPECT_EQ(trace.path().rfind(dir + "/monitor-trace-", 0), 0u) << trace.path();
        EXPECT_TRUE(std::filesystem::exists(trace.path()));
        EXPECT_EQ(trace.calls().size(), 0u);
    }
    const std::string folder = testing_support::temporary_folder("inner");
    EXPECT_EQ(folder.rfind(dir + "/inner-", 0), 0u) << folder;
    std::filesystem::remove_all(dir);
}

TEST_F(Helpers, SayWhyTheyCannotDoTheirJob)
{
    setenv("TMPDIR", "/nonexistent/dir", 1);
    // Runs the job and gives the message of the std::runtime_error it throws, or "" when it throws
    // nothing. An exception of another type passes through and fails the test.
    const auto says = [](auto job) -> std::string {
        try {
            job();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    const std::string said = says([] { testing_support::TraceFile trace; });
    // The message is checked in two pieces because the random suffix of the file's name stands
    // between them.
    EXPECT_EQ(said.rfind("cannot make a temporary file /nonexistent/dir/monitor-trace-", 0), 0u)
        << said;
    EXPECT_NE(said.find(": No such file or directory"), std::string::npos) << said;
    EXPECT_NE(says([] { testing_support::temporary_folder("x"); }), "");
    EXPECT_EQ(says([] { testing_support::read_strace_log("/nonexistent/strace.log"); }),
              "cannot read the strace log /nonexistent/strace.log: No such file or directory");
}

} // namespace

namespace
{

// The oracle of voltprobe's lines against the documented rows, and against
// awk's printf("%.2g") of count * 1.8 / 4096 for every count of the
// converter and beyond: two ways to the same double, and its exact value.
TEST(VoltsLine, GivesTheDocumentedLines)
{
    for (const auto& [count, line] : testing_support::documented_lines())
        EXPECT_EQ(testing_support::volts_line(count), line) << count;
}

TEST(VoltsLine, AgreesWithAwksPrintf)
{
    std::FILE* awk = popen("awk 'BEGIN { for (c = 0; c <= 300000; c++) printf \"%.2g V\\n\", "
                           "c * 1.8 / 4096 }'",
                           "r");
    ASSERT_NE(awk, nullptr);
    char line[64];
    unsigned long long count = 0;
    for (; std::fgets(line, sizeof line, awk) != nullptr; ++count) {
        std::string expected = line;
        // fgets keeps the newline, which volts_line does not give.
        expected.pop_back();
        ASSERT_EQ(testing_support::volts_line(count), expected) << count;
    }
    EXPECT_EQ(pclose(awk), 0);
    // Counts 0 to 300000 make 300001 lines. Without this check, an awk that printed nothing or
    // stopped early could pass with few counts compared.
    EXPECT_EQ(count, 300001u);
}

} // namespace

namespace
{

// The runner the suites start programs with.
using Runner = BoardTest;

TEST_F(Runner, StopKillsAProgramThatIgnoresTheSignalAndSaysSo)
{
    start({"sh", "-c", "trap '' INT; echo ready; exec sleep 30"});
    ASSERT_EQ(program->read_line(hang_limit), "ready");
    try {
        program->stop(SIGINT, 200ms);
        ADD_FAILURE() << "stop did not report the program that ignored SIGINT";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("killed it"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(program->running());
}

// The processor time the kernel has charged the program, in its own code
// and in the kernel's on its behalf alike, as the process's CPU clock holds
// it: one program that spends its time in its own code, one (cat copying
// /dev/zero) that spends nearly all of it in its reads.
TEST_F(Runner, CpuTimeCountsTheTimeInTheKernelAsMuchAsTheProgramsOwn)
{
    struct Burner {
        const char* name;
        std::vector<std::string> argv;
    };
    for (const Burner& burner :
         {Burner{"its own code", {"sh", "-c", "while :; do :; done"}},
          Burner{"the kernel", {"sh", "-c", "exec cat /dev/zero >/dev/null"}}}) {
        SCOPED_TRACE(burner.name);
        start(burner.argv);
        clockid_t clock = 0;
        ASSERT_EQ(clock_getcpuclockid(program->pid(), &clock), 0);
        const auto used = [clock] {
            timespec t{};
            clock_gettime(clock, &t);
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
        };
        ASSERT_TRUE(eventually([&] { return used() >= 300ms; })) << used().count() << " ms";
        const auto before = used();
        const auto counted = program->cpu_time();
        const auto after = used();
        // /proc counts whole clock ticks, of user and system time apart.
        const auto tick = std::chrono::milliseconds(1000 / sysconf(_SC_CLK_TCK));
        EXPECT_GE(counted.count(), (before - 2 * tick).count()) << "ms counted, of the clock's";
        EXPECT_LE(counted.count(), after.count()) << "ms counted, of the clock's";
        program->stop(SIGKILL);
    }
}

TEST_F(Runner, ACommandThatCannotRunSaysWhyOnItsStandardError)
{
    start({"/nonexistent/voltprobe"});
    EXPECT_EQ(program->read_line(hang_limit), std::nullopt) << "the end of its output";
    EXPECT_EQ(program->stop(SIGKILL), 127 << 8);
    EXPECT_EQ(program->read_stderr(),
              "vboard: cannot run /nonexistent/voltprobe: No such file or directory\n");
}

} // namespace
