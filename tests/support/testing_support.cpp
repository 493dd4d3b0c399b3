// The suites' shared helpers (testing_support.hpp).
#include "testing_support.hpp"

#include "lockstep.hpp"
#include "virtual_board.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testing_support
{

// Finds out whether a board can be had by making one and letting it go again. The answer is kept
// for the rest of the process, so the first call must come after main has entered the sandbox; an
// earlier one would keep the reason "not entered".
const std::string& gpio_line_error()
{
    static const std::string why = []() -> std::string {
        if (!sandbox_error().empty())
            return "no virtual board: " + sandbox_error();
        try {
            vboard::VirtualBoard board;
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }();
    return why;
}

// Returns 0 or an errno value. The text goes out in a single write, so the file receives it as one
// request, and a short write counts as EIO instead of being continued. The file must exist, as
// O_CREAT is not given.
int write_attribute(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const ssize_t n = write(fd, text.data(), text.size());
    // The error is taken before close, which may set errno itself.
    const int error = n < 0 ? errno : n == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    close(fd);
    return error;
}

// Reads to the end of the file and returns what arrived, even if a later read failed; only `error`
// tells an empty file from a failed open. Callers that do not care may pass null.
std::string read_attribute(const std::string& path, int* error)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int failed = fd < 0 ? errno : 0;
    char buffer[4096];
    ssize_t n = 0;
    // A failed open skips the loop. Otherwise it ends with n at 0 for the end of the file or below
    // 0 for an error, and the block after it relies on that difference.
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0) {
        failed = n < 0 ? errno : 0;
        close(fd);
    }
    if (error != nullptr)
        *error = failed;
    return text;
}

// Searches the folders of PATH in order, as a shell would, and returns the first strace that may
// be executed, or an empty string if there is none.
std::string strace_path()
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Builds the start of a command line: the emulator's words, if one is set, and then the program.
// The emulator is split at white space with no regard for quotes, so "emu -x" becomes two
// arguments.
std::vector<std::string> command_for(const char* built, const char* variable)
{
    std::vector<std::string> command;
    if (const char* emulator = std::getenv("MONITORS_EMULATOR")) {
        std::istringstream words(emulator);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    const char* chosen = std::getenv(variable);
    // A variable that is set but empty counts as unset, so the built program is used.
    command.push_back(chosen != nullptr && *chosen != '\0' ? chosen : built);
    return command;
}

bool emulated()
{
    const char* emulator = std::getenv("MONITORS_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

// The command is taken by value, so the caller's own list is left as it was.
std::vector<std::string> with_args(std::vector<std::string> command,
                                   const std::vector<std::string>& args)
{
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

namespace
{

// strace takes its first argument that is not an option as the program to run, so the options must
// all stand before it. strace must be installed, or the command begins with an empty name.
std::vector<std::string> under_strace(const std::vector<std::string>& program,
                                      std::vector<std::string> options,
                                      const std::string& trace_file)
{
    std::vector<std::string> argv = {strace_path(), "-f", "-o", trace_file};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

} // namespace

namespace
{

__extension__ typedef unsigned __int128 wide;

// The whole number rounded to 53 significant bits, the nearest tie to even,
// as a double holds it: its significand and the power of two after it.
std::pair<wide, int> to_53_bits(wide value)
{
    // Finds how many low bits must go for the rest to fit in 53.
    int shift = 0;
    while ((value >> shift) >= (static_cast<wide>(1) << 53))
        ++shift;
    // Small numbers are exact already. Returning here also keeps the shift by shift - 1 below from
    // being negative.
    if (shift == 0)
        return {value, 0};
    wide kept = value >> shift;
    const wide rest = value - (kept << shift);
    const wide half = static_cast<wide>(1) << (shift - 1);
    // For 2^53 + 1 one bit goes and the rest is exactly half: the kept part 2^52 is even and
    // stays. For 2^53 + 3 the kept part is odd and goes up. Rounding up may give 2^53 itself,
    // which still stands for the right value.
    if (rest > half || (rest == half && (kept & 1) != 0))
        ++kept;
    return {kept, shift};
}

} // namespace

const std::vector<CountLine>& documented_lines()
{
    // Many rows stand on either side of a rounding step: 2264 gives 0.9949 and prints 0.99, while
    // 2265 gives 0.9954 and prints 1. Likewise 226417 gives 99.4997 and 226418 gives 99.5001,
    // which moves to the exponent form.
    static const std::vector<CountLine> lines = {
        {0, "0 V"},
        {1, "0.00044 V"},
        {2, "0.00088 V"},
        {9, "0.004 V"},
        {23, "0.01 V"},
        {100, "0.044 V"},
        {227, "0.1 V"},
        {1000, "0.44 V"},
        {1234, "0.54 V"},
        {2048, "0.9 V"},
        {2264, "0.99 V"},
        {2265, "1 V"},
        {2275, "1 V"},
        {2389, "1 V"},
        {2390, "1.1 V"},
        {4095, "1.8 V"},
        {4096, "1.8 V"},
        {5000, "2.2 V"},
        {5120, "2.2 V"},
        {51200, "22 V"},
        {100000, "44 V"},
        {226417, "99 V"},
        {226418, "1e+02 V"},
        {1000000, "4.4e+02 V"},
        {1ULL << 63, "4.1e+15 V"},
        {~0ULL, "8.1e+15 V"},
    };
    return lines;
}

std::string volts_line(unsigned long long count)
{
    // In whole numbers, the double nearest count * 1.8 / 4096: the count as
    // a double, times the double nearest 1.8 (8106479329266893 / 2^52),
    // rounded to a double; 4096 only moves the binary point. Its exact value
    // is the fraction n / d, rounded to two significant digits (an exact tie
    // to the even digit) and written as printf's %g writes two digits.
    const auto [significand, shift] = to_53_bits(count);
    // Both factors have at most 53 significant bits, so the product fits easily in the 128 bits of
    // `wide`.
    const auto [product, product_shift] = to_53_bits(significand * 8106479329266893ULL);
    // value = product * 2^(shift + product_shift - 52 - 12)
    const int exponent = shift + product_shift - 64;
    // For a count of 1 the product is 8106479329266893 and the exponent -64, so n / d is that
    // number over 2^64, about 0.00044.
    wide n = product;
    wide d = 1;
    if (exponent >= 0)
        n <<= exponent;
    else
        d <<= -exponent;
    // Zero has no decimal exponent, so it must leave before the search for x.
    if (n == 0)
        return "0 V";
    const auto power = [](int e) {
        wide p = 1;
        while (e-- > 0)
            p *= 10;
        return p;
    };
    // The decimal exponent x: 10^x <= n / d < 10^(x + 1).
    int x = 0;
    // One of these two loops at most moves x from 0. At 0.00044 the second takes it to -4, since
    // 0.00044 * 10^4 is the first product to reach 1.
    while (n >= d * power(x + 1))
        ++x;
    while (x > -10 && n * power(-x) < d)
        --x;
    // The two digits m = n / d / 10^(x - 1), rounded.
    const wide num = x <= 1 ? n * power(1 - x) : n;
    // One side is scaled by a power of ten so that num / den is the value with two digits before
    // the point. Count 1234 gives 0.542 with x at -1, so n is multiplied by 100 and m becomes 54.
    const wide den = x <= 1 ? d : d * power(x - 1);
    wide m = num / den;
    const wide rest = num % den;
    // Count 5120 is exactly 2.25 V, a tie: m is 22, already even, and stays, which prints 2.2 V.
    if (2 * rest > den || (2 * rest == den && m % 2 == 1))
        ++m;
    // Rounding 99.5 up gives 100, which has three digits. It becomes 10 with the exponent one
    // higher, so 226418 prints as 1e+02.
    if (m == 100) {
        m = 10;
        ++x;
    }
    const int first = static_cast<int>(m / 10);
    const int second = static_cast<int>(m % 10);
    // With two digits %g changes to the exponent form below 10^-4 and from 10^2 on. The test must
    // follow the rounding above, which may have raised x.
    if (x < -4 || x >= 2) {
        char printed[64];
        if (second == 0)
            std::snprintf(printed, sizeof printed, "%de%c%02d V", first, x < 0 ? '-' : '+',
                          x < 0 ? -x : x);
        else
            std::snprintf(printed, sizeof printed, "%d.%de%c%02d V", first, second,
                          x < 0 ? '-' : '+', x < 0 ? -x : x);
        return printed;
    }
    // Plain form: the digits placed around the decimal point, trailing
    // zeros and a bare point dropped.
    std::string digits = std::to_string(first) + std::to_string(second);
    std::string text;
    // x places the point: 44 at x = 1, 2.2 at x = 0, and below that -x - 1 zeros after it, so x =
    // -4 gives 0.00044.
    if (x == 1)
        text = digits;
    else if (x == 0)
        text = digits.substr(0, 1) + "." + digits.substr(1);
    else
        text = "0." + std::string(static_cast<std::size_t>(-x - 1), '0') + digits;
    // Zeros are dropped only behind a point; without this test a whole number such as 90 would
    // lose its zero. 1.0 first becomes "1." and then 1.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    return text + " V";
}

// A fault with syscall read, error EIO and when 2 becomes inject=read:error=EIO:when=2. An error
// that begins with retval= is passed on as it stands, so a call can also be given a made-up
// result. The log is not wanted and goes to /dev/null.
std::vector<std::string> with_fault(const std::vector<std::string>& program, const Fault& fault)
{
    std::vector<std::string> options = {
        "-e", "trace=" + fault.syscall, "-e",
        "inject=" + fault.syscall + ":" +
            (fault.error.rfind("retval=", 0) == 0 ? fault.error : "error=" + fault.error) +
            ":when=" + fault.when};
    if (!fault.on.empty())
        // The board's attributes sit behind symbolic links, as the kernel's
        // do: strace follows -P's path, and is told not to say so.
        options.insert(options.begin(), {"--quiet=path-resolution", "-P", fault.on});
    return under_strace(program, options, "/dev/null");
}

// Like with_fault, but it only records: the log goes to a file that read_strace_log can parse. An
// empty `on` leaves the calls unrestricted by path.
std::vector<std::string> traced(const std::vector<std::string>& program, const std::string& trace,
                                const std::string& trace_file, const std::string& on)
{
    std::vector<std::string> options = {"-e", "trace=" + trace};
    if (!on.empty())
        options.insert(options.begin(), {"--quiet=path-resolution", "-P", on});
    return under_strace(program, options, trace_file);
}

std::vector<Call> read_strace_log(const std::string& trace_file)
{
    // "PID name(args) = result", the PID there because of -f.
    static const std::regex completed(R"(^(?:\d+ +)?(\w+)\((.*)\) += (.*)$)");
    std::ifstream file(trace_file);
    if (!file)
        throw std::runtime_error("cannot read the strace log " + trace_file + ": " +
                                 std::strerror(errno));
    std::vector<Call> calls;
    for (std::string line; std::getline(file, line);) {
        std::smatch m;
        // A line such as 12 close(3) = 0 gives the name close, the arguments 3 and the result 0.
        // Lines of another shape, such as those for signals and exits, are passed over.
        if (std::regex_match(line, m, completed))
            calls.push_back({m[1], m[2], m[3]});
    }
    return calls;
}

// mkstemp replaces the end of the template in place and creates the file, so the name is already
// taken on return. The file stays after the close, and removing it is up to the caller.
std::string temporary_file(const std::string& stem)
{
    std::string name = vboard::temporary_template(stem);
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot make a temporary file " + name + ": " +
                                 std::strerror(errno));
    close(fd);
    return name;
}

std::string temporary_folder(const std::string& stem)
{
    std::string name = vboard::temporary_template(stem);
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder " + name + ": " +
                                 std::strerror(errno));
    return name;
}

TraceFile::TraceFile() : path_(temporary_file("monitor-trace")) {}

TraceFile::~TraceFile()
{
    std::remove(path_.c_str());
}

// link_ is built from path_, so path_ must be declared before it in the class.
LinkFolder::LinkFolder(const std::string& name, const std::string& target)
    : path_(temporary_folder("monitor-links")), link_(path_ + "/" + name)
{
    if (symlink(target.c_str(), link_.c_str()) != 0) {
        // The destructor does not run when a constructor throws, so the folder is removed here.
        // errno is saved first because rmdir may change it.
        const int error = errno;
        rmdir(path_.c_str());
        throw std::runtime_error("cannot make the link " + link_ + ": " + std::strerror(error));
    }
}

LinkFolder::~LinkFolder()
{
    // rmdir takes only an empty folder, so the link goes first. Its target is not touched.
    unlink(link_.c_str());
    rmdir(path_.c_str());
}

// Runs the program in a mount namespace of its own, where each folder is bound over its partner
// path. The mounts are private and do not show outside it.
std::vector<std::string> with_binds(const std::vector<std::string>& program,
                                    const std::vector<std::pair<std::string, std::string>>& binds)
{
    std::string script;
    std::vector<std::string> words;
    for (const auto& [folder, at] : binds) {
        const std::size_t n = words.size();
        // For one pair the script is mount --bind "$1" "$2" && shift 2 && exec "$@". The paths
        // travel as arguments, so the shell does not parse spaces or quotes in them, and a mount
        // that fails keeps the program from starting.
        script += "mount --bind \"$" + std::to_string(n + 1) + "\" \"$" + std::to_string(n + 2) +
                  "\" && ";
        words.push_back(folder);
        words.push_back(at);
    }
    script += "shift " + std::to_string(words.size()) + " && exec \"$@\"";
    // The last sh becomes $0 of the script, so that the first path is $1. After the shift only the
    // program and its arguments are left, and exec puts it in the shell's place, so signals and
    // the exit status are the program's own.
    std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private",
                                        "sh",      "-c",      script,          "sh"};
    command.insert(command.end(), words.begin(), words.end());
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

} // namespace testing_support
