// The virtual board read as the monitors read it, by a plain poll/read
// client: each kernel behaviour the board promises, checked here, so that a
// change to the fake that breaks fidelity fails here and not as a mystery in
// a program's suite.
#include "board_test.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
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
        return poll(&p, 1, static_cast<int>(timeout.count())) > 0 ? p.revents : short{0};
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

using testing_support::read_attribute;
using testing_support::write_attribute;

using Board = BoardTest;

// One row of a table of the kernel's behaviours (conformance/), which the
// real-kernel lane runs against the kernel's own attributes: its number, its
// name, and its steps as the table's file writes them. Number 0 stands for a
// table that could not be read, its name for why.
struct Row {
    int number;
    std::string name;
    std::vector<std::string> steps;
};

std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << r.number << " " << r.name;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The parts of a text between the separators, each trimmed, empty ones left
// out.
std::vector<std::string> parts_of(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        if (!trimmed(part).empty())
            parts.push_back(trimmed(part));
    return parts;
}

// The rows of a table's file, read here by the judge itself as the clients
// read the file (conformance/table.hpp), never through a client: blank
// lines and those that start with # are no rows; NAME | STEP; STEP; ...,
// each step's words split at blanks and joined by one.
std::vector<Row> table_rows(const std::string& table)
{
    std::ifstream in(table);
    if (!in)
        return {{0, "cannot read " + table, {}}};
    std::vector<Row> rows;
    int line_number = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_number;
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        const auto bar = text.find('|');
        if (bar == std::string::npos)
            return {{0, table + ":" + std::to_string(line_number) + ": a row without a bar", {}}};
        Row row{static_cast<int>(rows.size()) + 1, trimmed(text.substr(0, bar)), {}};
        for (const std::string& step : parts_of(text.substr(bar + 1), ';')) {
            std::string words;
            for (const std::string& word : parts_of(step, ' '))
                words += (words.empty() ? "" : " ") + word;
            row.steps.push_back(words);
        }
        rows.push_back(row);
    }
    return rows;
}

const std::vector<Row>& gpio_rows()
{
    static const std::vector<Row> rows = table_rows(GPIO_TABLE);
    return rows;
}

const std::vector<Row>& adc_rows()
{
    static const std::vector<Row> rows = table_rows(ADC_TABLE);
    return rows;
}

// The steps a run of the row reports, in order, as its client's lines name
// them after "step N.": "I - STEP", and "I round R - STEP" for each step of
// round R of a repeat, which takes the rest of the row.
std::vector<std::string> expected_steps(const Row& row)
{
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        steps.push_back(std::to_string(i + 1) + " - " + row.steps[i]);
        if (row.steps[i].rfind("repeat ", 0) != 0)
            continue;
        const int times = std::atoi(row.steps[i].c_str() + 7);
        for (int round = 1; round <= times; ++round)
            for (std::size_t j = i + 1; j < row.steps.size(); ++j)
                steps.push_back(std::to_string(j + 1) + " round " + std::to_string(round) + " - " +
                                row.steps[j]);
        break;
    }
    return steps;
}

// A step as a failure names it: "I - STEP[: SAW]" or "I round R - STEP[: SAW]"
// as "step I 'STEP'" or "round R, step I 'STEP'".
std::string step_named(const std::string& reported)
{
    const auto dash = reported.find(" - ");
    if (dash == std::string::npos)
        return "'" + reported + "'";
    std::string at = reported.substr(0, dash);
    const auto round = at.find(" round ");
    const std::string prefix =
        round == std::string::npos ? "" : "round " + at.substr(round + 7) + ", ";
    if (round != std::string::npos)
        at.resize(round);
    const std::string step = reported.substr(dash + 3);
    return prefix + "step " + at + " '" + step.substr(0, step.find(": ")) + "'";
}

// Why the step lines of a client's run ("step N.I - STEP: SAW") do not show
// each step of the row, repeats expanded, ran to its end in order and said
// what it saw; empty when they do.
std::string unreported_step(const Row& row, const std::string& out)
{
    const std::string mine = "step " + std::to_string(row.number) + ".";
    std::vector<std::string> reported;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(mine, 0) == 0)
            reported.push_back(line.substr(mine.size()));
    const std::vector<std::string> wanted = expected_steps(row);
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (k >= reported.size())
            return step_named(wanted[k]) + " did not report";
        if (reported[k] == wanted[k] + ":")
            return step_named(wanted[k]) + " reported nothing it saw";
        if (reported[k].rfind(wanted[k] + ": ", 0) != 0)
            return step_named(wanted[k]) + " did not report (" + step_named(reported[k]) +
                   " reported in its place)";
    }
    if (reported.size() > wanted.size())
        return step_named(reported[wanted.size()]) + " reported, which the row does not hold";
    return {};
}

// The rows of a table as its client lists them ("N - NAME" a line), or one
// row numbered 0 that says what the client said instead.
std::vector<Row> listed_rows(const char* client, const char* table)
{
    const std::string command = std::string("'") + client + "' --list '" + table + "' 2>&1";
    std::string out;
    int status = -1;
    if (std::FILE* list = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, list) != nullptr)
            out += buffer;
        status = pclose(list);
    }
    std::vector<Row> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto dash = line.find(" - ");
        if (dash != std::string::npos)
            rows.push_back({std::atoi(line.c_str()), line.substr(dash + 3), {}});
    }
    if (status != 0 || rows.empty())
        return {{0,
                 command + " ended with " +
                     (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "a signal") + ": " +
                     out,
                 {}}};
    return rows;
}

// Each client lists the rows of its table, as the judge reads them from the
// file, and no other.
TEST(Tables, EachClientListsTheRowsOfItsTable)
{
    for (const auto& [client, table] :
         {std::pair<const char*, const char*>{GPIO_CONFORMANCE, GPIO_TABLE},
          {ADC_CONFORMANCE, ADC_TABLE}}) {
        std::vector<std::string> read;
        for (const Row& row : table_rows(table))
            read.push_back(std::to_string(row.number) + " - " + row.name);
        std::vector<std::string> listed;
        for (const Row& row : listed_rows(client, table))
            listed.push_back(std::to_string(row.number) + " - " + row.name);
        EXPECT_EQ(listed, read) << client;
    }
}

// All that a client printed, and its status.
struct ClientRun {
    int status = -1;
    std::string out;
};

ClientRun finish(vboard::Program& client)
{
    ClientRun run;
    // A bound on a hang, inside the suite's own: a deviation's run waits
    // out each report that does not come, and a loaded machine slows the
    // rest.
    run.status = client.wait(150s).value_or(-1);
    while (auto line = client.read_line(0ms))
        run.out += *line + "\n";
    run.out += client.read_stderr();
    return run;
}

// The client's line for row N: "ok N - NAME", "not ok N - NAME: why" or
// "ok N - NAME # skip: why"; empty when it printed none.
std::string row_line(const ClientRun& run, int number)
{
    const std::string ok = "ok " + std::to_string(number) + " - ";
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(ok, 0) == 0 || line.rfind("not " + ok, 0) == 0)
            return line;
    return {};
}

bool skipped(const std::string& line)
{
    return line.find(" # skip: ") != std::string::npos;
}

// What is wrong with a client's run of the row, said once: its own line when
// it failed, with the step and what it expected and saw; "not ok N - NAME:
// WHY" when the row's line is "ok" but a step of the row did not report (it
// did not run, or returned before its end); all the client printed when it
// printed no line for the row. Empty when nothing is, or the row was
// skipped.
std::string row_failure(const ClientRun& run, const Row& row)
{
    const std::string line = row_line(run, row.number);
    const std::string ok = "ok " + std::to_string(row.number) + " - " + row.name;
    if (line.empty())
        return "no line for row " + std::to_string(row.number) + "; status " +
               std::to_string(run.status) + ", the client printed:\n" + run.out;
    if (line.rfind("not ok ", 0) == 0 || skipped(line))
        return skipped(line) ? "" : line;
    if (line != ok)
        return "expected the line '" + ok + "', saw '" + line + "'";
    const std::string why = unreported_step(row, run.out);
    return why.empty() ? "" : "not " + ok + ": " + why;
}

// Runs one row of the table with the client's command, and judges it: the
// row's line and every step of the row, as the table's file holds it.
#define EXPECT_ROW_PASSES(command)                                                                 \
    do {                                                                                           \
        if (GetParam().number == 0)                                                                \
            FAIL() << GetParam().name;                                                             \
        start(command);                                                                            \
        const ClientRun run = finish(*program);                                                    \
        program.reset();                                                                           \
        const std::string line = row_line(run, GetParam().number);                                 \
        if (skipped(line))                                                                         \
            GTEST_SKIP() << line;                                                                  \
        const std::string why = row_failure(run, GetParam());                                      \
        if (!why.empty())                                                                          \
            ADD_FAILURE() << why;                                                                  \
        else if (run.status != 0)                                                                  \
            ADD_FAILURE() << "status " << run.status << ", the client printed:\n" << run.out;      \
    } while (0)

class GpioInterface : public BoardTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(GpioInterface, BehavesAsTheKernelDoes)
{
    board->emulate_gpio_interface();
    EXPECT_ROW_PASSES(
        (std::vector<std::string>{GPIO_CONFORMANCE, "--pin", vboard::gpio_pin_path, "--row",
                                  std::to_string(GetParam().number), GPIO_TABLE}));
}

INSTANTIATE_TEST_SUITE_P(Table, GpioInterface, ::testing::ValuesIn(gpio_rows()),
                         [](const auto& row) { return "Row" + std::to_string(row.param.number); });

// adc_conformance's converter setter on the virtual board: a script that hands
// its words to a thread of the test through a FIFO, and ends once the thread
// has changed the board accordingly.
class ConverterControl
{
public:
    explicit ConverterControl(vboard::VirtualBoard& board) : board_(board)
    {
        char name[] = "/tmp/adc-control-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        folder_ = name;
        if (mkfifo((folder_ + "/words").c_str(), 0600) != 0 ||
            mkfifo((folder_ + "/answer").c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo in " + folder_ + " failed");
        std::ofstream(program()) << "#!/bin/sh\necho \"$*\" >" << folder_
                                 << "/words\nread -r answer <" << folder_
                                 << "/answer\n[ \"$answer\" = ok ]\n";
        chmod(program().c_str(), 0755);
        thread_ = std::thread([this] { serve(); });
    }
    ~ConverterControl()
    {
        std::ofstream(folder_ + "/words") << "quit\n";
        thread_.join();
        for (const char* file : {"/words", "/answer", "/control"})
            unlink((folder_ + file).c_str());
        rmdir(folder_.c_str());
    }
    ConverterControl(const ConverterControl&) = delete;
    ConverterControl& operator=(const ConverterControl&) = delete;

    std::string program() const { return folder_ + "/control"; }

private:
    void serve()
    {
        for (;;) {
            std::string words;
            std::getline(std::ifstream(folder_ + "/words"), words);
            if (words == "quit")
                return;
            bool done = true;
            try {
                change(words);
            } catch (const std::exception&) {
                done = false;
            }
            answer(done ? "ok\n" : "no\n");
        }
    }

    // To the script waiting for it, if it is still there within 5 s.
    void answer(const std::string& text) const
    {
        for (int i = 0; i < 500; ++i) {
            const int fd = open((folder_ + "/answer").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const bool whole =
                    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                close(fd);
                if (whole)
                    return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    void change(const std::string& words)
    {
        std::istringstream in(words);
        std::string word, a, b;
        in >> word >> a >> b;
        if (word == "absent") {
            board_.set_adc_absent();
        } else if (word == "failing") {
            board_.set_adc_failing();
        } else if (word == "sweep") {
            const auto end = std::chrono::steady_clock::now() + 1s;
            while (std::chrono::steady_clock::now() < end) {
                board_.set_adc(a + "\n");
                board_.set_adc(b + "\n");
            }
        } else {
            board_.set_adc(word + "\n");
        }
    }

    vboard::VirtualBoard& board_;
    std::string folder_;
    std::thread thread_;
};

class ConverterAttribute : public BoardTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(ConverterAttribute, BehavesAsTheKernelDoes)
{
    ConverterControl control(*board);
    EXPECT_ROW_PASSES(
        (std::vector<std::string>{ADC_CONFORMANCE, "--set-converter", control.program(), "--row",
                                  std::to_string(GetParam().number), ADC_TABLE}));
}

INSTANTIATE_TEST_SUITE_P(Table, ConverterAttribute, ::testing::ValuesIn(adc_rows()),
                         [](const auto& row) { return "Row" + std::to_string(row.param.number); });

// Both tables on a board laid out as Debian 6.1's gpio-mockup with a
// dynamic base leaves it (the button is line 30 of a chip at 992, global
// 1022) with the converter the second IIO device: the clients pointed at
// that line and that device, the rows as they are. Each table's rows are
// shared out among cases that ctest runs side by side, share K of N holding
// rows K, K + N, ...; each case runs its rows in one client, one after
// another on one board, so that each row starts from what the last left,
// as a whole table's run does. (A GPIO row waits out the time-outs of its
// "wait D none" steps, a converter's sweep lasts a second: one run of the
// whole table took 10 s.)
struct Share {
    bool converter;
    int share;
    int of;
};

std::ostream& operator<<(std::ostream& os, const Share& s)
{
    return os << (s.converter ? "converter" : "gpio") << " rows " << s.share << " of " << s.of;
}

// How many cases share out the GPIO table's rows, and the converter's.
constexpr int gpio_shares = 8;
constexpr int adc_shares = 2;

std::vector<Share> shares()
{
    std::vector<Share> all;
    for (int k = 1; k <= gpio_shares; ++k)
        all.push_back({false, k, gpio_shares});
    for (int k = 1; k <= adc_shares; ++k)
        all.push_back({true, k, adc_shares});
    return all;
}

class TheTables : public BoardTest, public ::testing::WithParamInterface<Share>
{
};

TEST_P(TheTables, HoldOnAChipAtADynamicBaseAndASecondConverter)
{
    const Share share = GetParam();
    const std::vector<Row>& rows = share.converter ? adc_rows() : gpio_rows();
    if (rows.front().number == 0)
        FAIL() << rows.front().name;
    std::vector<Row> mine;
    std::string numbers;
    for (const Row& row : rows) {
        if ((row.number - share.share) % share.of == 0) {
            mine.push_back(row);
            numbers += (numbers.empty() ? "" : ",") + std::to_string(row.number);
        }
    }
    ASSERT_FALSE(mine.empty()) << share;
    ClientRun run;
    if (share.converter) {
        board->add_iio_device("other-adc", "17\n");
        ConverterControl control(*board);
        start({ADC_CONFORMANCE, "--set-converter", control.program(), "--dir",
               "/sys/bus/iio/devices/iio:device1", "--row", numbers, ADC_TABLE});
        run = finish(*program);
        program.reset();
        EXPECT_EQ(read_attribute("/sys/bus/iio/devices/iio:device0/name"), "other-adc\n");
    } else {
        board->emulate_gpio_interface({vboard::GpioChip{992, 32, "gpio-mockup-A", true}});
        start({GPIO_CONFORMANCE, "--pin", vboard::gpio_pin_path, "--line", "1022", "--row", numbers,
               GPIO_TABLE});
        run = finish(*program);
        program.reset();
    }
    std::size_t skips = 0;
    for (const Row& row : mine) {
        const std::string why = row_failure(run, row);
        if (!why.empty())
            ADD_FAILURE() << why;
        skips += skipped(row_line(run, row.number)) ? 1u : 0u;
    }
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(std::to_string(mine.size() - skips) + " passed, 0 failed"),
              std::string::npos)
        << run.out;
    if (skips > 0 && !HasFailure())
        GTEST_SKIP() << skips << " of the rows skipped:\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(DynamicBase, TheTables, ::testing::ValuesIn(shares()), [](const auto& s) {
    return std::string(s.param.converter ? "Converter" : "Gpio") + std::to_string(s.param.share) +
           "of" + std::to_string(s.param.of);
});

// The checker checked: the GPIO line or the converter made to deviate from
// the kernel's in one known way (conformance/deviation_shim.cpp, loaded into
// the client), the whole table run with the deviation. Exactly the row
// written for that behaviour fails, saying what it expected and saw; every
// other row passes, as each does without the deviation (Table/GpioInterface
// and Table/ConverterAttribute).
struct Deviation {
    const char* name;
    bool converter;
    const char* row;
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const Deviation& d)
{
    return os << d.name;
}

// How many boards side by side share out a GPIO table's rows.
constexpr int gpio_boards = 8;

class TableCatches : public BoardTest, public ::testing::WithParamInterface<Deviation>
{
protected:
    const char* table() const { return GetParam().converter ? ADC_TABLE : GPIO_TABLE; }
    const std::vector<Row>& rows() const { return GetParam().converter ? adc_rows() : gpio_rows(); }

    // The client's command with the deviation loaded.
    std::vector<std::string> deviant() const
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {"env", std::string("LD_PRELOAD=") + DEVIATION_SHIM,
                std::string("CONFORMANCE_DEVIATION=") + GetParam().name,
                "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                    ":verify_asan_link_order=0"};
    }

    // Each row's line, by number, from a run of the whole table. The GPIO
    // rows are shared out among boards of their own side by side (vboard
    // run, each with the sysfs GPIO interface and the line unexported), each
    // board running its rows one after another, so that the run takes about
    // as long as its slowest share; the converter's rows run on the test's
    // board, whose converter the setter changes.
    std::map<int, std::string> run_table()
    {
        std::string out;
        if (GetParam().converter) {
            ConverterControl control(*board);
            auto command = deviant();
            command.insert(command.end(),
                           {ADC_CONFORMANCE, "--set-converter", control.program(), ADC_TABLE});
            start(command);
            out = finish(*program).out;
            program.reset();
        } else {
            const int rows = static_cast<int>(gpio_rows().size());
            std::deque<vboard::Program> boards;
            for (int first = 1; first <= gpio_boards; ++first) {
                std::vector<std::string> command = {
                    VBOARD_BIN, "run",
                    "--adc",    "absent",
                    "--button", "unexported",
                    "--",       "sh",
                    "-c",       "rows=$1; shift; for row in $rows; do \"$@\" --row $row; done",
                    "sh",       ""};
                for (int row = first; row <= rows; row += gpio_boards)
                    command.back() += std::to_string(row) + " ";
                for (const std::string& word : deviant())
                    command.push_back(word);
                command.insert(command.end(),
                               {GPIO_CONFORMANCE, "--pin", vboard::gpio_pin_path, GPIO_TABLE});
                boards.emplace_back(command);
            }
            for (vboard::Program& share : boards)
                out += finish(share).out;
        }
        out_ = out;
        std::map<int, std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const bool ok = line.rfind("ok ", 0) == 0;
            if (ok || line.rfind("not ok ", 0) == 0)
                lines[std::atoi(line.c_str() + (ok ? 3 : 7))] = line;
        }
        return lines;
    }

    // All that the last run of the table printed.
    std::string out_;
};

TEST_P(TableCatches, ExactlyTheRowWrittenForIt)
{
    int target = 0;
    for (const Row& row : rows())
        if (row.name == GetParam().row)
            target = row.number;
    ASSERT_NE(target, 0) << "no row named '" << GetParam().row << "' in " << table();

    const auto lines = run_table();
    std::string all;
    for (const auto& [number, line] : lines)
        all += line + "\n";
    ASSERT_EQ(lines.size(), rows().size()) << all;
    const std::string& caught = lines.at(target);
    if (caught.rfind("not ok ", 0) != 0)
        ADD_FAILURE() << "the row written for " << GetParam().name << " passed with it: " << caught;
    else
        EXPECT_NE(caught.find(GetParam().message), std::string::npos)
            << "expected the row to fail with \"" << GetParam().message << "\"; it said\n"
            << caught;
    // Every other row passes, each of its steps reported.
    for (const Row& row : rows()) {
        if (row.number != target) {
            EXPECT_EQ(row_failure({0, out_}, row), "") << "with the deviation";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Deviations, TableCatches,
    ::testing::Values(
        // A wait that should wake.
        Deviation{"blocked-wait-sleeps", false,
                  "an edge arriving while a wait is already blocked wakes it",
                  // At either of its waits, each a 'wait a pri pin L' (a
                  // loaded machine may let the first find its edge at once).
                  "': expected POLLPRI|POLLERR, saw a time-out"},
        // A wait that should not.
        Deviation{"none-edge-reports", false, "none: no report at all",
                  "'wait a none': expected a time-out, saw POLLPRI|POLLERR"},
        // A read.
        Deviation{"read-skips-a-byte", false,
                  "one byte at a time: the level, the newline, then end of file",
                  "'bytes a 0': expected \"\\n\" from read 2 after \"0\", saw end of file"},
        // A write's error.
        Deviation{"edge-takes-any-word", false, "the line's files take only their words",
                  "'write edge sideways EINVAL': expected writing \"sideways\" to edge to give "
                  "EINVAL, saw ok"},
        // A fresh open's report, on an attribute other than value.
        Deviation{"edge-never-reports", false,
                  "a fresh open of direction, edge or active_low reports as one of value does",
                  "'wait e pri': expected POLLPRI|POLLERR, saw a time-out"},
        // A line exported twice.
        Deviation{"export-taken-twice", false, "export takes the line's number once",
                  "'write export 30 EBUSY': expected writing \"30\" to export to give EBUSY, saw "
                  "ok"},
        // A converter's read torn by a change.
        Deviation{"converter-read-torn", true,
                  "a reader in a tight loop never sees an empty or partial value while the "
                  "value changes fast",
                  "'tight 7 4095': expected \"7\\n\" or \"4095\\n\" on every read, saw "},
        // A wait on a line gone that reports POLLERR without POLLPRI, which
        // a client taking POLLERR alone for a report passes.
        Deviation{"unexported-wait-reports-err-alone", false,
                  "unexported while open: waits report at once and reads fail",
                  "step 7 'wait a pri': expected POLLPRI|POLLERR, saw POLLERR"},
        // Reads that go on after the line's unexport: the row's read after
        // it alone catches them.
        Deviation{"unexported-reads-go-on", false,
                  "unexported while open: waits report at once and reads fail",
                  "step 9 'read a ENODEV': expected ENODEV, saw \"0\\n\""},
        // A file held open across the converter's removal that reads the
        // converter once it is back: the row's read after the return alone
        // catches it.
        Deviation{"converter-back-reads-afresh", true,
                  "a file held open when the converter goes reads ENODEV, also once it is back",
                  "step 7 'read a ENODEV': expected ENODEV, saw \"9\\n\""}),
    [](const auto& d) {
        std::string name;
        for (const char* c = d.param.name; *c != '\0'; ++c)
            if (*c != '-')
                name += *c;
        return name;
    });

// A client that ran no row has checked nothing, and says so with its status.
TEST_F(Board, AClientThatRunsNoRowFails)
{
    char name[] = "/tmp/empty-table-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string comment = "# no rows\n";
    ASSERT_EQ(write(fd, comment.data(), comment.size()), static_cast<ssize_t>(comment.size()));
    close(fd);
    for (std::vector<std::string> client :
         {std::vector<std::string>{GPIO_CONFORMANCE, "--pin", vboard::gpio_pin_path, name},
          std::vector<std::string>{ADC_CONFORMANCE, "--set-converter", "/bin/true", name}}) {
        start(client);
        const ClientRun run = finish(*program);
        program.reset();
        EXPECT_EQ(run.status, 1 << 8) << client[0] << ": " << run.out;
        EXPECT_NE(run.out.find("0 passed, 0 failed"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("has no row to run"), std::string::npos) << run.out;
    }
    unlink(name);
}

// The device's folder holds the attribute and its name alone. (A kernel's
// driver shows more; what the attribute does is the table's.)
TEST_F(Board, ConverterHasItsAttributeAlone)
{
    board->set_adc("5\n");
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator("/sys/bus/iio/devices/iio:device0"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in_voltage0_raw", "name"}));
}

const std::string active_low = std::string(vboard::gpio_dir) + "/active_low";

// With the button pulling the pin low, the line reads 1 at rest.
TEST_F(Board, ActiveLowWiringPutsTheButtonOnThePinInverted)
{
    board->set_wiring(vboard::Wiring::active_low);
    board->export_line("0");
    EXPECT_EQ(board->pin(), "1");
    EXPECT_EQ(read_attribute(vboard::gpio_value_path), "1\n") << "released, active_low 0";
    Reader value(vboard::gpio_value_path);
    value.read_all();
    board->edge_to("1");
    EXPECT_EQ(value.wait(hang_limit), POLLPRI | POLLERR);
    EXPECT_EQ(value.read_all(), "0\n") << "pressed pulls the pin low";
    EXPECT_EQ(board->value_text(), "0") << "the board's value, as the file reads it";
    board->set_wiring(vboard::Wiring::active_high);
    EXPECT_EQ(board->pin(), "1") << "still pressed, now driving the pin high";
}

// An edge the board makes (the player's, vboard set's) wakes a wait already
// blocked, as the table's rows see one of the pin's do.
TEST_F(Board, AnEdgeFromTheBoardWakesABlockedWait)
{
    board->export_line("0");
    Reader value(vboard::gpio_value_path);
    value.read_all();
    std::atomic<bool> waiting{false};
    board->listen_to_readers([&](vboard::BoardState::Listening what, unsigned long) {
        waiting = waiting || what == vboard::BoardState::Listening::line;
    });
    std::atomic<short> woke{-1};
    std::thread waiter([&] { woke = value.wait(hang_limit); });
    // The edge comes once the wait is under way: the board has answered the
    // kernel's poll request with nothing pending, and the kernel put the
    // wait on the file's queue before it asked.
    const bool under_way = eventually([&] { return waiting.load(); });
    const auto edge_at = std::chrono::steady_clock::now();
    board->set_level("1");
    waiter.join();
    ASSERT_TRUE(under_way) << "the wait never reached the board";
    EXPECT_EQ(woke, POLLPRI | POLLERR);
    // A wait nobody woke still reports the edge, at its time-out: the
    // kernel's poll looks at the file once more before it returns.
    EXPECT_LT(std::chrono::steady_clock::now() - edge_at, hang_limit / 2)
        << "the wait ran to its time-out";
}

// What vboard set hands the board, applied whole under the board's lock.
TEST_F(Board, TheControlFileTakesIntents)
{
    board->set_wiring(vboard::Wiring::active_low);
    board->export_line("0");
    Reader value(vboard::gpio_value_path);
    EXPECT_EQ(value.read_all(), "1\n") << "released, pulled up";
    ASSERT_EQ(write_attribute(vboard::board_control_path, "edge 1"), 0);
    EXPECT_EQ(value.wait(hang_limit), POLLPRI | POLLERR);
    EXPECT_EQ(value.read_all(), "0\n") << "pressed pulls the line low";
    EXPECT_EQ(board->pin(), "0");
    ASSERT_EQ(write_attribute(vboard::board_control_path, "level 1\n"), 0);
    EXPECT_EQ(value.wait(0ms), 0) << "the level the button has raises nothing";
    ASSERT_EQ(write_attribute(vboard::board_control_path, "edge 1"), 0);
    EXPECT_EQ(value.wait(hang_limit), POLLPRI | POLLERR) << "an edge to where it is bounces";
    ASSERT_EQ(write_attribute(vboard::board_control_path, "level 0"), 0);
    EXPECT_EQ(value.read_all(), "1\n");
    ASSERT_EQ(write_attribute(vboard::board_control_path, "adc 1234\n"), 0);
    EXPECT_EQ(read_attribute(vboard::adc_path), "1234\n");
    ASSERT_EQ(write_attribute(vboard::board_control_path, "adc-absent"), 0);
    EXPECT_FALSE(std::filesystem::exists(vboard::adc_path));
    for (const char* refused : {"edge 2", "press", "level", "adc"})
        EXPECT_EQ(write_attribute(vboard::board_control_path, refused), EINVAL) << refused;
}

// A line the board exports itself is as a set-up leaves it, whatever was
// written to it before.
TEST_F(Board, ExportMakesTheLineAppearWhole)
{
    EXPECT_NE(access(vboard::gpio_dir, F_OK), 0) << "exported before the export";
    board->export_line("1");
    EXPECT_EQ(read_attribute(vboard::gpio_value_path), "1\n");
    ASSERT_EQ(write_attribute(active_low, "1"), 0);
    board->unexport_line();
    EXPECT_NE(access(vboard::gpio_dir, F_OK), 0) << "still there after the unexport";
    board->export_line("0");
    const std::string dir = vboard::gpio_dir;
    EXPECT_EQ(read_attribute(dir + "/direction"), "in\n");
    EXPECT_EQ(read_attribute(dir + "/edge"), "both\n");
    EXPECT_EQ(read_attribute(active_low), "0\n");
}

// Texts as sysfs bounds them: an attribute shows at most one page less a
// byte, and a command's text beyond that is refused whole (E2BIG), never
// applied cut.
TEST_F(Board, TextsAreBoundedAsSysfsBoundsThem)
{
    board->set_adc(std::string(10000, '7'));
    EXPECT_EQ(read_attribute(vboard::adc_path), std::string(vboard::attribute_limit, '7'));
    const std::string at_limit(vboard::attribute_limit, '8');
    ASSERT_EQ(write_attribute(vboard::board_control_path, "adc " + at_limit), 0);
    EXPECT_EQ(read_attribute(vboard::adc_path), at_limit);
    for (const std::size_t size : {vboard::attribute_limit + 1, std::size_t(1) << 20}) {
        EXPECT_EQ(write_attribute(vboard::board_control_path, "adc " + std::string(size, '9')),
                  E2BIG)
            << size;
        EXPECT_EQ(read_attribute(vboard::adc_path), at_limit) << size;
    }
    // Readers of the longest text, each with its own position in it.
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < 200; ++i) {
        readers.push_back(std::make_unique<Reader>(vboard::adc_path));
        ASSERT_GE(readers.back()->fd(), 0) << i;
        char byte = 0;
        ASSERT_EQ(read(readers.back()->fd(), &byte, 1), 1);
    }
    board->set_adc("5\n");
    EXPECT_EQ(readers.front()->read_all(), "5\n");
}

// A command run as another user, as the package's units run the monitors.
std::vector<std::string> as_user(std::vector<std::string> command)
{
    command.insert(command.begin(),
                   {"setpriv", "--reuid=1001", "--regid=1001", "--clear-groups", "--"});
    return command;
}

// Whether this board can run a command as user 1001: a board made by root
// can, one in a user namespace that maps one user cannot.
bool other_users_here()
{
    vboard::Program probe(as_user({"true"}));
    return probe.wait(hang_limit) == 0;
}

// The kernel checks the modes shown for every process on the board, as it
// checks sysfs's: another user reads and lists what the modes let anyone
// read, and is refused the board's own files. (What such a user may do with
// the line's attributes is the table's.)
TEST_F(Board, AnotherUserReadsWhatTheModesAllowAndIsRefusedTheRest)
{
    if (!other_users_here())
        GTEST_SKIP() << "no user but this one on this board (made in a user namespace)";
    board->emulate_gpio_interface();
    board->export_line("1");
    board->set_adc("1234\n");
    start(as_user({"sh", "-c",
                   "cat /sys/bus/iio/devices/iio:device0/in_voltage0_raw "
                   "/sys/bus/iio/devices/iio:device0/name /sys/class/gpio/gpiochip0/label && "
                   "ls /sys/class/gpio && "
                   "for f in /sys/bus/.vboard/pin /sys/bus/.vboard/control; do "
                   "(echo 0 >$f) 2>/dev/null && echo wrote $f; done; "
                   "cat /sys/bus/.vboard/pin 2>/dev/null || echo no pin"}));
    EXPECT_EQ(program->wait(hang_limit), 0) << program->read_stderr();
    std::vector<std::string> lines;
    while (auto line = program->read_line(0ms))
        lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"1234", "vboard-adc", "vboard-gpio", "export",
                                               "gpio30", "gpiochip0", "unexport", "no pin"}));
    EXPECT_EQ(board->pin(), "1") << "the pin written";
}

// The chips of Debian 6.1's gpio-mockup with a dynamic base: the button on
// line 30 of a chip at 992, global number 1022.
const vboard::GpioChip mockup_chip{992, 32, "gpio-mockup-A", true};
constexpr int mockup_line = 1022;
const std::string mockup_dir = "/sys/class/gpio/gpio1022";

std::string resolved(const std::string& path)
{
    std::error_code error;
    return std::filesystem::canonical(path, error).string();
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

TEST_F(Board, AChipAtADynamicBaseHoldsTheButtonsLineAtItsGlobalNumber)
{
    board->emulate_gpio_interface({mockup_chip, {1100, 8, "second", true}});
    EXPECT_EQ(board->line_number(), mockup_line);
    EXPECT_EQ(board->line_dir(), mockup_dir);
    EXPECT_EQ(read_attribute("/sys/class/gpio/gpiochip992/base"), "992\n");
    EXPECT_EQ(read_attribute("/sys/class/gpio/gpiochip992/ngpio"), "32\n");
    EXPECT_EQ(read_attribute("/sys/class/gpio/gpiochip992/label"), "gpio-mockup-A\n");
    EXPECT_EQ(read_attribute("/sys/class/gpio/gpiochip1100/label"), "second\n");
    // 30 and 1108 are on no chip: refused. 1000, 1023 and 1100 are lines of
    // the chips other than the button's, and export as the kernel exports
    // every line: each its folder under its own chip's, and no folder of
    // the button's.
    for (const char* none : {"30", "1108"})
        EXPECT_EQ(write_attribute("/sys/class/gpio/export", none), EINVAL) << none;
    const std::string platform = std::string(vboard::board_devices_dir) + "/platform/";
    for (const auto& [other, chip] : {std::pair{"1000", "vboard-gpio.0/gpiochip0"},
                                      std::pair{"1023", "vboard-gpio.0/gpiochip0"},
                                      std::pair{"1100", "vboard-gpio.1/gpiochip1"}}) {
        const std::string dir = std::string("/sys/class/gpio/gpio") + other;
        ASSERT_EQ(write_attribute("/sys/class/gpio/export", other), 0) << other;
        EXPECT_EQ(resolved(dir), platform + chip + "/gpio/gpio" + other);
        EXPECT_EQ(read_attribute(dir + "/value"), "0\n") << other;
    }
    EXPECT_FALSE(std::filesystem::exists(mockup_dir));
    // The line shows at its global number alone; what it does then, its
    // export and unexport included, is the table's
    // (TheTablesHoldOnAChipAtADynamicBase...).
    ASSERT_EQ(write_attribute("/sys/class/gpio/export", "1022"), 0);
    EXPECT_FALSE(std::filesystem::exists(vboard::gpio_dir));
}

// As the kernel lays them out, the class and bus folders hold symbolic links
// to the devices' own folders, which stay reachable when a folder is bound
// over /sys/class/gpio or /sys/bus/iio/devices.
TEST_F(Board, ClassAndBusEntriesLinkToFoldersOutsideThem)
{
    board->emulate_gpio_interface({mockup_chip});
    board->add_iio_device("other-adc", "17\n");
    board->set_adc("1234\n");
    ASSERT_EQ(write_attribute("/sys/class/gpio/export", "1022"), 0);
    const std::string line = resolved(mockup_dir);
    const std::string chip = resolved("/sys/class/gpio/gpiochip992");
    const std::string converter = resolved("/sys/bus/iio/devices/iio:device1");
    for (const std::string& entry : {mockup_dir, std::string("/sys/class/gpio/gpiochip992"),
                                     std::string("/sys/bus/iio/devices/iio:device0"),
                                     std::string("/sys/bus/iio/devices/iio:device1")})
        EXPECT_TRUE(std::filesystem::is_symlink(entry)) << entry;
    for (const std::string& real : {line, chip, converter}) {
        EXPECT_TRUE(starts_with(real, vboard::board_devices_dir)) << real;
        EXPECT_TRUE(std::filesystem::is_directory(real)) << real;
    }
    // Where the kernel lays the devices' own folders out (board_paths.hpp):
    // the line under its chip's gpiochip0, the chip's class device under
    // gpio/, the converter (IIO device 0) under its host.
    const std::string platform =
        std::string(vboard::board_devices_dir) + "/" + vboard::platform_folder + "/";
    const std::string gpio_host = platform + vboard::gpio_host_prefix + "0/";
    EXPECT_EQ(line, gpio_host + vboard::chip_prefix + "0/" + vboard::gpio_folder + "/gpio1022");
    EXPECT_EQ(chip, gpio_host + vboard::gpio_folder + "/" + vboard::chip_prefix + "992");
    EXPECT_EQ(converter, platform + vboard::iio_host_prefix + "0/iio:device1");

    char folder[] = "/tmp/vboard-bind-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // In a mount namespace of its own, empty folders over both: the
    // resolved paths still reach the attributes.
    start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one script, in lines
           "mount --bind \"$1\" /sys/class/gpio && mount --bind \"$1\" /sys/bus/iio/devices && "
           "ls /sys/class/gpio /sys/bus/iio/devices && cat \"$2/value\" \"$3/in_voltage0_raw\" "
           "\"$3/name\" \"$4/label\"",
           "sh", folder, line, converter, chip});
    EXPECT_EQ(program->wait(hang_limit), 0) << program->read_stderr();
    std::vector<std::string> lines;
    while (auto text = program->read_line(0ms))
        lines.push_back(*text);
    EXPECT_EQ(lines, (std::vector<std::string>{"/sys/bus/iio/devices:", "", "/sys/class/gpio:", "0",
                                               "1234", "vboard-adc", "gpio-mockup-A"}));
    rmdir(folder);
}

// Every IIO device's folder names it; each probe takes the lowest number
// free, so a converter that comes back after others took the lower numbers
// gets the next one.
TEST_F(Board, IioDevicesAreNumberedAsTheCoreProbesThem)
{
    const auto device = [](int k) { return "/sys/bus/iio/devices/iio:device" + std::to_string(k); };
    board->set_converter_name("ads1015");
    board->set_adc("5\n");
    EXPECT_EQ(board->converter_number(), 0);
    board->add_iio_device("temp", "300\n");
    board->set_adc_absent();
    EXPECT_EQ(board->converter_number(), -1);
    board->add_iio_device("hum", "40\n");
    EXPECT_EQ(read_attribute(device(0) + "/name"), "hum\n") << "took the free 0";
    board->set_adc("6\n");
    EXPECT_EQ(board->converter_number(), 2);
    EXPECT_EQ(board->converter_dir(), device(2));
    const std::pair<int, const char*> expected[] = {{0, "hum"}, {1, "temp"}, {2, "ads1015"}};
    for (const auto& [k, name] : expected)
        EXPECT_EQ(read_attribute(device(k) + "/name"), std::string(name) + "\n") << k;
    EXPECT_EQ(read_attribute(device(1) + "/in_voltage0_raw"), "300\n");
    EXPECT_EQ(read_attribute(device(2) + "/in_voltage0_raw"), "6\n");
    EXPECT_FALSE(std::filesystem::exists(device(3)));
    struct stat st {
    };
    ASSERT_EQ(stat((device(1) + "/name").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(write_attribute(device(1) + "/name", "x"), EACCES);
    // A failing driver keeps its device and name (its reads are the table's).
    board->set_adc_failing();
    EXPECT_EQ(read_attribute(device(2) + "/name"), "ads1015\n");
}

} // namespace
