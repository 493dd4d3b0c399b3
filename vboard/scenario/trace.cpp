// The trace format: reading and writing a trace, line by line.
#include "trace.hpp"

#include "syntax.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <istream>
#include <utility>

namespace vboard::scenario
{
namespace
{

// What a message quotes of a text from a trace: its start, escaped, so that
// a huge or binary line never reaches the terminal whole.
std::string start_of(const std::string& text)
{
    // Cut before escaping, so that an escape is not split. Forty bytes make at most 160
    // characters, as one byte takes up to four.
    constexpr std::size_t shown = 40;
    if (text.size() <= shown)
        return escape_text(text);
    return escape_text(text.substr(0, shown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The next line, without its newline, read no further than `limit` bytes:
// false at the end of the input, or with `too_long` set past the limit.
bool bounded_line(std::istream& in, std::string& line, std::size_t limit, bool& too_long)
{
    line.clear();
    too_long = false;
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        // Kept as an int, so that the byte 0xff stays distinct from the end of the input.
        const int c = buffer->sbumpc();
        // A last line without a newline still counts; only an end with nothing gathered stops the
        // reader.
        if (c == std::char_traits<char>::eof())
            return !line.empty();
        if (c == '\n')
            return true;
        // Tested before the byte is added: a line of exactly `limit` bytes passes when its newline
        // or the end follows. The byte beyond is dropped, so the caller must not read on as if the
        // line were whole.
        if (line.size() == limit) {
            too_long = true;
            return true;
        }
        line += static_cast<char>(c);
    }
}

// "SECONDS" with at most nine decimals, as trace_line writes it.
std::chrono::nanoseconds parse_time(const std::string& text)
{
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Nine digits of seconds, 999999999 at most, still fit a long long as nanoseconds. A minus is
    // refused, while "1." passes with no decimals.
    if (whole.empty() || whole.size() > 9 || fraction.size() > 9 ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos)
        throw Invalid("bad time '" + start_of(text) + "' (seconds, such as 1.250)");
    // Zeros are added on the right to make nanoseconds: the "25" of 1.25 becomes 250000000. No
    // decimals become nine zeros, so stoll always has digits to read.
    const long long nanos = std::stoll(fraction + std::string(9 - fraction.size(), '0'));
    return std::chrono::seconds(std::stoll(whole)) + std::chrono::nanoseconds(nanos);
}

// The line that says a trace holds an old word, once for each old word in
// a trace.
void old_word(const std::string& where, const TraceWord& old, std::vector<std::string>& said)
{
    // The caller keeps `said` for the length of one trace, so a thousand "adc-gone" lines give one
    // message.
    if (std::find(said.begin(), said.end(), old.word) != said.end())
        return;
    said.emplace_back(old.word);
    std::cerr << "vboard: " << where << ": '" << old.word << "' is the old word for '"
              << trace_word(old.kind) << "', read as it\n";
}

// Splits at the first two spaces: "1.250 adc 20 48" is the time, the word "adc" and the text "20
// 48". `word_read` is set once the word is known, and read_trace uses it to report old words.
Event parse_line(const std::string& line, bool escaped, const TraceWord*& word_read)
{
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        throw Invalid("expected 'SECONDS EVENT', got '" + start_of(line) + "'");
    Event event;
    event.at = parse_time(line.substr(0, space));
    // The converter's text is everything after "adc ", spaces included.
    const std::size_t word_end = line.find(' ', space + 1);
    // With no second space `word_end` is npos, and the length is still so large that substr takes
    // the rest of the line.
    const std::string word = line.substr(space + 1, word_end - space - 1);
    for (const TraceWord& w : trace_words) {
        if (word != w.word)
            continue;
        word_read = &w;
        event.kind = w.kind;
        if (!w.has_text) {
            if (word_end != std::string::npos)
                throw Invalid(word + " takes nothing after it");
            return event;
        }
        // Only the space is required: "0.5 adc " gives an empty converter text. An empty level is
        // refused further down, by parse_level.
        if (word_end == std::string::npos)
            throw Invalid(word + " needs a value");
        event.text = line.substr(word_end + 1);
        // The converter's kinds carry free text, unescaped only under the version 2 header. The
        // other kinds that take a value carry a level, so it must be 0 or 1.
        const bool text = event.kind == Event::Kind::adc || event.kind == Event::Kind::adc_bare;
        if (text && escaped)
            event.text = unescape_text(event.text);
        if (!text && !parse_level(event.text))
            throw Invalid(word + " takes the level 0 or 1, not '" + start_of(event.text) + "'");
        // Measured after unescaping, so "\x01" weighs as the one byte it stands for, not as four
        // characters.
        if (text && shown_size(event) > attribute_limit)
            throw Invalid("the converter's text is " + std::to_string(shown_size(event)) +
                          " bytes, more than the " + std::to_string(attribute_limit) +
                          " that sysfs shows");
        return event;
    }
    throw Invalid("unknown event '" + start_of(word) + "' (" + trace_word_list() + ")");
}

// Hands out the stored events in their order, passing over those the filter refuses; a null filter
// keeps them all. It does not sort: the order of time is what read_trace has checked.
class TraceSource : public Source
{
public:
    TraceSource(std::vector<Event> events, bool (*keep)(const Event&))
        : events_(std::move(events)), keep_(keep)
    {
    }
    std::optional<Event> next() override
    {
        while (at_ < events_.size()) {
            // The index moves on before the filter is asked, so a refused event is not looked at
            // again.
            const Event& event = events_[at_++];
            if (keep_ == nullptr || keep_(event))
                return event;
        }
        return std::nullopt;
    }

private:
    std::vector<Event> events_;
    bool (*keep_)(const Event&);
    std::size_t at_ = 0;
};

} // namespace

std::vector<Event> read_trace(std::istream& in, const std::string& name, TraceSettings* settings)
{
    std::vector<Event> events;
    std::string line;
    int number = 1;
    bool escaped = true;
    bool too_long = false;
    std::vector<std::string> said;
    for (; bounded_line(in, line, trace_line_limit, too_long); ++number) {
        const auto fail = [&](const std::string& what) {
            throw BadTrace(name + ":" + std::to_string(number) + ": " + what);
        };
        // Tested before the contents, as the line holds only its beginning. `fail` always throws,
        // so the code after a call to it does not run.
        if (too_long)
            fail(number == 1 ? "not a vboard trace: no line in its first " +
                                   std::to_string(trace_line_limit) + " bytes"
                             : "a line longer than " + std::to_string(trace_line_limit) +
                                   " bytes, starting '" + start_of(line) + "'");
        if (number == 1) {
            if (line != trace_header && line != trace_header_v1)
                fail("not a vboard trace: the first line must be '" + std::string(trace_header) +
                     "' (or '" + trace_header_v1 + "')");
            // The header decides for the whole trace whether backslashes are escapes. In version 1
            // they are plain characters.
            escaped = line == trace_header;
            continue;
        }
        // Must come before comments are skipped, as this line is one. "# wiring active-low" stores
        // "active-low"; the word is not checked here, and a later such line replaces an earlier
        // one.
        if (line.rfind(wiring_comment, 0) == 0 && settings != nullptr)
            settings->wiring = line.substr(std::strlen(wiring_comment));
        if (line.empty() || line[0] == '#')
            continue;
        const TraceWord* word = nullptr;
        try {
            events.push_back(parse_line(line, escaped, word));
        } catch (const Invalid& e) {
            // Invalid knows only what was wrong; this puts the trace's name and line number before
            // it.
            fail(e.what());
        }
        if (word != nullptr && word->old)
            old_word(name + ":" + std::to_string(number), *word, said);
        // Comparing with the event just before is enough, as that one passed the same test. Equal
        // times are allowed and keep the order of the file.
        if (events.size() > 1 && events.back().at < events[events.size() - 2].at)
            fail("time goes backwards");
    }
    // The number is still 1 only when not even a first line was read.
    if (number == 1)
        throw BadTrace(name + ":1: empty, not a vboard trace");
    return events;
}

std::vector<Event> read_trace_file(const std::string& path, TraceSettings* settings)
{
    std::ifstream in(path);
    if (!in)
        throw BadTrace("cannot open trace " + path + ": " + std::strerror(errno));
    return read_trace(in, path, settings);
}

std::string trace_line(const Event& event)
{
    const long long nanos = event.at.count();
    char time[32];
    // The nanoseconds are padded to nine digits: 1250000000 becomes "1.250000000", which
    // parse_time reads back exactly. Without the padding, 5 nanoseconds would read as half a
    // second.
    std::snprintf(time, sizeof time, "%lld.%09lld", nanos / 1000000000, nanos % 1000000000);
    std::string line = std::string(time) + " " + trace_word(event.kind);
    // one_word_each() ensures that a single entry can match, so at most one value is added. Only
    // the converter's text is escaped; a level goes out as it is.
    for (const TraceWord& w : trace_words)
        if (w.kind == event.kind && !w.old && w.has_text)
            line += " " + (event.kind == Event::Kind::adc || event.kind == Event::Kind::adc_bare
                               ? escape_text(event.text)
                               : event.text);
    return line + "\n";
}

std::string trace_word_list()
{
    std::string list;
    for (const TraceWord& w : trace_words)
        if (!w.old)
            list += (list.empty() ? "" : ", ") + std::string(w.word);
    return list;
}

std::string escape_text(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Unsigned, so that the byte 0xe9 prints as \xe9; a negative char would be widened and
        // print as ffffffe9.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            // Text beyond ASCII is escaped byte by byte: a two-byte UTF-8 letter becomes two \xHH
            // escapes.
            if (byte < 32 || byte >= 127) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string unescape_text(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; there is none when the text ends here.
        if (++i == text.size())
            throw Invalid("a text that ends in a lone backslash");
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x': {
            // Near the end of the text substr gives fewer than two characters, which the size test
            // catches before stoi runs.
            const std::string hex = text.substr(i + 1, 2);
            if (hex.size() != 2 ||
                hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                throw Invalid("bad escape '\\x" + hex + "' (\\xHH, two hexadecimal digits)");
            out += static_cast<char>(std::stoi(hex, nullptr, 16));
            // Moves to the second digit, and the loop's own step goes past it: "\x41b" gives "Ab".
            i += 2;
            break;
        }
        default:
            throw Invalid(std::string("unknown escape '\\") + text[i] +
                          "' (\\\\, \\n, \\r, \\t, \\0 or \\xHH)");
        }
    }
    return out;
}

std::unique_ptr<Source> trace_source(std::vector<Event> events, bool (*keep)(const Event&))
{
    return std::make_unique<TraceSource>(std::move(events), keep);
}

} // namespace vboard::scenario
