// The virtual board read as the monitors read it, by a plain poll/read
// client: each kernel behaviour the board promises, checked here, so that a
// change to the fake that breaks fidelity fails here and not as a mystery in
// a program's suite.
#include "board_test.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace
{

// An open attribute, as presswatch holds one.
class Reader
{
public:
    explicit Reader(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~Reader()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    int fd() const { return fd_; }

    // What one wait reports (0 when nothing within the time-out).
    short wait(std::chrono::milliseconds timeout) const
    {
        pollfd p{fd_, POLLPRI, 0};
        return poll(&p, 1, static_cast<int>(timeout.count())) > 0 ? p.revents : 0;
    }

    // The whole text from offset 0, or the error of the read.
    std::string read_all(int* error = nullptr) const
    {
        lseek(fd_, 0, SEEK_SET);
        std::string text;
        char buffer[256];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && error != nullptr)
                *error = errno;
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

std::string contents(const char* path, int* error = nullptr)
{
    Reader reader(path);
    if (reader.fd() < 0) {
        if (error != nullptr)
            *error = errno;
        return {};
    }
    return reader.read_all(error);
}

using Board = BoardTest;

// One row of the table of the sysfs GPIO interface's behaviours, which the
// real-kernel lane runs against the kernel's own attribute.
struct Row {
    int number;
    std::string name;
};

std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << r.number << " " << r.name;
}

std::vector<Row> table_rows()
{
    std::vector<Row> rows;
    std::ifstream in(GPIO_TABLE);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#' && line.find('|') != std::string::npos)
            rows.push_back({static_cast<int>(rows.size()) + 1, line.substr(0, line.find(" |"))});
    return rows;
}

class GpioInterface : public BoardTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(GpioInterface, BehavesAsTheKernelDoes)
{
    board->emulate_gpio_interface();
    start({GPIO_CONFORMANCE, "--pin", vboard::gpio_pin_path, "--row",
           std::to_string(GetParam().number), GPIO_TABLE});
    const auto status = program->wait(30s);
    std::string out;
    while (auto line = program->read_line(0ms))
        out += *line + "\n";
    EXPECT_EQ(status, 0) << out << program->read_stderr();
    EXPECT_NE(out.find("ok " + std::to_string(GetParam().number)), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Table, GpioInterface, ::testing::ValuesIn(table_rows()),
                         [](const auto& row) { return "Row" + std::to_string(row.param.number); });

TEST(GpioTable, HasRows)
{
    EXPECT_GE(table_rows().size(), 10u) << GPIO_TABLE;
}

TEST_F(Board, ConverterReadsItsTextAndFailsAsTheKernelWould)
{
    board->set_adc("1234\n");
    EXPECT_EQ(contents(vboard::adc_path), "1234\n");

    int error = 0;
    board->break_adc();
    Reader broken(vboard::adc_path);
    EXPECT_GE(broken.fd(), 0) << "a broken attribute still opens";
    broken.read_all(&error);
    EXPECT_EQ(error, EISDIR);

    board->remove_adc();
    contents(vboard::adc_path, &error);
    EXPECT_EQ(error, ENOENT);

    board->set_adc("7\n");
    EXPECT_EQ(contents(vboard::adc_path), "7\n") << "back after a break and a removal";
}

TEST_F(Board, ConverterTextIsReplacedWhole)
{
    const std::string texts[] = {"1\n", "4095\n12345678901234567890\n"};
    board->set_adc(texts[0]);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i)
            board->set_adc(texts[i % 2]);
    });
    int torn = 0;
    std::string example;
    for (int i = 0; i < 3000; ++i) {
        const std::string seen = contents(vboard::adc_path);
        if (seen != texts[0] && seen != texts[1]) {
            ++torn;
            example = seen;
        }
    }
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "a reader saw " << ::testing::PrintToString(example);
}

TEST_F(Board, ExportMakesTheLineAppearWhole)
{
    EXPECT_NE(access(vboard::gpio_dir, F_OK), 0) << "exported before the export";
    board->export_gpio("1");
    EXPECT_EQ(contents(vboard::gpio_value_path), "1\n");
    board->unexport_gpio();
    EXPECT_NE(access(vboard::gpio_dir, F_OK), 0) << "still there after the unexport";
}

} // namespace

namespace
{

// The runner the suites start programs with.
using Runner = BoardTest;

TEST_F(Runner, StopKillsAProgramThatIgnoresTheSignalAndSaysSo)
{
    start({"sh", "-c", "trap '' INT; echo ready; exec sleep 30"});
    ASSERT_EQ(program->read_line(2s), "ready");
    try {
        program->stop(SIGINT, 200ms);
        ADD_FAILURE() << "stop did not report the program that ignored SIGINT";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("killed it"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(program->running());
}

TEST_F(Runner, ACommandThatCannotRunSaysWhyOnItsStandardError)
{
    start({"/nonexistent/voltprobe"});
    EXPECT_EQ(program->read_line(1s), std::nullopt);
    EXPECT_EQ(program->stop(SIGKILL), 127 << 8);
    EXPECT_EQ(program->read_stderr(),
              "vboard: cannot run /nonexistent/voltprobe: No such file or directory\n");
}

} // namespace
