// monitors-board on the virtual board: the line's set-up, run once and
// again, each way the kernel can refuse it, and the board check.
#include "board_test.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

const std::string tool = SETUP_TOOL;
const std::string line_dir = vboard::gpio_dir;

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

struct Ran {
    int status;
    std::string out;
    std::string err;
};

class Setup : public BoardTest
{
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        if (IsSkipped())
            return;
        board->set_adc("1234\n");
    }

    // The board's sysfs GPIO interface, with one chip based at `base`.
    void emulate(int base = 0)
    {
        vboard::GpioChip chip;
        chip.base = base;
        board->emulate_gpio_interface({chip});
    }

    // The interface of a kernel whose GPIO driver has not probed yet.
    void emulate_without_chips() { board->emulate_gpio_interface({}); }

    // The tool with the words of `command`, and the settings file's text.
    Ran run(const std::string& command, const std::string& settings = "")
    {
        std::vector<std::string> argv = {"sh", tool};
        std::istringstream words(command);
        for (std::string word; words >> word;)
            argv.push_back(word);
        if (!settings.empty()) {
            // Each test is PID 1 or so of a namespace of its own: only a
            // name the kernel picks is unique across tests run side by side.
            if (settings_file.empty()) {
                char name[] = "/tmp/monitors-board-test-XXXXXX";
                const int fd = mkstemp(name);
                if (fd < 0)
                    throw std::runtime_error("mkstemp failed");
                close(fd);
                settings_file = name;
            }
            const std::string& file = settings_file;
            std::ofstream(file) << settings;
            argv.insert(argv.begin(), {"env", "MONITORS_BOARD_SETTINGS=" + file});
        }
        start(argv);
        const auto status = program->wait(10s);
        Ran ran{status ? *status : program->stop(SIGKILL), "", program->read_stderr()};
        while (auto line = program->read_line(0ms))
            ran.out += *line + "\n";
        return ran;
    }

    void TearDown() override
    {
        if (!settings_file.empty())
            std::filesystem::remove(settings_file);
        BoardTest::TearDown();
    }

    static int exit_code(const Ran& ran)
    {
        return WIFEXITED(ran.status) ? WEXITSTATUS(ran.status) : -1;
    }

    std::string settings_file;
};

TEST_F(Setup, ExportsTheLineMakesItAnInputWithEdgesAndChangesNothingTheSecondTime)
{
    emulate();
    const Ran first = run("setup");
    EXPECT_EQ(exit_code(first), 0) << first.err;
    EXPECT_EQ(first.out, "line 30: exported, input, edge both\n");
    EXPECT_EQ(read_text(line_dir + "/direction"), "in");
    EXPECT_EQ(read_text(line_dir + "/edge"), "both");
    EXPECT_EQ(read_text(vboard::gpio_value_path), "0");

    const Ran again = run("setup");
    EXPECT_EQ(exit_code(again), 0) << again.err;
    EXPECT_EQ(again.out, "line 30: already exported, input, edge both; nothing changed\n");
    EXPECT_EQ(again.err, "");
}

TEST_F(Setup, TakesTheEdgeFromItsSettingsAndRefusesAWrongOne)
{
    emulate();
    const Ran rising = run("setup", "EDGE=rising\n");
    EXPECT_EQ(exit_code(rising), 0) << rising.err;
    EXPECT_EQ(read_text(line_dir + "/edge"), "rising");

    // A setting that presswatch cannot work with, a wrong word, a file the
    // shell cannot parse: each is named, with status 6 (not configured).
    for (const auto& [settings, says] : std::vector<std::pair<std::string, std::string>>{
             {"EDGE=none\n", "presswatch would never wake"},
             {"EDGE=sideways\n", "EDGE=sideways"},
             {"TIMEOUT=soon\n", "TIMEOUT=soon"},
             {"EDGE=(both\n", "cannot read"}}) {
        const Ran wrong = run("setup", settings);
        EXPECT_EQ(exit_code(wrong), 6) << settings;
        EXPECT_NE(wrong.err.find(says), std::string::npos) << settings << ": " << wrong.err;
    }
    EXPECT_EQ(read_text(line_dir + "/edge"), "rising") << "a refused setting changed the line";
}

TEST_F(Setup, WaitsForAGpioChipWhoseDriverProbesLate)
{
    emulate_without_chips();
    std::thread late([this] {
        std::this_thread::sleep_for(500ms);
        board->add_gpio_chip(vboard::GpioChip{});
    });
    const Ran ran = run("setup", "TIMEOUT=5\n");
    late.join();
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(read_text(line_dir + "/edge"), "both");
}

TEST_F(Setup, SaysWhenNoGpioChipCameWithinItsTimeOut)
{
    emulate_without_chips();
    const Ran ran = run("setup", "TIMEOUT=1\n");
    EXPECT_EQ(exit_code(ran), 14);
    EXPECT_NE(ran.err.find("no GPIO chip yet"), std::string::npos) << ran.err;
}

TEST_F(Setup, NamesWhatIsWrongWithItsArguments)
{
    const Ran ran = run("setup extra");
    EXPECT_EQ(exit_code(ran), 2);
    EXPECT_NE(ran.err.find("setup takes no arguments (got: extra"), std::string::npos) << ran.err;
}

TEST_F(Setup, FinishesALineExportedByHandThatHasNoEdge)
{
    emulate();
    std::ofstream("/sys/class/gpio/export") << "30\n";
    for (int i = 0; i < 200 && !std::filesystem::exists(line_dir + "/edge"); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(read_text(line_dir + "/edge"), "none");
    const Ran ran = run("setup");
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(read_text(line_dir + "/edge"), "both");
}

struct Refusal {
    const char* name;
    const char* file; // whose writes fail, or "" for none
    int error;
    int base; // of the board's one chip
    int status;
    const char* says;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r)
{
    return os << r.name;
}

class SetupRefused : public Setup, public ::testing::WithParamInterface<Refusal>
{
};

// Each refusal has its exit status and message, and the line is left as it
// was found: not exported.
TEST_P(SetupRefused, SaysWhyAndLeavesTheLineAsItWas)
{
    const Refusal& r = GetParam();
    emulate(r.base);
    if (*r.file != '\0')
        board->fail_gpio_writes(r.file, r.error);
    const Ran ran = run("setup", "TIMEOUT=1\n");
    EXPECT_EQ(exit_code(ran), r.status);
    EXPECT_NE(ran.err.find(r.says), std::string::npos) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(line_dir)) << "the line was left exported";
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, SetupRefused,
    ::testing::Values(Refusal{"NoSuchLine", "", 0, 512, 11, "its line 30 is global number 542"},
                      Refusal{"Busy", "export", EBUSY, 0, 12, "line 30 is busy"},
                      Refusal{"NoPermission", "export", EACCES, 0, 4, "no permission"},
                      Refusal{"EdgeFails", "edge", EIO, 0, 1,
                              "cannot set the edge of line 30 to both"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Setup, SaysWhenTheKernelHasNoSysfsGpioInterface)
{
    board->remove_gpio_interface();
    const Ran ran = run("setup");
    EXPECT_EQ(exit_code(ran), 10);
    EXPECT_NE(ran.err.find("no sysfs GPIO interface (CONFIG_GPIO_SYSFS)"), std::string::npos)
        << ran.err;
}

TEST_F(Setup, CheckPassesOnlyOnABoardWhereBothMonitorsCanWork)
{
    emulate();
    const Ran before = run("check");
    EXPECT_EQ(exit_code(before), 1);
    EXPECT_NE(before.out.find("FAIL  line 30 is not exported"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("holds 1234"), std::string::npos) << before.out;

    ASSERT_EQ(exit_code(run("setup")), 0);
    const Ran after = run("check");
    EXPECT_EQ(exit_code(after), 0) << after.out;
    EXPECT_EQ(after.out.find("FAIL"), std::string::npos) << after.out;

    std::ofstream(line_dir + "/edge") << "none\n";
    const Ran no_edge = run("check");
    EXPECT_EQ(exit_code(no_edge), 1);
    EXPECT_NE(no_edge.out.find("edge setting none"), std::string::npos) << no_edge.out;
}

TEST_F(Setup, CheckRefusesAConverterReadingThatIsNoCount)
{
    emulate();
    board->set_adc("garbage\n");
    const Ran ran = run("check");
    EXPECT_EQ(exit_code(ran), 1);
    EXPECT_NE(ran.out.find("holds 'garbage', not a count"), std::string::npos) << ran.out;
}

TEST_F(Setup, CheckNamesWhatIsMissing)
{
    emulate(512);
    board->remove_adc();
    rmdir("/sys/bus/iio/devices/iio:device0");
    const Ran ran = run("check");
    EXPECT_EQ(exit_code(ran), 1);
    for (const char* says :
         {"the converter's IIO driver is not loaded", "gpiochip512 512 32 vboard-gpio",
          "its line 30 is global number 542", "cannot reach those lines"})
        EXPECT_NE(ran.out.find(says), std::string::npos) << says << " not in\n" << ran.out;
}

} // namespace
