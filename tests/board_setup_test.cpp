// monitors-board on the virtual board: the line's set-up with each wiring
// and each setting, run once and again; each way the kernel can refuse it,
// with its exit status and message, and the line left as it was found; and
// each row of the board check, shown failing on a line wrong in that way.
#include "board_test.hpp"
#include "proc_stat.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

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

using testing_support::write_attribute;

struct Ran {
    int status;
    std::string out;
    std::string err;
};

int exit_code(const Ran& ran)
{
    return WIFEXITED(ran.status) ? WEXITSTATUS(ran.status) : -1;
}

// The lines of check's output that start with FAIL, and their advice.
std::vector<std::string> failures(const std::string& out)
{
    std::vector<std::string> found;
    std::istringstream lines(out);
    bool in_failure = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("FAIL  ", 0) == 0) {
            found.push_back(line);
            in_failure = true;
        } else if (in_failure && line.rfind("      ", 0) == 0) {
            found.back() += "\n" + line;
        } else {
            in_failure = false;
        }
    }
    return found;
}

// What a set-up may change on the line, as its files read.
struct Line {
    bool exported;
    std::string direction, active_low, edge, value;
    bool operator==(const Line& other) const
    {
        return exported == other.exported && direction == other.direction &&
               active_low == other.active_low && edge == other.edge && value == other.value;
    }
};

std::ostream& operator<<(std::ostream& os, const Line& line)
{
    if (!line.exported)
        return os << "not exported";
    return os << "direction " << line.direction << ", active_low " << line.active_low << ", edge "
              << line.edge << ", value " << line.value;
}

Line line_now()
{
    if (!std::filesystem::exists(line_dir))
        return Line{false, "", "", "", ""};
    return Line{true, read_text(line_dir + "/direction"), read_text(line_dir + "/active_low"),
                read_text(line_dir + "/edge"), read_text(vboard::gpio_value_path)};
}

#define EXPECT_CONTAINS(text, part)                                                                \
    EXPECT_NE(std::string(text).find(part), std::string::npos) << (part) << " not in:\n" << (text)

class Setup : public BoardTest
{
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        if (IsSkipped())
            return;
        board->set_adc("1234\n");
        lay_out();
    }

    // What a fixture of its own puts on the board beside the converter.
    virtual void lay_out() {}

    // The board's sysfs GPIO interface, with one chip based at `base`.
    void emulate(int base = 0, bool interrupts = true)
    {
        vboard::GpioChip chip;
        chip.base = base;
        chip.interrupts = interrupts;
        board->emulate_gpio_interface({chip});
    }

    // The interface of a kernel whose GPIO driver has not probed yet.
    void emulate_without_chips() { board->emulate_gpio_interface({}); }

    // Line 30 exported by hand, as the kernel leaves it: an input without
    // edges, active_low 0. The board makes gpio30/ shortly after the write.
    void export_by_hand()
    {
        ASSERT_EQ(write_attribute("/sys/class/gpio/export", "30\n"), 0);
        ASSERT_TRUE(eventually([] { return std::filesystem::exists(line_dir + "/edge"); }));
    }

    // That line 30 is neither exported nor on its way to be: the kernel
    // takes an export of it (the board answers EBUSY for a line exported or
    // pending), which it then is, by this test.
    void expect_line_free()
    {
        EXPECT_FALSE(std::filesystem::exists(line_dir)) << "the line was left exported";
        EXPECT_EQ(write_attribute("/sys/class/gpio/export", "30\n"), 0)
            << "an export of the line was left pending";
    }

    // The tool with the words of `command`, and the settings file's text
    // (empty: every setting at its default), never the machine's own: its
    // links go to a folder of the test's (run_dir), and the systemctl it
    // calls is a stand-in that writes its words to run_dir/systemctl.
    Ran run(const std::string& command, const std::string& settings = "")
    {
        std::vector<std::string> argv = {"sh", tool};
        std::istringstream words(command);
        for (std::string word; words >> word;)
            argv.push_back(word);
        return run_argv(argv, settings);
    }

    // A command line run as the tool is, with its settings, links and
    // stand-in systemctl (a shell that starts the tool as "sh $0 ...").
    Ran run_argv(const std::vector<std::string>& command, const std::string& settings = "")
    {
        launch(command, settings);
        return finish();
    }

    // The first and second halves of run_argv, for a test that changes the
    // board while the tool runs.
    void launch(const std::vector<std::string>& command, const std::string& settings = "")
    {
        // Each test is PID 1 or so of a namespace of its own: only a name
        // the kernel picks is unique across tests run side by side.
        if (settings_file.empty())
            make_scratch();
        std::ofstream(settings_file) << settings;
        const char* path = getenv("PATH");
        std::vector<std::string> argv = {
            "env", "MONITORS_BOARD_SETTINGS=" + settings_file, "MONITORS_BOARD_RUN=" + run_dir,
            "MONITORS_BOARD_DEV=" + scratch + "/dev",
            "PATH=" + scratch + "/bin:" + (path ? path : "/usr/bin:/bin")};
        argv.insert(argv.end(), command.begin(), command.end());
        start(argv);
    }

    Ran finish()
    {
        const auto status = program->wait(hang_limit);
        Ran ran{status ? *status : program->stop(SIGKILL), "", program->read_stderr()};
        while (auto line = program->read_line(0ms))
            ran.out += *line + "\n";
        return ran;
    }

    // Runs check and expects exactly these failures, in order (a text of
    // each, where {settings} stands for the settings file's path), or none;
    // returns the run.
    Ran expect_check_fails(const std::string& settings, const std::vector<std::string>& fails)
    {
        Ran ran = run("check", settings);
        const std::vector<std::string> failed = failures(ran.out);
        EXPECT_EQ(exit_code(ran), fails.empty() ? 0 : 1) << ran.out;
        EXPECT_EQ(failed.size(), fails.size()) << ran.out;
        for (std::size_t i = 0; i < fails.size() && i < failed.size(); ++i) {
            std::string expected = fails[i];
            const std::string mark = "{settings}";
            if (const auto at = expected.find(mark); at != std::string::npos)
                expected.replace(at, mark.size(), settings_file);
            EXPECT_CONTAINS(failed[i], expected);
        }
        return ran;
    }

    // The settings file and the folder of the tool's links and stand-in
    // systemctl, made by the first run (or by a test that fills them first).
    void make_scratch()
    {
        char folder[] = "/tmp/monitors-board-test-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        scratch = folder;
        settings_file = scratch + "/settings";
        run_dir = scratch + "/run";
        std::filesystem::create_directory(scratch + "/bin");
        std::ofstream(scratch + "/bin/systemctl")
            << "#!/bin/sh\necho \"$*\" >>" << scratch << "/systemctl\n";
        std::filesystem::permissions(scratch + "/bin/systemctl", std::filesystem::perms::owner_all);
    }

    void TearDown() override
    {
        if (!scratch.empty()) {
            std::filesystem::remove_all(scratch);
        }
        BoardTest::TearDown();
    }

    // What the stand-in systemctl was asked, a line a call.
    std::string systemctl_calls() const
    {
        std::ifstream in(scratch + "/systemctl");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string settings_file;
    std::string scratch;
    std::string run_dir;
};

// The suite's tables of cases: each case has a name, which is its test's
// name and how it prints.
template <typename Fixture, typename Case>
class WithCases : public Fixture, public ::testing::WithParamInterface<Case>
{
};

template <typename Case, typename = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

constexpr auto by_name = [](const auto& test) { return std::string(test.param.name); };

// Each wiring with its setting: the set-up exports the line, makes it an
// input with the active_low and edge asked, a second run changes nothing,
// check approves, and the line reads 1 exactly while the button is pressed.
struct Wired {
    const char* name;
    vboard::Wiring wiring;
    const char* settings;
    const char* active_low;
    const char* edge;
};

using SetupWired = WithCases<Setup, Wired>;

TEST_P(SetupWired, SetsTheLineUpOnceThenChangesNothingAndCheckApproves)
{
    const Wired& w = GetParam();
    emulate();
    board->set_wiring(w.wiring);
    const std::string settings = std::string("TIMEOUT=5\n") + w.settings;
    const std::string done =
        std::string("line 30: exported, input, active_low ") + w.active_low + ", edge " + w.edge;
    const Ran first = run("setup", settings);
    EXPECT_EQ(exit_code(first), 0) << first.err;
    EXPECT_EQ(first.out, done + "\n");
    EXPECT_EQ(line_now(), (Line{true, "in", w.active_low, w.edge, "0"}));

    const Ran again = run("setup", settings);
    EXPECT_EQ(exit_code(again), 0) << again.err;
    EXPECT_EQ(again.out, "line 30: already exported, input, active_low " +
                             std::string(w.active_low) + ", edge " + w.edge +
                             "; nothing changed\n");
    EXPECT_EQ(again.err, "");

    const Ran check = run("check", settings);
    EXPECT_EQ(exit_code(check), 0) << check.out;
    EXPECT_EQ(failures(check.out), std::vector<std::string>{}) << check.out;
    EXPECT_CONTAINS(check.out, "ok    line 30: active_low " + std::string(w.active_low) +
                                   ", as ACTIVE_LOW asks");
    EXPECT_CONTAINS(check.out, "ok    line 30: edge " + std::string(w.edge) + ", as EDGE asks");
    EXPECT_CONTAINS(check.out, "both monitors can work on this board");

    board->set_level("1");
    EXPECT_EQ(read_text(vboard::gpio_value_path), "1") << "a press does not read 1";
    board->set_level("0");
    EXPECT_EQ(read_text(vboard::gpio_value_path), "0");

    // The kernel resets active_low at every export: a set-up after an
    // unexport writes it again.
    ASSERT_EQ(write_attribute("/sys/class/gpio/unexport", "30\n"), 0);
    const Ran after_unexport = run("setup", settings);
    EXPECT_EQ(exit_code(after_unexport), 0) << after_unexport.err;
    EXPECT_EQ(line_now(), (Line{true, "in", w.active_low, w.edge, "0"}));
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, SetupWired,
    ::testing::Values(Wired{"ActiveHigh", vboard::Wiring::active_high, "", "0", "both"},
                      Wired{"ActiveHighRising", vboard::Wiring::active_high,
                            "EDGE=rising\nACTIVE_LOW=0\n", "0", "rising"},
                      Wired{"ActiveLow", vboard::Wiring::active_low, "ACTIVE_LOW=1\n", "1", "both"},
                      Wired{"ActiveLowRising", vboard::Wiring::active_low,
                            "ACTIVE_LOW=1\nEDGE=rising\n", "1", "rising"}),
    by_name);

// A settings line that is not a setting's, a setting that presswatch cannot
// work with, one that only resembles a word: each is named with the file's
// path and the line's number, with status 6 (not configured), by setup and
// check alike, wherever in the file it stands, and the line is left alone.
// Sourced by a shell, each mistyped line would be a command that fails on
// its own while the set-up goes on with the setting at its default.
struct Malformed {
    std::string settings;
    int line; // the one named
    std::string says;
};

TEST_F(Setup, RefusesEveryLineThatIsNotOneOfItsSettingsNamingTheLine)
{
    emulate();
    ASSERT_EQ(exit_code(run("setup", "EDGE=rising\nACTIVE_LOW=1\n")), 0);
    const Line set_up = line_now();
    const std::string ok = "# the button\n\nACTIVE_LOW=1\n";
    for (const Malformed& m : std::vector<Malformed>{
             // The lines a new user types.
             {"EDGE = rising\n" + ok, 1,
              "'EDGE = rising' has a blank before its =: expected "
              "EDGE=rising"},
             {ok + "EDGE = rising\n", 4,
              "'EDGE = rising' has a blank before its =: expected "
              "EDGE=rising"},
             {ok + "EGDE=rising\n", 4, "EGDE is not a setting: expected one of GPIO_CHIP, "},
             {"GPIO_CHIP=my chip\n" + ok, 1,
              "GPIO_CHIP=my chip: a shell reads the value only up to its first blank, and runs "
              "the rest as a command: expected the value in single quotes, GPIO_CHIP='my chip'"},
             {ok + "EDGE=both\nTIMEOUT=5\nEDGE=rising", 6,
              "EDGE is set again (first at line 4): expected each setting once"},
             {"EDGE= rising\n", 1, "'EDGE= rising' has a blank after its =: expected EDGE=rising"},
             {"EDGE=both \n", 1,
              "'EDGE=both ' ends with a blank, which a shell drops: expected "
              "EDGE=both"},
             {ok + " EDGE=both\n", 4, "' EDGE=both' starts with a blank: expected EDGE=both"},
             {"EDGE\n", 1,
              "'EDGE' is not NAME=VALUE: expected a setting, a comment (#) or a "
              "blank line"},
             {"EDGE=both\r\n", 1, "holds a character that is not printable"},
             {"edge=both\n", 1, "edge is not a setting"},
             {"=both\n", 1, "'=both' has no name before its =: expected NAME=VALUE"},
             // Values that a shell would read as something else.
             {ok + "GPIO_CHIP=$HOME\n", 4, "GPIO_CHIP=$HOME: a shell reads this value differently"},
             {"GPIO_CHIP=~chip\n", 1, "GPIO_CHIP=~chip: a shell reads this value differently"},
             {"GPIO_CHIP=`chip`\n", 1, "a shell reads this value differently"},
             {"GPIO_CHIP=a;b\n", 1, "a shell reads this value differently"},
             {"GPIO_CHIP=\"a$b\"\n", 1, "nor, between double quotes, any of $ ` \\"},
             {"GPIO_CHIP='a'b'\n", 1,
              "expected a quote at each end of the value and none inside it"},
             {"EDGE='both\n", 1, "expected a quote at each end of the value and none inside it"},
             // Values that only resemble a setting's words.
             {"EDGE=none\n", 1, "EDGE=none: presswatch would never wake"},
             {"EDGE=falling\n", 1, "presswatch prints only when the line reads 1 after an edge"},
             {"EDGE=Both\n", 1, "EDGE=Both is not one of both, rising"},
             {ok + "EDGE='both '\n", 4, "EDGE='both ' is not one of both, rising"},
             {"EDGE=rising_x\n", 1, "EDGE=rising_x is not one of both, rising"},
             {"EDGE=\n", 1, "EDGE='' is not one of both, rising"},
             {"ACTIVE_LOW=01\n", 1, "ACTIVE_LOW=01 is not 0 or 1"},
             {"ACTIVE_LOW=2\n", 1, "ACTIVE_LOW=2 is not 0 or 1"},
             {"ACTIVE_LOW=yes\n", 1, "ACTIVE_LOW=yes is not 0 or 1"},
             {"ACTIVE_LOW=\n", 1, "ACTIVE_LOW='' is not 0 or 1"},
             {"TIMEOUT=5s\n", 1, "TIMEOUT=5s is not a whole number of seconds"},
             {"TIMEOUT=05\n", 1, "TIMEOUT=05 is not a whole number"},
             {"TIMEOUT=-1\n", 1, "TIMEOUT=-1 is not a whole number"},
             {"TIMEOUT=3601\n", 1, "TIMEOUT=3601 is not a whole number"},
             {"TIMEOUT=99999999999999999999\n", 1, "from 0 to 3600"},
             {"TIMEOUT=\n", 1, "TIMEOUT='' is not a whole number"},
             {"EDGE=both\nGPIO_LINE=5\n", 2, "counts lines within the chip that GPIO_CHIP names"},
             {"GPIO_CHIP=vboard-gpio\nGPIO_LINE=08\n", 2, "GPIO_LINE=08 is not a line offset"},
             {"GPIO_CHIP=vboard-gpio\nGPIO_LINE=65536\n", 2, "GPIO_LINE=65536 is not"},
             {"GPIO_CHIP=vboard-gpio\nGPIO_LINE=-1\n", 2, "GPIO_LINE=-1 is not"},
             {"GPIO_CHIP=vboard-gpio\nGPIO_LINE=\n", 2, "GPIO_LINE='' is not"},
             {"GPIO_CHIP=vboard-gpio\nGPIO_LINE=32\n", 2,
              "vboard-gpio (gpiochip0) has 32 lines, 0 to 31"},
             {"GPIO_CHIP='vboard-gpio '\n", 1,
              "GPIO_CHIP='vboard-gpio ' starts or ends with a "
              "blank"},
             {"CONVERTER=' adc'\n", 1, "starts or ends with a blank"},
             {"GPIO_CHIP_PATH=/sys/devices/platform/gpio.0\n", 1,
              "GPIO_CHIP_PATH picks one of the chips whose label GPIO_CHIP names, and GPIO_CHIP is "
              "empty"},
             {"GPIO_CHIP=vboard-gpio\nGPIO_CHIP_PATH=platform/gpio.0\n", 2,
              "GPIO_CHIP_PATH=platform/gpio.0 is not a path from /"},
             {"GPIO_CHIP=vboard-gpio\nGPIO_CHIP_PATH=/sys/devices/\n", 2,
              "GPIO_CHIP_PATH=/sys/devices/ is not a folder's path as readlink -f gives it"}}) {
        for (const char* command : {"setup", "check"}) {
            SCOPED_TRACE(std::string(command) + " with " + m.settings);
            const Ran wrong = run(command, m.settings);
            EXPECT_EQ(exit_code(wrong), 6);
            const std::string where = settings_file + ":" + std::to_string(m.line) + ": ";
            EXPECT_EQ(wrong.err.rfind("monitors-board: " + where, 0), 0u) << wrong.err;
            EXPECT_CONTAINS(wrong.err, m.says);
            EXPECT_EQ(std::count(wrong.err.begin(), wrong.err.end(), '\n'), 1) << wrong.err;
            EXPECT_EQ(wrong.out, "");
        }
    }
    EXPECT_EQ(line_now(), set_up) << "a refused setting changed the line";
}

// The settings file stays one that a shell and systemd's EnvironmentFile=
// read: the shipped one sources to the defaults and the set-up takes it,
// and a quoted value is the text between its quotes, to the set-up and to
// a shell alike.
TEST_F(Setup, ReadsTheSettingsAsAShellSourcesThem)
{
    const std::string label = "my chip's gpio";
    board->emulate_gpio_interface({{0, 32, label, true}});
    std::ifstream shipped(std::string(SETUP_TOOL) + ".default");
    const std::string defaults(std::istreambuf_iterator<char>(shipped), {});
    const std::string print =
        ". \"$MONITORS_BOARD_SETTINGS\" && printf '%s|' \"$GPIO_CHIP\" "
        "\"$GPIO_LINE\" \"$CONVERTER\" \"$EDGE\" \"$ACTIVE_LOW\" \"$TIMEOUT\" && echo";
    const Ran sourced = run_argv({"sh", "-c", print}, defaults);
    EXPECT_EQ(sourced.out, "|30||both|0|5|\n");
    EXPECT_EQ(sourced.err, "");
    const Ran ran = run("setup", defaults);
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(ran.out, "line 30: exported, input, active_low 0, edge both\n");
    EXPECT_EQ(ran.err, "");

    for (const std::string& settings :
         {"# the label has blanks and a quote\nGPIO_CHIP=\"" + label + "\"\nGPIO_LINE=30\n",
          "GPIO_CHIP=\"" + label + "\"\nEDGE='rising'\nACTIVE_LOW=\"0\"\n"}) {
        SCOPED_TRACE(settings);
        const Ran again = run("setup", settings);
        EXPECT_EQ(exit_code(again), 0) << again.err;
        EXPECT_CONTAINS(again.out, "line 30 of " + label + " (gpio30): ");
        const Ran shell = run_argv({"sh", "-c", print}, settings);
        EXPECT_EQ(shell.out.substr(0, label.size() + 1), label + "|");
        EXPECT_EQ(shell.err, "");
    }
    EXPECT_EQ(line_now(), (Line{true, "in", "0", "rising", "0"}));
}

// On a board whose line is global number 30 and whose settings name no
// converter, both monitors read sysfs itself: the set-up keeps no folder
// for either, and takes away one an earlier layout left.
TEST_F(Setup, KeepsNoLinksWhereTheMonitorsReadSysfsItself)
{
    emulate();
    make_scratch();
    std::filesystem::create_directories(run_dir + "/gpio");
    std::filesystem::create_directories(run_dir + "/iio");
    std::filesystem::create_directory_symlink("/sys/class/gpio/gpio7", run_dir + "/gpio/gpio30");
    const Ran ran = run("setup");
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(ran.out, "line 30: exported, input, active_low 0, edge both\n");
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/gpio"));
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/iio"));
    EXPECT_EQ(read_text(run_dir + "/line"), "gpiochip0 30");
    const Ran check = run("check");
    EXPECT_EQ(exit_code(check), 0) << check.out;
    EXPECT_CONTAINS(check.out, "ok    line: gpiochip0 (vboard-gpio, base 0), offset 30, global "
                               "number 30\n");
    EXPECT_CONTAINS(check.out, "ok    presswatch reads /sys/class/gpio/gpio30/value\n");
}

// A converter that CONVERTER names and no device has yet: voltprobe is
// given an empty folder, so that it reads nothing rather than another
// device's count, and the journal says why.
TEST_F(Setup, GivesVoltprobeNothingToReadUntilTheNamedConverterIsThere)
{
    emulate();
    const Ran ran = run("converter", "CONVERTER=adc0\n");
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_CONTAINS(ran.out, "note: no IIO device is named adc0 yet (the devices: iio:device0 (");
    EXPECT_TRUE(std::filesystem::is_directory(run_dir + "/iio"));
    EXPECT_TRUE(std::filesystem::is_empty(run_dir + "/iio"));
    // Back to the default: voltprobe reads the bus itself again.
    EXPECT_EQ(exit_code(run("converter")), 0);
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/iio"));
}

// A GPIO chip that goes away stops the set-up (and presswatch with it) only
// when it held the line the set-up set up.
TEST_F(Setup, StopsTheSetUpWhenTheChipOfItsLineGoes)
{
    emulate();
    ASSERT_EQ(exit_code(run("setup")), 0);
    const Ran other = run("chip-removed gpiochip32");
    EXPECT_EQ(exit_code(other), 0) << other.err;
    EXPECT_EQ(systemctl_calls(), "");
    const Ran ours = run("chip-removed gpiochip0");
    EXPECT_EQ(exit_code(ours), 0) << ours.err;
    EXPECT_EQ(systemctl_calls(), "--no-block stop monitors-board-setup.service\n");
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/line"));
    for (const char* words : {"chip-removed", "chip-removed ../x", "chip-removed a b"}) {
        SCOPED_TRACE(words);
        EXPECT_EQ(exit_code(run(words)), 2);
    }
}

// The chip probes once the set-up has looked for it and found none: while
// the tool sleeps between two looks (its child is sleep).
TEST_F(Setup, WaitsForAGpioChipWhoseDriverProbesLate)
{
    emulate_without_chips();
    launch({"sh", tool, "setup"}, "TIMEOUT=30\n");
    const auto sleeping = [this] {
        const auto stat = vboard::read_proc_stat(program->inspected());
        return stat && stat->name == "sleep";
    };
    EXPECT_TRUE(eventually(sleeping)) << "the set-up never waited for a chip";
    board->add_gpio_chip(vboard::GpioChip{});
    const Ran ran = finish();
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(ran.out, "line 30: exported, input, active_low 0, edge both\n");
    EXPECT_EQ(read_text(line_dir + "/edge"), "both");
}

// The button is a line of the board's first chip: a layout that puts it
// before the chip's first line or past its last is refused before the
// board changes, and the last line itself is taken, by the board and by
// the set-up alike.
TEST_F(Setup, TakesTheButtonOnTheLastLineOfItsChipAndNoFurther)
{
    const vboard::GpioChip chip{0, 8, "vboard-gpio", true}; // lines 0 to 7
    for (const int offset : {-1, 8, 9, 30})
        EXPECT_THROW(board->emulate_gpio_interface({chip}, offset), std::invalid_argument)
            << "offset " << offset;
    board->emulate_gpio_interface({chip}, 7);
    EXPECT_EQ(board->line_number(), 7);
    const std::string settings = "GPIO_CHIP=vboard-gpio\n";
    const Ran last = run("setup", settings + "GPIO_LINE=7\n");
    EXPECT_EQ(exit_code(last), 0) << last.err;
    EXPECT_EQ(last.out, "line 7 of vboard-gpio (gpio7): exported, input, active_low 0, edge "
                        "both\npresswatch reads /sys/class/gpio/gpio7 as /sys/class/gpio/gpio30\n");
    const Ran past = run("setup", settings + "GPIO_LINE=8\n");
    EXPECT_EQ(exit_code(past), 6);
    EXPECT_CONTAINS(past.err, "vboard-gpio (gpiochip0) has 8 lines, 0 to 7");
}

TEST_F(Setup, NamesWhatIsWrongWithItsArguments)
{
    for (const auto& [command, says] : std::vector<std::pair<std::string, std::string>>{
             {"setup extra", "monitors-board: setup takes no arguments (got: extra"},
             {"check now please", "monitors-board: check takes no arguments (got: now please"},
             {"", "monitors-board: no command given"},
             {"configure", "monitors-board: unknown command configure"}}) {
        SCOPED_TRACE(command);
        const Ran ran = run(command);
        EXPECT_EQ(exit_code(ran), 2);
        EXPECT_CONTAINS(ran.err, says);
        EXPECT_CONTAINS(ran.err, "usage: monitors-board setup");
    }
    const Ran help = run("--help");
    EXPECT_EQ(exit_code(help), 0);
    for (const char* says :
         {"EDGE=both|rising", "ACTIVE_LOW=0|1", "TIMEOUT=seconds", "ACTIVE_LOW=1, active-low",
          "pull-up", "GPIO_CHIP=label", "GPIO_LINE=offset", "CONVERTER=name", "chip-removed CHIP"})
        EXPECT_CONTAINS(help.out, says);
}

TEST_F(Setup, FinishesALineExportedByHandThatHasNoEdge)
{
    emulate();
    board->set_wiring(vboard::Wiring::active_low);
    export_by_hand();
    ASSERT_EQ(line_now(), (Line{true, "in", "0", "none", "1"}));
    const Ran ran = run("setup", "ACTIVE_LOW=1\n");
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(ran.out, "line 30: exported, input, active_low 1, edge both\n");
    EXPECT_EQ(line_now(), (Line{true, "in", "1", "both", "0"}));
}

// Each way the kernel can refuse the set-up of a line it was to export: the
// exit status that monitors-board(8) gives it, its message, and the line
// left as it was found, not exported.
struct Refusal {
    const char* name;
    const char* file; // whose writes fail, or "" for none
    int error;
    int base; // of the board's one chip; -1 for none at all
    int status;
    const char* says;
    bool interrupts = true;    // whether the chip's lines have an edge file
    const char* settings = ""; // after ACTIVE_LOW=1, and TIMEOUT=1 unless it sets one
    int chips = 1;             // how many chips of that base and label
    int ngpio = 32;            // the lines of each
    bool ends = false;         // whether the message ends with says
};

using SetupRefused = WithCases<Setup, Refusal>;

TEST_P(SetupRefused, ExitsWithItsStatusSaysWhyAndLeavesTheLineUnexported)
{
    const Refusal& r = GetParam();
    if (r.base < 0) {
        emulate_without_chips();
    } else {
        vboard::GpioChip chip;
        chip.base = r.base;
        chip.interrupts = r.interrupts;
        chip.ngpio = r.ngpio;
        std::vector<vboard::GpioChip> chips(static_cast<std::size_t>(r.chips), chip);
        for (std::size_t i = 1; i < chips.size(); ++i)
            chips[i].base = chips[i - 1].base + chips[i - 1].ngpio;
        if (r.base + r.ngpio > 30) {
            board->emulate_gpio_interface(chips);
        } else {
            // A chip that ends before line 30 cannot be the button's: it
            // probes once the interface is up, as a driver that probes late.
            emulate_without_chips();
            for (const vboard::GpioChip& late : chips)
                board->add_gpio_chip(late);
        }
    }
    if (*r.file != '\0')
        board->fail_writes(r.file, r.error);
    const std::string settings = r.settings;
    const Ran ran = run(
        "setup", std::string(settings.find("TIMEOUT=") == std::string::npos ? "TIMEOUT=1\n" : "") +
                     "ACTIVE_LOW=1\n" + settings);
    EXPECT_EQ(exit_code(ran), r.status) << ran.err;
    EXPECT_CONTAINS(ran.err, r.says);
    if (r.ends) {
        const std::string end(r.says);
        EXPECT_EQ(ran.err.substr(ran.err.size() - std::min(ran.err.size(), end.size())), end)
            << "the message goes on after what it should end with";
    }
    EXPECT_EQ(ran.out, "");
    // Where the board would take an export of the line, one shows that none
    // is left pending; elsewhere the line was never exported. Where no chip
    // has line 30 the board refuses its export, as the kernel does.
    const bool on_a_chip = r.base >= 0 && r.base <= 30 && 30 - r.base < r.ngpio;
    if (on_a_chip && std::string(r.file) != "export" && r.interrupts) {
        expect_line_free();
    } else {
        EXPECT_FALSE(std::filesystem::exists(line_dir)) << "the line was left exported";
        if (!on_a_chip) {
            EXPECT_EQ(write_attribute("/sys/class/gpio/export", "30\n"), EINVAL)
                << "the board took an export of a line no chip has";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, SetupRefused,
    ::testing::Values(
        // The rows that wait out the time-out for a chip wait for none.
        Refusal{"NoChipCoversTheLine", "", 0, 512, 11, "its line 30 is global number 542", true,
                "TIMEOUT=0\n"},
        // A chip of 30 lines, 0 to 29: it has no line 30, so no advice to
        // name it either.
        Refusal{"TheChipEndsBeforeTheLine", "", 0, 0, 11,
                "no GPIO chip covers line 30 (global number 30):\n  gpiochip0 (vboard-gpio): lines "
                "0..29; it has no line 30\n",
                true, "TIMEOUT=0\n", 1, 30, true},
        Refusal{"ExportInvalid", "export", EINVAL, 0, 11,
                "cannot export line 30: line 30 is not a GPIO line of this board"},
        Refusal{"ExportBusy", "export", EBUSY, 0, 12, "line 30 is busy"},
        Refusal{"ExportNoPermission", "export", EACCES, 0, 4,
                "cannot export line 30: no permission: run it as root"},
        Refusal{"ActiveLowNotPermitted", "active_low", EPERM, 0, 4,
                "cannot set active_low of line 30 to 1: no permission"},
        Refusal{"ActiveLowFails", "active_low", EIO, 0, 1,
                "cannot set active_low of line 30 to 1: the kernel answered"},
        Refusal{"EdgeNoPermission", "edge", EACCES, 0, 4,
                "cannot set the edge of line 30 to both: no permission"},
        Refusal{"EdgeFails", "edge", EIO, 0, 1,
                "cannot set the edge of line 30 to both: the kernel answered: "},
        Refusal{"LineCannotRaiseInterrupts", "", 0, 0, 13,
                "line 30 exported, but edge of /sys/class/gpio/gpio30 did not become writable "
                "within 1 s (a line whose chip cannot raise interrupts has no edge file)",
                false},
        Refusal{"NoChipAtAll", "", 0, -1, 14,
                "no GPIO chip yet: its driver has not probed within 0 s", true, "TIMEOUT=0\n"},
        Refusal{"NoChipHasTheLabel", "", 0, 0, 15,
                "no GPIO chip has the label gpio-mockup-A within 0 s (the chips: vboard-gpio "
                "(gpiochip0)): set GPIO_CHIP in ",
                true, "GPIO_CHIP=gpio-mockup-A\nTIMEOUT=0\n"},
        Refusal{"SeveralChipsHaveTheLabel", "", 0, 0, 15,
                "several GPIO chips have the label vboard-gpio, and the set-up picks none of them: "
                "name the button's chip by its device path too, set GPIO_CHIP_PATH in ",
                true, "GPIO_CHIP=vboard-gpio\n", 2},
        Refusal{
            "NoChipOfTheLabelOnThePath", "", 0, 0, 15,
            "no GPIO chip has the label vboard-gpio under /sys/devices/platform/gpio.7 within 0 "
            "s",
            true, "GPIO_CHIP=vboard-gpio\nGPIO_CHIP_PATH=/sys/devices/platform/gpio.7\nTIMEOUT=0\n",
            2},
        Refusal{"NoChipAtAllForTheLabel", "", 0, -1, 14,
                "no GPIO chip yet: its driver has not probed within 0 s", true,
                "GPIO_CHIP=gpio-mockup-A\nTIMEOUT=0\n"}),
    by_name);

// Two chips of one label, as two instances of one driver have: check lists
// each with its device path, and GPIO_CHIP_PATH, the path of a chip or of
// a folder above it, picks one; the set-up never picks one by itself.
TEST_F(Setup, PicksAmongChipsOfOneLabelByTheirDevicePath)
{
    // The button is on line 30 of the first chip; the second's line 30
    // (gpio62) exports as every line of a chip does, so that the path
    // picked shows in the line the set-up exports.
    board->emulate_gpio_interface({{0, 32, "vboard-gpio", true}, {32, 32, "vboard-gpio", true}});
    const std::string platform = std::string(vboard::board_devices_dir) + "/platform/";
    const std::string first = platform + "vboard-gpio.0", second = platform + "vboard-gpio.1";
    const std::string label = "GPIO_CHIP=vboard-gpio\n";
    const Ran check = run("check", label);
    EXPECT_EQ(exit_code(check), 1);
    EXPECT_CONTAINS(
        check.out, "FAIL  several GPIO chips have the label vboard-gpio, and the set-up picks none "
                   "of them; their device paths:\n        gpiochip0: " +
                       first + "/gpio/gpiochip0\n        gpiochip32: " + second +
                       "/gpio/gpiochip32\n      name the button's chip by its device path too, "
                       "in " +
                       settings_file + ", set one of:\n        GPIO_CHIP_PATH=" + first +
                       "\n        GPIO_CHIP_PATH=" + second + "\n");
    EXPECT_EQ(exit_code(run("setup", label)), 15);
    EXPECT_FALSE(std::filesystem::exists(line_dir));

    const Ran other = run("setup", label + "GPIO_CHIP_PATH=" + second + "\n");
    EXPECT_EQ(exit_code(other), 0) << other.err;
    EXPECT_TRUE(std::filesystem::exists("/sys/class/gpio/gpio62/value"));
    EXPECT_FALSE(std::filesystem::exists(line_dir));
    for (const std::string& path : {first, first + "/gpio/gpiochip0"}) {
        SCOPED_TRACE(path);
        const std::string settings = label + "GPIO_CHIP_PATH=" + path + "\n";
        const Ran ran = run("setup", settings);
        EXPECT_EQ(exit_code(ran), 0) << ran.err;
        EXPECT_EQ(ran.out.rfind("line 30 of vboard-gpio (gpio30): ", 0), 0u) << ran.out;
        expect_check_fails(settings, {});
    }
}

// The set-up run by a user who is not root (a forgotten sudo), for each
// setting: each failure ends with the status monitors-board(8) gives it and
// one line of the tool's own, the line left as it was. The run folder is
// root's, as /run/monitors-board is, left by a set-up as root or not there.
struct NotRoot {
    const char* name;
    std::string settings;
    const char* root_settings; // of a set-up as root first, or nullptr for none
    int status;
    std::string says;              // {run} and {settings} stand for their paths
    bool chips = true;             // the board's one chip, or none yet
    bool private_settings = false; // the settings file readable by root alone
};

using SetupAsUser = WithCases<Setup, NotRoot>;

TEST_P(SetupAsUser, FailsWithItsDocumentedStatusAndALineOfItsOwn)
{
    const NotRoot& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "a board made without root maps no other user to run the set-up as";
    if (c.chips)
        emulate();
    else
        emulate_without_chips();
    make_scratch();
    // The tool and its files where that user reaches them, as an installed
    // package's are.
    const auto public_folder =
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
        std::filesystem::perms::others_exec;
    std::filesystem::permissions(scratch, public_folder);
    std::filesystem::permissions(scratch + "/bin", public_folder);
    const std::string copy = scratch + "/monitors-board";
    std::filesystem::copy_file(tool, copy);
    if (c.root_settings) {
        const Ran root = run("setup", c.root_settings);
        ASSERT_EQ(exit_code(root), 0) << root.err;
    }
    const Line before = line_now();
    std::string settings = settings_file;
    if (c.private_settings) {
        settings = scratch + "/private";
        std::ofstream(settings) << c.settings;
        std::filesystem::permissions(settings, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
    }
    const Ran ran =
        run_argv({"env", "MONITORS_BOARD_SETTINGS=" + settings, "setpriv", "--reuid=1001",
                  "--regid=1001", "--clear-groups", "sh", copy, "setup"},
                 c.settings);
    std::string says = c.says;
    for (const auto& [mark, path] :
         {std::pair<std::string, std::string>{"{run}", run_dir}, {"{settings}", settings}})
        if (const auto at = says.find(mark); at != std::string::npos)
            says.replace(at, mark.size(), path);
    EXPECT_EQ(exit_code(ran), c.status) << ran.err;
    EXPECT_EQ(ran.err.rfind("monitors-board: ", 0), 0u) << ran.err;
    EXPECT_CONTAINS(ran.err, says);
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_EQ(line_now(), before);
}

constexpr const char* board_converter = "CONVERTER=vboard-adc\n";

INSTANTIATE_TEST_SUITE_P(
    Settings, SetupAsUser,
    ::testing::Values(
        NotRoot{"Defaults", "", nullptr, 4, "cannot export line 30: no permission: run it as root"},
        NotRoot{"DefaultsOnALineSetUp", "", "", 4,
                "no permission to write the files of /sys/class/gpio/gpio30: run it as root"},
        NotRoot{"EdgeOnALineSetUp", "EDGE=rising\n", "", 4,
                "no permission to write the files of /sys/class/gpio/gpio30: run it as root"},
        NotRoot{"ActiveLowOnALineSetUp", "ACTIVE_LOW=1\n", "", 4,
                "no permission to write the files of /sys/class/gpio/gpio30: run it as root"},
        NotRoot{"ChipByLabel", "GPIO_CHIP=vboard-gpio\nGPIO_LINE=30\n", nullptr, 4,
                "cannot export line 30 of vboard-gpio (gpio30): no permission: run it as root"},
        NotRoot{"ChipByPath",
                "GPIO_CHIP=vboard-gpio\nGPIO_CHIP_PATH=/sys/bus/.vboard/devices/platform\n",
                nullptr, 4, "cannot export line 30 of vboard-gpio (gpio30): no permission"},
        NotRoot{"ConverterNoRunFolder", board_converter, nullptr, 4,
                "cannot make {run}/iio: no permission: run it as root"},
        NotRoot{"ConverterRunFolderThere", board_converter, board_converter, 4,
                "cannot point voltprobe at /sys/bus/iio/devices/iio:device0 through {run}/iio: no "
                "permission: run it as root"},
        NotRoot{"ConverterGoneLinkLeft", "CONVERTER=adc0\n", board_converter, 4,
                "cannot take away voltprobe's link {run}/iio/iio:device0: no permission: run it "
                "as root"},
        NotRoot{"ConverterEmptiedFolderLeft", "", board_converter, 4,
                "cannot remove {run}/iio, which CONVERTER empty does without: no permission"},
        NotRoot{"SettingsReadByRootAlone", "EDGE=rising\n", nullptr, 4,
                "cannot read {settings}: no permission: run it as root", true, true},
        NotRoot{"TimeoutNoChipYet", "TIMEOUT=0\n", nullptr, 14,
                "no GPIO chip yet: its driver has not probed within 0 s", false},
        NotRoot{"ChipLabelAbsent", "GPIO_CHIP=gpio-mockup-A\nTIMEOUT=0\n", nullptr, 15,
                "no GPIO chip has the label gpio-mockup-A within 0 s"},
        NotRoot{"LineBeyondTheChip", "GPIO_CHIP=vboard-gpio\nGPIO_LINE=40\n", nullptr, 6,
                "GPIO_LINE=40, but vboard-gpio (gpiochip0) has 32 lines"},
        NotRoot{"EdgeFalling", "EDGE=falling\n", nullptr, 6,
                "EDGE=falling: presswatch prints only"}),
    by_name);

// TIMEOUT is seconds of the clock, whatever a look costs. Each round of a
// wait ends in a sleep: here a stand-in that notes the time by the clock
// the tool reads (/proc/uptime) and then takes `round` seconds. Rounds of
// a second, as forks on a starved board may cost, fit TIMEOUT times at most
// into the wait; rounds as the tool makes them, on one CPU that a busy
// loop shares, end the wait within a second of TIMEOUT.
struct Wait {
    const char* name;
    bool chips;        // whether the chip is there (the wait is then for its files)
    bool busy_cpu;     // on one CPU, with a busy loop beside it
    const char* round; // seconds each sleep takes
    int timeout;
    int status;
};

using SetupWaits = WithCases<Setup, Wait>;

double uptime()
{
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return seconds;
}

TEST_P(SetupWaits, GivesUpAfterTimeoutSecondsOfTheClock)
{
    const Wait& w = GetParam();
    if (w.chips)
        emulate(0, false); // no edge file: the line's files never become usable
    else
        emulate_without_chips();
    make_scratch();
    const std::string sleeper =
        std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
    std::ofstream(scratch + "/bin/sleep")
        << "#!/bin/sh\nread -r up _ </proc/uptime\necho \"$up\" >>'" << scratch << "/sleeps'\nexec "
        << sleeper << " " << w.round << "\n";
    std::filesystem::permissions(scratch + "/bin/sleep", std::filesystem::perms::owner_all);
    std::vector<std::string> command = {"sh", tool, "setup"};
    if (w.busy_cpu) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
        std::size_t cpu = 0;
        while (!CPU_ISSET(cpu, &cpus))
            ++cpu;
        // The busy loop ends with the set-up, or with the test's namespace.
        const std::string beside_busy_loop =
            "taskset -c \"$1\" sh -c 'while :; do :; done' & busy=$!; taskset -c \"$1\" sh "
            "\"$0\" setup; status=$?; kill $busy; exit $status";
        command = {"sh", "-c", beside_busy_loop, tool, std::to_string(cpu)};
    }
    const Ran ran = run_argv(command, "TIMEOUT=" + std::to_string(w.timeout) + "\n");
    const double end = uptime();
    EXPECT_EQ(exit_code(ran), w.status) << ran.err;
    EXPECT_CONTAINS(ran.err, "within " + std::to_string(w.timeout) + " s");

    std::ifstream in(scratch + "/sleeps");
    std::vector<double> sleeps;
    for (double at; in >> at;)
        sleeps.push_back(at);
    ASSERT_FALSE(sleeps.empty()) << "the set-up never waited";
    // Every round began within TIMEOUT of the first, and the wait lasted
    // about TIMEOUT: from its first round, less the look before it.
    EXPECT_LT(sleeps.back() - sleeps.front(), w.timeout) << sleeps.size() << " rounds";
    EXPECT_GE(end - sleeps.front(), w.timeout - 1.0);
    if (std::string(w.round) == "1")
        EXPECT_LE(sleeps.size(), static_cast<std::size_t>(w.timeout))
            << "rounds of a second, counted as rounds, not as seconds";
    else
        EXPECT_LE(end - sleeps.front(), w.timeout + 1.0) << sleeps.size() << " rounds";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SetupWaits,
    ::testing::Values(Wait{"ForAChipRoundsOfASecond", false, false, "1", 3, 14},
                      Wait{"ForTheFilesRoundsOfASecond", true, false, "1", 3, 13},
                      Wait{"ForAChipOnOneBusyCpu", false, true, "0.05", 5, 14},
                      Wait{"ForTheFilesOnOneBusyCpu", true, true, "0.05", 5, 13}),
    by_name);

TEST_F(Setup, SaysWhenTheKernelHasNoSysfsGpioInterface)
{
    board->remove_gpio_class();
    const Ran ran = run("setup");
    EXPECT_EQ(exit_code(ran), 10);
    EXPECT_CONTAINS(ran.err, "no sysfs GPIO interface (CONFIG_GPIO_SYSFS)");
}

// A set-up that gives up on a line exported before it ran puts back what it
// had changed: the direction (an output at the level it drove), active_low
// and the edge.
struct GivingUp {
    const char* name;
    const char* direction; // written by hand after the export: in, high, low
    const char* active_low;
    const char* edge;
    const char* failing; // whose writes fail
    int error;
    const char* settings;
    int status;
};

using SetupGivesUp = WithCases<Setup, GivingUp>;

TEST_P(SetupGivesUp, LeavesALineExportedBeforeAsItFoundIt)
{
    const GivingUp& g = GetParam();
    emulate();
    export_by_hand();
    // The edge while an input, as the kernel wants it; then the rest.
    ASSERT_EQ(write_attribute(line_dir + "/edge", std::string(g.edge) + "\n"), 0);
    ASSERT_EQ(write_attribute(line_dir + "/active_low", std::string(g.active_low) + "\n"), 0);
    ASSERT_EQ(write_attribute(line_dir + "/direction", std::string(g.direction) + "\n"), 0);
    const Line found = line_now();
    board->fail_writes(g.failing, g.error);
    const Ran ran = run("setup", g.settings);
    EXPECT_EQ(exit_code(ran), g.status) << ran.err;
    EXPECT_CONTAINS(ran.err, "monitors-board: cannot ");
    EXPECT_EQ(line_now(), found);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SetupGivesUp,
    ::testing::Values(
        GivingUp{"OutputHighEdgeRefused", "high", "0", "none", "edge", EIO, "ACTIVE_LOW=1\n", 1},
        GivingUp{"OutputLowActiveLowRefused", "low", "0", "rising", "active_low", EACCES,
                 "ACTIVE_LOW=1\n", 4},
        GivingUp{"OutputActiveLowEdgeRefused", "high", "1", "falling", "edge", EBUSY, "", 12},
        GivingUp{"InputActiveLowEdgeRefused", "in", "1", "rising", "edge", EACCES, "", 4},
        GivingUp{"OutputDirectionRefused", "high", "1", "none", "direction", EIO, "", 1}),
    by_name);

// Each row of check, failing on a board wrong in exactly that way: from a
// board where check passes, one thing is put wrong by hand, and check
// names that one (with what follows from it) and exits 1.
struct Wrong {
    const char* name;
    vboard::Wiring wiring;
    const char* settings;
    int base;    // of the board's one chip
    bool set_up; // whether the set-up runs first
    std::function<void(vboard::VirtualBoard&)> put_wrong;
    std::vector<std::string> fails; // a text of each FAIL, with its advice
};

// Takes the line's file away, as a kernel that does not provide it.

void write_line_file(const char* file, const char* text)
{
    if (const int error = write_attribute(line_dir + "/" + file, text))
        throw std::runtime_error(std::string("cannot write ") + file + ": " + strerror(error));
}

using CheckRow = WithCases<Setup, Wrong>;

TEST_P(CheckRow, FailsOnALineWrongInThatWayOnly)
{
    const Wrong& w = GetParam();
    emulate(w.base);
    board->set_wiring(w.wiring);
    if (w.set_up) {
        const Ran setup = run("setup", w.settings);
        ASSERT_EQ(exit_code(setup), 0) << setup.err;
    }
    if (w.put_wrong)
        w.put_wrong(*board);
    const Ran ran = expect_check_fails(w.settings, w.fails);
    EXPECT_CONTAINS(ran.out, w.fails.empty() ? "both monitors can work on this board"
                                             : std::to_string(w.fails.size()) + " problem(s)");
}

const auto active_high = vboard::Wiring::active_high;
const auto active_low = vboard::Wiring::active_low;

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckRow,
    ::testing::Values(
        Wrong{"NothingActiveHigh", active_high, "", 0, true, {}, {}},
        Wrong{"NothingActiveLow", active_low, "ACTIVE_LOW=1\n", 0, true, {}, {}},
        Wrong{"NoConverterDriver",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard& b) {
                  b.set_adc_absent();
                  rmdir("/sys/bus/iio/devices/iio:device0");
              },
              {"the converter's IIO driver is not loaded\n      load its module"}},
        Wrong{"ConverterUnreadable",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard& b) { b.set_adc_failing(); },
              {"in_voltage0_raw cannot be read"}},
        Wrong{"ConverterNoCount",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard& b) { b.set_adc("garbage\n"); },
              {"holds 'garbage', not a count"}},
        Wrong{"DynamicBase",
              active_high,
              "",
              512,
              false,
              {},
              {"no line has the global number 30 on this board: its GPIO chips are numbered from "
               "a dynamic base\n"
               "        gpiochip512 (vboard-gpio): lines 512..543; its line 30 is global number "
               "542\n      presswatch reads the fixed path /sys/class/gpio/gpio30/value, which "
               "cannot reach those lines here:\n      name the button's chip and its line (here "
               "line 30 "
               "of vboard-gpio) in {settings}"
               ", set:\n        GPIO_CHIP=vboard-gpio\n        GPIO_LINE=30\n      then run: "
               "systemctl restart monitors-board-setup.service"}},
        Wrong{"NoChipHasTheLabel",
              active_high,
              "GPIO_CHIP=gpio-mockup-A\n",
              0,
              false,
              {},
              {"no GPIO chip has the label gpio-mockup-A (the chips: vboard-gpio (gpiochip0))\n"
               "      load the button's chip's driver (see dmesg), or name the chip in {settings}"
               ", set one of:\n        GPIO_CHIP=vboard-gpio\n"}},
        Wrong{"NoDeviceHasTheConverterName",
              active_high,
              "CONVERTER=adc0\n",
              0,
              true,
              {},
              {"no IIO device is named adc0 (the devices: iio:device0 ("}},
        Wrong{"NotExported",
              active_high,
              "",
              0,
              false,
              {},
              {"line 30 is not exported\n      run: monitors-board setup"}},
        Wrong{"NotAnInput",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard&) { write_line_file("direction", "low\n"); },
              {"line 30 is not an input (direction: out)\n      run: monitors-board setup"}},
        Wrong{"EdgeNone",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard&) { write_line_file("edge", "none\n"); },
              {"line 30 has the edge setting none: presswatch would never wake"}},
        Wrong{"EdgeNotAsAsked",
              active_high,
              "EDGE=rising\n",
              0,
              true,
              [](vboard::VirtualBoard&) { write_line_file("edge", "both\n"); },
              {"line 30 has the edge setting both; EDGE in "}},
        Wrong{"EdgeFalling",
              active_low,
              "ACTIVE_LOW=1\n",
              0,
              true,
              [](vboard::VirtualBoard&) { write_line_file("edge", "falling\n"); },
              {"line 30 has the edge setting falling; EDGE in "}},
        Wrong{"NoEdgeAttribute",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard& b) { b.hide("edge"); },
              {"line 30 has no edge attribute: it cannot raise interrupts"}},
        // active_low turns the value round: the line then reads 1 at rest,
        // and the value's row says what puts both right.
        Wrong{
            "ActiveLowNotAsAsked",
            active_high,
            "",
            0,
            true,
            [](vboard::VirtualBoard&) { write_line_file("active_low", "1\n"); },
            {"line 30 has active_low 1; ACTIVE_LOW in ",
             "line 30 reads 1 while nobody presses the button\n      the set-up gives the line the "
             "active_low that ACTIVE_LOW asks; run: monitors-board setup\n"}},
        Wrong{"ActiveLowResetByHand",
              active_low,
              "ACTIVE_LOW=1\n",
              0,
              true,
              [](vboard::VirtualBoard&) { write_line_file("active_low", "0\n"); },
              {"line 30 has active_low 0; ACTIVE_LOW in ", "; run: monitors-board setup\n"}},
        Wrong{"ActiveLowUnreadable",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard& b) { b.hide("active_low"); },
              {"/sys/class/gpio/gpio30/active_low cannot be read"}},
        Wrong{"WiredActiveLowSetUpActiveHigh",
              active_low,
              "",
              0,
              true,
              {},
              {"line 30 reads 1 while nobody presses the button: the wiring looks active-low\n"
               "      (the line rests high, a press pulls it low): in {settings}"
               ", set:\n        ACTIVE_LOW=1\n      then run: systemctl restart "}},
        Wrong{"WiredActiveHighSetUpActiveLow",
              active_high,
              "ACTIVE_LOW=1\n",
              0,
              true,
              {},
              {"line 30 reads 1 while nobody presses the button: the wiring looks active-high\n"
               "      (the line rests low, a press pulls it high): in {settings}"
               ", set:\n        ACTIVE_LOW=0\n      then run: systemctl restart "}},
        Wrong{"ValueUnreadable",
              active_high,
              "",
              0,
              true,
              [](vboard::VirtualBoard& b) { b.hide("value"); },
              {"/sys/class/gpio/gpio30/value cannot be read"}}),
    by_name);

// What check's advice asks, as a user pastes it: each line of a row that
// ends with "set:" (or the first of a row that ends with "set one of:") into
// the settings file in place of the line of that name, and each command
// after "run: " into a shell.
struct Advice {
    std::vector<std::string> lines;
    std::vector<std::string> commands;
};

Advice advice_in(const std::string& out)
{
    Advice advice;
    std::istringstream rows(out);
    enum { none, all, first } taking = none;
    for (std::string row; std::getline(rows, row);) {
        if (taking != none && row.rfind("        ", 0) == 0 && row.find('=') != std::string::npos) {
            if (taking == first && advice.lines.size() > 0 &&
                advice.lines.back().substr(0, advice.lines.back().find('=')) ==
                    row.substr(8, row.find('=') - 8))
                continue;
            advice.lines.push_back(row.substr(8));
            continue;
        }
        taking = none;
        const auto ends = [&](const std::string& end) {
            return row.size() >= end.size() &&
                   row.compare(row.size() - end.size(), end.size(), end) == 0;
        };
        if (ends(", set:"))
            taking = all;
        else if (ends(", set one of:"))
            taking = first;
        else if (const auto at = row.find("run: "); at != std::string::npos)
            advice.commands.push_back(row.substr(at + 5));
    }
    return advice;
}

// The settings with the line put in place of the one of its name.
std::string with_line(const std::string& settings, const std::string& line)
{
    const std::string name = line.substr(0, line.find('=') + 1);
    std::istringstream lines(settings);
    std::string result;
    bool put = false;
    for (std::string each; std::getline(lines, each);) {
        if (each.rfind(name, 0) == 0) {
            each = line;
            put = true;
        }
        result += each + "\n";
    }
    return put ? result : result + line + "\n";
}

// A board wrong in one way, and the settings it is checked with: check's
// advice, pasted as printed, puts it right. Labels and names hold blanks and
// quotes, which a line or command pasted unquoted would split.
struct Pasted {
    const char* name;
    std::function<void(vboard::VirtualBoard&)> lay_out;
    std::string settings;
    bool set_up; // whether the set-up runs first (with the settings)
    std::function<void(vboard::VirtualBoard&)> put_wrong;
};

using AdvicePasted = WithCases<Setup, Pasted>;

TEST_P(AdvicePasted, PutsTheBoardRightAsPrinted)
{
    const Pasted& p = GetParam();
    p.lay_out(*board);
    make_scratch();
    // systemctl restarts the set-up's and voltprobe's units as they run
    // the tool; monitors-board is the tool.
    std::ofstream(scratch + "/bin/systemctl")
        << "#!/bin/sh\necho \"$*\" >>'" << scratch << "/systemctl'\n"
        << "[ \"$1\" = restart ] || exit 0\nshift\nfor unit; do\n  case $unit in\n"
        << "  monitors-board-setup.service) sh '" << tool << "' setup || exit ;;\n"
        << "  voltprobe.service) sh '" << tool << "' converter || exit ;;\n"
        << "  *) exit 5 ;;\n  esac\ndone\n";
    std::ofstream(scratch + "/bin/monitors-board")
        << "#!/bin/sh\nexec sh '" << tool << "' \"$@\"\n";
    std::filesystem::permissions(scratch + "/bin/monitors-board",
                                 std::filesystem::perms::owner_all);
    std::string settings = p.settings;
    if (p.set_up) {
        const Ran setup = run("setup", settings);
        ASSERT_EQ(exit_code(setup), 0) << setup.err;
    }
    if (p.put_wrong)
        p.put_wrong(*board);
    Ran check = run("check", settings);
    ASSERT_EQ(exit_code(check), 1) << check.out;
    // A fix may show the next problem (a chip named, its line unexported).
    for (int round = 0; round < 3 && exit_code(check) != 0; ++round) {
        const Advice advice = advice_in(check.out);
        ASSERT_FALSE(advice.lines.empty() && advice.commands.empty()) << "nothing to paste in:\n"
                                                                      << check.out;
        for (const std::string& line : advice.lines)
            settings = with_line(settings, line);
        for (const std::string& command : advice.commands) {
            SCOPED_TRACE(command);
            const Ran pasted = run_argv({"sh", "-c", command}, settings);
            EXPECT_EQ(exit_code(pasted), 0) << pasted.err;
        }
        check = run("check", settings);
    }
    EXPECT_EQ(exit_code(check), 0) << "settings:\n" << settings << "check:\n" << check.out;
}

INSTANTIATE_TEST_SUITE_P(
    Advice, AdvicePasted,
    ::testing::Values(
        Pasted{"DynamicBase",
               [](vboard::VirtualBoard& b) {
                   b.emulate_gpio_interface({{512, 32, "my chip's gpio", true}});
               },
               "",
               false,
               {}},
        Pasted{"NoChipHasTheLabel",
               [](vboard::VirtualBoard& b) {
                   b.emulate_gpio_interface({{0, 32, "my \"chip\"", true}});
               },
               "GPIO_CHIP=gpio-mockup-A\n",
               false,
               {}},
        Pasted{"NoDeviceHasTheConverterName",
               [](vboard::VirtualBoard& b) {
                   b.emulate_gpio_interface();
                   b.set_converter_name("my adc");
               },
               "CONVERTER=adc0\n",
               true,
               {}},
        Pasted{"SeveralChipsHaveTheLabel",
               [](vboard::VirtualBoard& b) {
                   b.emulate_gpio_interface({{0, 32, "my chip", true}, {32, 32, "my chip", true}});
               },
               "GPIO_CHIP='my chip'\n",
               false,
               {}},
        Pasted{"NotExported",
               [](vboard::VirtualBoard& b) { b.emulate_gpio_interface(); },
               "",
               false,
               {}},
        Pasted{"EdgeNone", [](vboard::VirtualBoard& b) { b.emulate_gpio_interface(); },
               "EDGE=rising\n", true,
               [](vboard::VirtualBoard&) { write_line_file("edge", "none\n"); }},
        Pasted{"WiredActiveLow",
               [](vboard::VirtualBoard& b) {
                   b.emulate_gpio_interface();
                   b.set_wiring(vboard::Wiring::active_low);
               },
               "# as shipped\nACTIVE_LOW=0\n",
               true,
               {}}),
    by_name);

TEST_F(Setup, CheckSaysWhenTheKernelHasNoSysfsGpioInterface)
{
    board->remove_gpio_class();
    const Ran ran = run("check");
    EXPECT_EQ(exit_code(ran), 1);
    const std::vector<std::string> failed = failures(ran.out);
    ASSERT_EQ(failed.size(), 1u) << ran.out;
    EXPECT_CONTAINS(failed[0], "no /sys/class/gpio: this kernel has no sysfs GPIO interface");
    EXPECT_CONTAINS(failed[0], "CONFIG_GPIO_SYSFS=y");
}

// The settings of a board numbered as newer kernels number it.
constexpr const char* named = "GPIO_CHIP=gpio-mockup-A\nGPIO_LINE=30\nCONVERTER=adc0\n";

// A board numbered as newer kernels number it: the button's chip,
// gpio-mockup-A, based at 992 (its line 30 is global number 1022), and a
// sensor probed before the converter adc0, which is then iio:device1.
class Numbered : public Setup
{
protected:
    void lay_out() override
    {
        board->set_adc_absent();
        board->emulate_gpio_interface({{992, 32, "gpio-mockup-A", true}});
        board->add_iio_device("sensor0", "99\n");
        board->set_converter_name("adc0");
        board->set_adc("1234\n");
    }

    // Where a link resolves to: the folder it leads to, or "" for none.
    static std::string resolved(const std::string& path)
    {
        std::error_code error;
        const auto real = std::filesystem::canonical(path, error);
        return error ? "" : real.string();
    }

    // The monitor run as the units run it: in a mount namespace of its own
    // where the set-up's folder stands in for the sysfs folder.
    void start_bound(const std::string& folder, const std::string& over, const char* monitor)
    {
        start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
               "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", run_dir + "/" + folder, over,
               monitor});
    }
};

TEST_F(Numbered, EachMonitorReadsItsOwnInputAtItsFixedPath)
{
    const Ran ran = run("setup", named);
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(ran.out, "converter adc0: /sys/bus/iio/devices/iio:device1, which voltprobe reads as "
                       "/sys/bus/iio/devices/iio:device0\n"
                       "line 30 of gpio-mockup-A (gpio1022): exported, input, active_low 0, edge "
                       "both\n"
                       "presswatch reads /sys/class/gpio/gpio1022 as /sys/class/gpio/gpio30\n");
    EXPECT_EQ(read_text("/sys/class/gpio/gpio1022/edge"), "both");
    EXPECT_FALSE(std::filesystem::exists(line_dir)) << "global number 30 was exported";
    // The links lead to the real folders, outside the folders they stand in
    // for.
    EXPECT_EQ(resolved(run_dir + "/gpio/gpio30"), resolved("/sys/class/gpio/gpio1022"));
    EXPECT_EQ(resolved(run_dir + "/iio/iio:device0"), resolved("/sys/bus/iio/devices/iio:device1"));
    EXPECT_EQ(resolved(run_dir + "/gpio/gpio30").rfind("/sys/class/gpio", 0), std::string::npos);
    EXPECT_EQ(read_text(run_dir + "/line"), "gpiochip992 1022");

    const Ran check = run("check", named);
    EXPECT_EQ(exit_code(check), 0) << check.out;
    for (const char* row :
         {"ok    converter: adc0 is iio:device1; voltprobe reads /sys/bus/iio/devices/iio:device1 "
          "as /sys/bus/iio/devices/iio:device0\n",
          "ok    converter: /sys/bus/iio/devices/iio:device1/in_voltage0_raw holds 1234\n",
          "ok    line: gpiochip992 (gpio-mockup-A, base 992), offset 30, global number 1022\n",
          "ok    line 30 of gpio-mockup-A (gpio1022): edge both, as EDGE asks\n",
          "ok    presswatch reads /sys/class/gpio/gpio1022/value as "
          "/sys/class/gpio/gpio30/value\n"})
        EXPECT_CONTAINS(check.out, row);

    // The real programs, as the units run them.
    start_bound("iio", "/sys/bus/iio/devices", VOLTPROBE_BIN);
    EXPECT_EQ(program->read_line(hang_limit), "0.54 V") << program->read_stderr();
    program.reset();
    start_bound("gpio", "/sys/class/gpio", PRESSWATCH_BIN);
    // Its fresh open reports at once and reads 0: no line; then a press,
    // once it holds the line's value (an edge reaches only a reader that
    // has it open).
    const std::string value = resolved("/sys/class/gpio/gpio1022") + "/value";
    ASSERT_TRUE(program->wait_holding(value, hang_limit))
        << "presswatch never opened " << value << ": " << program->read_stderr();
    EXPECT_EQ(lines_after_waits(), std::vector<std::string>{});
    board->set_level("1");
    EXPECT_EQ(program->read_line(hang_limit), "Button is pressed") << program->read_stderr();
}

// The converter's link follows the devices as they come and go: none while
// no device has the name, and none to a device that took the converter's
// number after it went.
TEST_F(Numbered, PointsVoltprobeOnlyEverAtTheNamedConverter)
{
    const auto link = [this] { return resolved(run_dir + "/iio/iio:device0"); };
    ASSERT_EQ(exit_code(run("converter", named)), 0);
    const std::string converter = resolved(board->converter_dir());
    EXPECT_EQ(link(), converter);
    board->set_adc_absent();
    EXPECT_EQ(exit_code(run("converter", named)), 0);
    EXPECT_EQ(link(), "");
    EXPECT_TRUE(std::filesystem::is_empty(run_dir + "/iio"));
    // Another device probes and takes the number the converter had.
    board->add_iio_device("accel0", "7\n");
    ASSERT_EQ(read_text("/sys/bus/iio/devices/iio:device1/name"), "accel0");
    const Ran absent = run("converter", named);
    EXPECT_CONTAINS(absent.out, "note: no IIO device is named adc0 yet (the devices: iio:device0 "
                                "(sensor0), iio:device1 (accel0))");
    EXPECT_EQ(link(), "");
    board->set_adc("1\n");
    EXPECT_EQ(exit_code(run("converter", named)), 0);
    EXPECT_EQ(link(), resolved("/sys/bus/iio/devices/iio:device2"));
}

// The set-up and the converter's unit start side by side at boot, and the
// udev rule may start the latter again meanwhile: runs of the tool at once
// each make the converter's link whole, none failing on another's.
TEST_F(Numbered, RunsAtOnceEachMakeTheConvertersLinkWhole)
{
    const Ran ran =
        run_argv({"sh", "-c",
                  "pids=; for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do "
                  "sh \"$0\" converter >/dev/null & pids=\"$pids $!\"; done; "
                  "status=0; for p in $pids; do wait $p || status=1; done; exit $status",
                  tool},
                 named);
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(resolved(run_dir + "/iio/iio:device0"), resolved(board->converter_dir()));
    const auto entries = std::distance(std::filesystem::directory_iterator(run_dir + "/iio"),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1) << "a link's temporary name was left behind";
}

// Each row of check that the named layout adds, failing on a board wrong in
// exactly that way after a set-up that succeeded.
struct NumberedWrong {
    const char* name;
    const char* settings;
    std::function<void(vboard::VirtualBoard&, const std::string& run_dir)> put_wrong;
    std::vector<std::string> fails;
};

using NumberedCheck = WithCases<Numbered, NumberedWrong>;

TEST_P(NumberedCheck, FailsOnABoardWrongInThatWayOnly)
{
    const NumberedWrong& w = GetParam();
    const Ran setup = run("setup", named);
    ASSERT_EQ(exit_code(setup), 0) << setup.err;
    if (w.put_wrong)
        w.put_wrong(*board, run_dir);
    expect_check_fails(w.settings, w.fails);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NumberedCheck,
    ::testing::Values(
        NumberedWrong{"Nothing", named, {}, {}},
        NumberedWrong{"LineLinkGone",
                      named,
                      [](vboard::VirtualBoard&, const std::string& run) {
                          std::filesystem::remove(run + "/gpio/gpio30");
                      },
                      {"presswatch is not pointed at /sys/class/gpio/gpio1022: "}},
        NumberedWrong{"ConverterLinkElsewhere",
                      named,
                      [](vboard::VirtualBoard&, const std::string& run) {
                          std::filesystem::remove(run + "/iio/iio:device0");
                          std::filesystem::create_directory_symlink(
                              "/sys/bus/iio/devices/iio:device0", run + "/iio/iio:device0");
                      },
                      {"voltprobe is not pointed at adc0 (/sys/bus/iio/devices/iio:device1)"}},
        NumberedWrong{"ConverterGone",
                      named,
                      [](vboard::VirtualBoard& b, const std::string&) { b.set_adc_absent(); },
                      {"no IIO device is named adc0 (the devices: iio:device0 (sensor0))"}},
        NumberedWrong{
            "TwoDevicesOfTheName",
            named,
            [](vboard::VirtualBoard& b, const std::string&) { b.add_iio_device("adc0", "5\n"); },
            {"several IIO devices are named adc0: iio:device1 iio:device2"}},
        // The settings emptied again without a set-up: the links it left
        // would shadow what the monitors read.
        NumberedWrong{"LinksLeftForDefaults",
                      "",
                      {},
                      {"/iio is there, though CONVERTER is empty",
                       "no line has the global number 30 on this board"}}),
    by_name);

// With CONVERTER empty on a board of several IIO devices, check says which
// one voltprobe reads and what to set, without failing: a board whose
// converter probes first works as it is.
TEST_F(Numbered, CheckNamesTheDevicesWhenNoConverterIsNamed)
{
    const Ran check = run("check", "GPIO_CHIP=gpio-mockup-A\n");
    EXPECT_CONTAINS(check.out,
                    "note  IIO devices: iio:device0 (sensor0), iio:device1 (adc0); "
                    "voltprobe reads iio:device0\n      if the converter is another, in ");
    EXPECT_CONTAINS(check.out, ", set one of:\n        CONVERTER=sensor0\n        CONVERTER=adc0\n"
                               "      then run: systemctl restart voltprobe.service\n");
    EXPECT_CONTAINS(check.out, "ok    converter: /sys/bus/iio/devices/iio:device0/in_voltage0_raw "
                               "holds 99\n");
}

// Which interface serves presswatch (GPIO_INTERFACE), on a kernel with or
// without the legacy sysfs interface and the GPIO character device. The
// character device's nodes are the test's (MONITORS_BOARD_DEV), and the
// bridge that probes the line a stand-in answering as the test tells it.
class Interface : public Setup
{
protected:
    // A kernel with the legacy interface: its export file and a chip at 0.
    // Without it the board's /sys/class/gpio lists nothing, as a kernel's
    // without CONFIG_GPIO_SYSFS_LEGACY lists no gpioN/ or gpiochipN/.
    void legacy() { emulate(); }

    void chardev()
    {
        if (settings_file.empty())
            make_scratch();
        std::filesystem::create_directory(scratch + "/dev");
        std::ofstream(scratch + "/dev/gpiochip0");
    }

    // The bridge's probe answers with the text and the status, and keeps
    // its words in scratch/bridge.
    void bridge_answers(int status, const std::string& text)
    {
        if (settings_file.empty())
            make_scratch();
        const std::string stand_in = scratch + "/bin/monitors-board-bridge";
        std::ofstream(stand_in) << "#!/bin/sh\necho \"$*\" >>" << scratch << "/bridge\necho '"
                                << text << "'\nexit " << status << "\n";
        std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    }

    std::string bridge_line() const
    {
        return run_dir + "/bridge/devices/platform/vboard-gpio.0/gpiochip0/gpio/gpio30";
    }
};

struct Choice {
    const char* name;
    const char* command;
    const char* settings;
    bool legacy;  // the kernel has the legacy sysfs interface
    bool chardev; // and a GPIO character device
    int status;
    const char* says;       // on standard error (setup) or in a FAIL row (check)
    int bridge_status = -1; // the probe's answer; -1: no bridge is asked
    const char* bridge_says = "";
};

using InterfaceRefused = WithCases<Interface, Choice>;

// An interface that cannot be had fails with its own status and a line
// naming what the kernel lacks; presswatch is never pointed anywhere, least
// of all at a per-chip folder, which reports no edges.
TEST_P(InterfaceRefused, FailsWithItsOwnStatusAndPointsPresswatchNowhere)
{
    const Choice& c = GetParam();
    if (c.legacy)
        legacy();
    if (c.chardev)
        chardev();
    if (c.bridge_status >= 0)
        bridge_answers(c.bridge_status, c.bridge_says);
    const Ran ran = run(c.command, std::string("TIMEOUT=0\n") + c.settings);
    EXPECT_EQ(exit_code(ran), c.status) << ran.out << ran.err;
    if (std::string(c.command) == "check") {
        const std::vector<std::string> failed = failures(ran.out);
        ASSERT_EQ(failed.size(), 1u) << ran.out;
        EXPECT_CONTAINS(failed[0], c.says);
    } else {
        EXPECT_CONTAINS(ran.err, c.says);
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/gpio")) << "presswatch was pointed somewhere";
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/bridge.conf")) << "the bridge was set up";
    EXPECT_FALSE(std::filesystem::exists(line_dir)) << "a line was exported";
}

constexpr const char* sim = "GPIO_CHIP=gpio-sim.0-node0\n";

INSTANTIATE_TEST_SUITE_P(
    Kernel, InterfaceRefused,
    ::testing::Values(
        Choice{"SysfsWithoutTheLegacyFolder", "setup", "GPIO_INTERFACE=sysfs\n", false, true, 17,
               "/sys/class/gpio has no legacy sysfs GPIO interface (no export, no gpiochipN/): "
               "this kernel is built without CONFIG_GPIO_SYSFS_LEGACY, and the per-chip folders "
               "chipN/gpioOFFSET/ report no edges to presswatch"},
        Choice{"CheckSysfsWithoutTheLegacyFolder", "check", "GPIO_INTERFACE=sysfs\n", false, true,
               17, "built without CONFIG_GPIO_SYSFS_LEGACY"},
        Choice{"AutoWithNeither", "setup", "", false, false, 17,
               "neither the legacy sysfs GPIO interface (/sys/class/gpio has no export: "
               "CONFIG_GPIO_SYSFS_LEGACY) nor a GPIO character device"},
        Choice{"CheckAutoWithNeither", "check", "", false, false, 17, "CONFIG_GPIO_CDEV"},
        Choice{"ChardevWithoutTheDevice", "setup", "GPIO_INTERFACE=chardev\nGPIO_CHIP=sim\n", true,
               false, 16, "this kernel has no GPIO character device (CONFIG_GPIO_CDEV)"},
        Choice{"CheckChardevWithoutTheDevice", "check", "GPIO_INTERFACE=chardev\nGPIO_CHIP=sim\n",
               true, false, 16, "this kernel has no GPIO character device (CONFIG_GPIO_CDEV)"},
        Choice{"ChardevWithoutAChip", "setup", "GPIO_INTERFACE=chardev\n", true, true, 6,
               "GPIO_CHIP in"},
        Choice{"DebounceThroughSysfs", "setup", "DEBOUNCE=10\n", true, true, 6, "DEBOUNCE=10 in"},
        Choice{"AnInterfaceOfNoName", "setup", "GPIO_INTERFACE=cdev\n", true, true, 6,
               "GPIO_INTERFACE=cdev is not one of auto, sysfs, chardev"},
        Choice{"ADebounceOfNoNumber", "setup", "DEBOUNCE=5ms\n", true, true, 6,
               "DEBOUNCE=5ms is not a whole number"},
        Choice{"LineHeldByAnother", "setup", sim, false, true, 12,
               "line 30 of gpio-sim.0-node0 (gpiochip0) is held by another consumer: gpio-keys", 12,
               "line 30 of gpio-sim.0-node0 (gpiochip0) is held by another consumer: gpio-keys"},
        Choice{"CheckLineHeldByAnother", "check", sim, false, true, 1,
               "is held by another consumer: gpio-keys", 12,
               "line 30 of gpio-sim.0-node0 (gpiochip0) is held by another consumer: gpio-keys"}),
    by_name);

// Without the legacy interface, auto takes the character device: the set-up
// asks the bridge about the line with the settings, writes them for the
// bridge's unit, and links presswatch's gpio30 to the bridge's folder.
TEST_F(Interface, AutoWithoutTheLegacyFolderServesTheLineThroughTheBridge)
{
    chardev();
    bridge_answers(0, "line 30 of sim 0 (gpiochip0) (/dev/gpiochip0): free, 10 ms debounce by "
                      "the kernel");
    const Ran ran = run("setup", "GPIO_CHIP='sim 0'\nEDGE=rising\nACTIVE_LOW=1\nDEBOUNCE=10\n");
    ASSERT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_CONTAINS(ran.out, "(GPIO_INTERFACE=auto, and the kernel has no legacy sysfs GPIO "
                             "interface): line 30 of sim 0");
    EXPECT_EQ(testing_support::read_attribute(scratch + "/bridge"),
              "--probe --chip sim 0 --line 30 --debounce 10\n");
    EXPECT_EQ(testing_support::read_attribute(run_dir + "/bridge.conf"),
              "GPIO_CHIP=\"sim 0\"\nGPIO_LINE=30\nEDGE=rising\nACTIVE_LOW=1\nDEBOUNCE=10\n");
    EXPECT_EQ(std::filesystem::read_symlink(run_dir + "/gpio/gpio30"), bridge_line());
    EXPECT_FALSE(std::filesystem::exists(line_dir)) << "a sysfs line was exported";
}

// A line the sysfs interface served is unexported when the character device
// takes over: the kernel's sysfs consumer would hold it against the bridge.
TEST_F(Interface, ChardevAfterSysfsUnexportsTheLineSysfsServed)
{
    legacy();
    chardev();
    ASSERT_EQ(exit_code(run("setup")), 0);
    ASSERT_TRUE(std::filesystem::exists(line_dir));
    bridge_answers(0, "line 30 of vboard-gpio (gpiochip0) (/dev/gpiochip0): free, no debounce");
    const Ran ran = run("setup", "GPIO_INTERFACE=chardev\nGPIO_CHIP=vboard-gpio\n");
    EXPECT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(line_dir)) << "the sysfs line was left exported";
    EXPECT_EQ(std::filesystem::read_symlink(run_dir + "/gpio/gpio30"), bridge_line());
}

// Where the kernel has the legacy interface, auto keeps it: the bridge's
// settings of an earlier set-up go, and check says which interface and why.
TEST_F(Interface, AutoWithTheLegacyFolderKeepsSysfs)
{
    legacy();
    chardev();
    make_scratch();
    std::filesystem::create_directories(run_dir);
    std::ofstream(run_dir + "/bridge.conf") << "GPIO_CHIP=x\n";
    const Ran ran = run("setup");
    ASSERT_EQ(exit_code(ran), 0) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/bridge.conf"));
    const Ran checked = run("check");
    EXPECT_EQ(exit_code(checked), 0) << checked.out;
    EXPECT_CONTAINS(checked.out, "ok    interface: the legacy sysfs GPIO interface "
                                 "(GPIO_INTERFACE=auto, and the kernel has the legacy sysfs GPIO "
                                 "interface)");
}

} // namespace
