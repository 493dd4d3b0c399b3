// What the conformance clients share: the table file (NAME | STEP; STEP;
// ...), the run of its rows with one line each and a line for each step
// that ran, and the words of a failure.
#pragma once

#include <type_traits>

#include <algorithm>
#include <optional>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace conformance
{

// A step that did not go as the row says: what it expected, what it saw.
struct Failed {
    std::string why;
};

// A row that cannot run here (no other user to run a step as): said as
// "ok N - NAME # skip: why", which the kernel lane counts as no check run.
struct Skipped {
    std::string why;
};

inline Failed expected(const std::string& wanted, const std::string& seen)
{
    return Failed{"expected " + wanted + ", saw " + seen};
}

inline std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

inline std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        if (!trim(part).empty())
            parts.push_back(trim(part));
    return parts;
}

inline std::string error_name(int error)
{
    const std::map<int, const char*> names = {
        {EINVAL, "EINVAL"}, {EBUSY, "EBUSY"},     {EPERM, "EPERM"},   {ENODEV, "ENODEV"},
        {ENOENT, "ENOENT"}, {EACCES, "EACCES"},   {EIO, "EIO"},       {ENXIO, "ENXIO"},
        {EISDIR, "EISDIR"}, {ENOTDIR, "ENOTDIR"}, {EAGAIN, "EAGAIN"}, {EROFS, "EROFS"},
        {ERANGE, "ERANGE"}, {E2BIG, "E2BIG"},
    };
    const auto name = names.find(error);
    return name != names.end() ? name->second : "errno " + std::to_string(error);
}

// A word of the table that names an error, as EINVAL.
inline bool is_error_name(const std::string& word)
{
    return word.size() > 1 && word[0] == 'E' && word[1] >= 'A' && word[1] <= 'Z';
}

// Text as the table's messages show it: in quotes, a newline as \n.
inline std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
}

// What a step expects a read to give: the error a word names, or the word's
// text and a newline, as an attribute shows it.
inline std::string wanted_text(const std::string& word)
{
    return is_error_name(word) ? word : quoted(word + "\n");
}

// Reads the descriptor to its end: 0 and the text, or the read's errno.
inline int read_to_end(int fd, std::string& text)
{
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return n < 0 ? errno : 0;
}

// What one write(2) of a text to a file gave, as a shell's echo writes an
// attribute: 0, or the errno of the open (at_open) or of the write.
struct Written {
    int error = 0;
    bool at_open = false;
    // The bytes the write took, when it took some.
    std::size_t count = 0;
};

inline Written write_once(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return {errno, true};
    const ssize_t n = ::write(fd, text.data(), text.size());
    const Written written{n < 0 ? errno : 0, false, n < 0 ? 0 : static_cast<std::size_t>(n)};
    ::close(fd);
    return written;
}

// The escapes of a table's texts (a backslash and the letter) and what each
// stands for.
inline const std::string escapes = "nst\\0";
inline const std::string meant("\n \t\\\0", 5);

// A word of a step as the table writes it: \n is a newline, \s a space, \t a
// tab, \\ a backslash and \0 a NUL byte, so that a step can write text a
// blank would split, or bytes a C string would end at.
// Throws on any other escape.
inline std::string unescaped(const std::string& word)
{
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '\\') {
            out += word[i];
            continue;
        }
        const auto which = i + 1 < word.size() ? escapes.find(word[++i]) : std::string::npos;
        if (which == std::string::npos)
            throw std::runtime_error("'" + word +
                                     "' holds an escape other than \\n, \\s, \\t, \\\\, \\0");
        out += meant[which];
    }
    return out;
}

using Step = std::vector<std::string>;

// Word i of a step, which a step too short for its verb does not have.
inline const std::string& word_of(const Step& words, std::size_t i)
{
    if (i >= words.size())
        throw Failed{"'" + words.at(0) + "' needs more words"};
    return words[i];
}

struct Row {
    std::string name;
    std::vector<Step> steps;
};

inline std::vector<Row> read_table(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<Row> rows;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (trim(line).empty() || trim(line)[0] == '#')
            continue;
        const auto bar = line.find('|');
        if (bar == std::string::npos)
            throw std::runtime_error(path + ":" + std::to_string(number) + ": no '|'");
        Row row{trim(line.substr(0, bar)), {}};
        for (const std::string& step : split(line.substr(bar + 1), ';')) {
            Step words;
            for (const std::string& word : split(step, ' ')) {
                try {
                    words.push_back(unescaped(word));
                } catch (const std::runtime_error& e) {
                    throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
                }
            }
            row.steps.push_back(std::move(words));
        }
        if (row.steps.empty())
            throw std::runtime_error(path + ":" + std::to_string(number) + ": a row without steps");
        rows.push_back(std::move(row));
    }
    return rows;
}

// A step as the table writes it, its texts escaped again.
inline std::string joined(const Step& words)
{
    std::string out;
    for (const auto& word : words) {
        out += out.empty() ? "" : " ";
        for (const char c : word) {
            const auto which = meant.find(c);
            out +=
                which == std::string::npos ? std::string(1, c) : std::string("\\") + escapes[which];
        }
    }
    return out;
}

// What a step saw, as one line shows it: a newline as \n, any other control
// character as \xHH.
inline std::string shown(const std::string& text)
{
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (byte < 0x20 || byte == 0x7f)
            out += std::string("\\x") + hex[byte >> 4] + hex[byte & 15];
        else
            out += c;
    }
    return out;
}

// A step that ran to its end, said as the judge reads it: its position in
// the row (I, from 1), the round of a repeat it ran in (0: none), the step as
// the table writes it, and what it saw.
using Reporter =
    std::function<void(std::size_t i, int round, const std::string& step, const std::string& saw)>;

// A row's steps, a repeat taking the rest of the row; a failure names the
// step (and the round). Each step that ran to its end is reported with what
// it saw (the step's own answer), a repeat itself before its rounds.
inline void run_row(const Row& row, const std::function<std::string(const Step&)>& step,
                    const Reporter& report)
{
    const auto one = [&](std::size_t i, int round) {
        std::string saw;
        try {
            saw = step(row.steps[i]);
        } catch (const Failed& f) {
            throw Failed{(round > 0 ? "round " + std::to_string(round) + ", " : std::string()) +
                         "step " + std::to_string(i + 1) + " '" + joined(row.steps[i]) +
                         "': " + f.why};
        }
        report(i + 1, round, joined(row.steps[i]), saw);
    };
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        if (row.steps[i][0] != "repeat") {
            one(i, 0);
            continue;
        }
        const int times = std::stoi(word_of(row.steps[i], 1));
        report(i + 1, 0, joined(row.steps[i]),
               "the rest of the row " + std::to_string(times) + (times == 1 ? " time" : " times"));
        for (int round = 1; round <= times; ++round)
            for (std::size_t j = i + 1; j < row.steps.size(); ++j)
                one(j, round);
        return;
    }
}

// The descriptors a row's steps open, by the names the steps give them;
// every one is closed at the next reset and when the client ends.
class Descriptors
{
public:
    Descriptors() = default;
    ~Descriptors() { close_all(); }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    void keep(const std::string& name, int fd) { fds_[name] = fd; }
    int operator[](const std::string& name) const
    {
        const auto fd = fds_.find(name);
        if (fd == fds_.end())
            throw Failed{"no descriptor " + name};
        return fd->second;
    }
    void close_one(const std::string& name)
    {
        ::close((*this)[name]);
        fds_.erase(name);
    }
    void close_all()
    {
        for (const auto& [name, fd] : fds_)
            ::close(fd);
        fds_.clear();
    }

private:
    std::map<std::string, int> fds_;
};

// The command line every client shares, after its own options.
struct Options {
    std::string table;
    // The rows to run (--row), by number; all of them when empty. A 0 stands
    // for a number that was none, which the run refuses.
    std::vector<int> only;
    bool list = false;
};

// Runs the rows (or lists them), one line each: "ok N - NAME" or
// "not ok N - NAME: why", then "N passed, N failed". Before its row's line,
// each step that ran to its end prints "step N.I - STEP: SAW" (I its place in
// the row, STEP as the table writes it, SAW what it saw), or "step N.I round
// R - STEP: SAW" in round R of a repeat, so that a judge holding the table
// sees that every step ran. Exit status 0 when every row that ran passed, 1
// when one failed or none ran, 2 on a bad table.
inline int run_table(const char* program, const Options& options,
                     const std::function<void()>& reset,
                     const std::function<std::string(const Step&)>& step)
{
    std::vector<Row> rows;
    try {
        rows = read_table(options.table);
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        return 2;
    }
    for (const int only : options.only) {
        if (only < 1 || only > static_cast<int>(rows.size())) {
            std::cerr << program << ": --row takes 1 to " << rows.size() << "\n";
            return 2;
        }
    }
    if (options.list) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::cout << i + 1 << " - " << rows[i].name << "\n";
        return 0;
    }
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), number) == options.only.end())
            continue;
        const auto report = [number](std::size_t at, int round, const std::string& words,
                                     const std::string& saw) {
            std::cout << "step " << number << "." << at
                      << (round > 0 ? " round " + std::to_string(round) : std::string()) << " - "
                      << words << ":" << (saw.empty() ? "" : " " + shown(saw)) << std::endl;
        };
        std::string why;
        std::string skip;
        try {
            reset();
            run_row(rows[i], step, report);
        } catch (const Failed& f) {
            why = f.why;
        } catch (const Skipped& s) {
            skip = s.why;
        } catch (const std::exception& e) {
            why = std::string("a malformed step: ") + e.what();
        }
        if (!skip.empty()) {
            ++skipped;
            std::cout << "ok " << number << " - " << rows[i].name << " # skip: " << skip
                      << std::endl;
        } else if (why.empty()) {
            ++passed;
            std::cout << "ok " << number << " - " << rows[i].name << std::endl;
        } else {
            ++failed;
            std::cout << "not ok " << number << " - " << rows[i].name << ": " << why << std::endl;
        }
    }
    try {
        reset();
    } catch (const Failed&) {
        // The next run starts from a reset of its own.
    }
    std::cout << passed << " passed, " << failed << " failed"
              << (skipped > 0 ? ", " + std::to_string(skipped) + " skipped" : "") << std::endl;
    if (passed + failed == 0) {
        std::cerr << program << ": " << options.table << " has no row to run\n";
        return 1;
    }
    return failed == 0 ? 0 : 1;
}

// Takes the shared options; false on a word that is none of them.
inline bool shared_option(int argc, char** argv, int& i, Options& options)
{
    const std::string arg = argv[i];
    if (arg == "--list") {
        options.list = true;
        return true;
    }
    if (arg == "--row" && i + 1 < argc) {
        // N, or N,N,... : those rows, in the table's order.
        for (const std::string& number : split(argv[++i], ',')) {
            const bool digits =
                number.size() < 9 && number.find_first_not_of("0123456789") == std::string::npos;
            options.only.push_back(digits ? std::atoi(number.c_str()) : 0);
        }
        if (options.only.empty())
            options.only.push_back(0);
        return true;
    }
    if (options.table.empty() && !arg.empty() && arg[0] != '-') {
        options.table = arg;
        return true;
    }
    return false;
}

// What a client is called and takes besides the shared options: the folder
// it checks (with the kernel's own as the default) and the file that moves
// the input under test, which a run needs unless it only lists the rows.
struct Client {
    const char* program;
    const char* usage;
    const char* folder_option;
    std::string folder;
    const char* input_option;
    // An option of the client's own, with its default, handed to Checker
    // after the input; none when null.
    const char* own_option = nullptr;
    std::string own = {};
};

// A client's whole command line and run: Checker is built from the folder
// and the input file, and has reset() and step(words).
template <typename Checker> int client_main(int argc, char** argv, Client client)
{
    std::string input;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << client.usage;
            return 0;
        }
        if ((arg == client.input_option || arg == client.folder_option) && i + 1 < argc) {
            (arg == client.input_option ? input : client.folder) = argv[++i];
        } else if (client.own_option != nullptr && arg == client.own_option && i + 1 < argc) {
            client.own = argv[++i];
        } else if (!shared_option(argc, argv, i, options)) {
            std::cerr << client.program << ": unexpected argument " << arg << "\n" << client.usage;
            return 2;
        }
    }
    if (options.table.empty() || (input.empty() && !options.list)) {
        std::cerr << client.program << ": " << client.input_option << " and TABLE are needed\n"
                  << client.usage;
        return 2;
    }
    std::optional<Checker> made;
    try {
        if constexpr (std::is_constructible_v<Checker, std::string, std::string, std::string>)
            made.emplace(client.folder, input, client.own);
        else
            made.emplace(client.folder, input);
    } catch (const std::invalid_argument& e) {
        std::cerr << client.program << ": " << e.what() << "\n" << client.usage;
        return 2;
    }
    Checker& checker = *made;
    return run_table(
        client.program, options, [&] { checker.reset(); },
        [&](const Step& words) { return checker.step(words); });
}

} // namespace conformance
