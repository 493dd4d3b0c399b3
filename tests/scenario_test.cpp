// The board's scenarios as pure logic: the syntax of durations, names and settings,
// what each signal and button pattern gives over time, and the trace format.
#include "scenario/pattern.hpp"
#include "scenario/signal.hpp"
#include "scenario/syntax.hpp"
#include "scenario/trace.hpp"
#include <algorithm>

#include <gtest/gtest.h>
#include <sstream>

namespace
{

using namespace std::chrono_literals;
using vboard::scenario::Event;
using Kind = vboard::scenario::Event::Kind;
using std::chrono::nanoseconds;
using vboard::scenario::Invalid;

// Asks for at most count events and stops early when the source has no more, so a result shorter
// than count shows that the source ended. The events are taken from the source: a later call goes
// on after the last one returned here.
std::vector<Event> first(vboard::scenario::Source& source, std::size_t count)
{
    std::vector<Event> events;
    while (events.size() < count)
        if (auto event = source.next())
            events.push_back(*event);
        else
            break;
    return events;
}

// Fits only events whose text starts with a number. On any other text std::stoll throws, which
// fails the calling test instead of giving a wrong count.
std::vector<long long> counts(const std::vector<Event>& events)
{
    std::vector<long long> found;
    found.reserve(events.size());
    for (const Event& e : events)
        found.push_back(std::stoll(e.text));
    return found;
}

// What the parser said, or "" when it took the text.
template <typename Parse> std::string complaint(Parse parse)
{
    // Only the two error types of the scenario code are turned into text. Any other exception
    // passes through and fails the test, so a standard library error is not mistaken for a proper
    // refusal.
    try {
        parse();
    } catch (const Invalid& e) {
        return e.what();
    } catch (const vboard::scenario::BadTrace& e) {
        return e.what();
    }
    return "";
}

// Every unit the docs name, each pinned to the nanosecond.
TEST(Duration, TakesUnitsAndBareSeconds)
{
    // A number without a unit is in seconds, fractions work with each of the units that has one
    // here, and zero is a valid duration. Settings that need more than zero refuse it themselves,
    // as the period=0s row further down shows.
    const std::pair<const char*, nanoseconds> units[] = {
        {"1us", 1000ns}, {"0.5us", 500ns}, {"250ms", 250ms}, {"1ms", 1000000ns}, {"1.5s", 1500ms},
        {"1s", 1s},      {"2", 2s},        {"2min", 120s},   {"0.5min", 30s},    {"0", 0ns},
    };
    for (const auto& [text, value] : units)
        EXPECT_EQ(vboard::scenario::parse_duration(text), value) << text;
    // Among these are a blank before the unit, a sign, a unit that is not taken, and 1e30s, which
    // would be 1e39 ns and far beyond 64 bits. Only the refusal is checked here, not its wording.
    for (const char* bad : {"", "fast", "5 s", "-1s", "3h", "1e30s", "nan"})
        EXPECT_NE(complaint([&] { vboard::scenario::parse_duration(bad); }), "") << bad;
}

TEST(Signal, ConstantGivesOneCountAtTheStart)
{
    // Five events are asked for and one comes back, which also proves that a constant ends after
    // its first count.
    auto signal = vboard::scenario::parse_signal("1234");
    EXPECT_EQ(first(*signal, 5), (std::vector<Event>{{0ns, Kind::adc, "1234"}}));
}

TEST(Signal, SweepGoesUpAndBackDownOncePerPeriod)
{
    // Half the period goes up and half comes down: 100 at 0 ms, 300 at 250 ms, 500 at 500 ms, 300
    // at 750 ms, and 100 again at 1 s. The sixth event is five steps in, at 5 * 250 = 1250 ms.
    auto signal = vboard::scenario::parse_signal("sweep:period=1s,min=100,max=500,step=250ms");
    const auto events = first(*signal, 6);
    EXPECT_EQ(counts(events), (std::vector<long long>{100, 300, 500, 300, 100, 300}));
    EXPECT_EQ(events[5].at, 1250ms);
}

// A player that fell behind asks for the counts due by a time: a sweep
// skips straight to the last of them, whatever its step.
TEST(Signal, SweepSkipsToTheLastCountDue)
{
    // Half a period is 500 ms, so 250 ms lies halfway up: 1000 * 250 / 500 = 500.
    auto signal = vboard::scenario::parse_signal("sweep:period=1s,min=0,max=1000,step=1us");
    ASSERT_EQ(signal->next(), (Event{0ns, Kind::adc, "0"}));
    EXPECT_EQ(signal->next_due(250ms), (Event{250ms, Kind::adc, "500"}));
    // The count at 250 ms has been given already, so the same deadline yields the next one, a step
    // of 1us later and not yet due. next_due therefore never repeats a count here, and its caller
    // must still look at the event's time.
    EXPECT_EQ(signal->next_due(250ms), (Event{250001us, Kind::adc, "500"}));
    // 750 ms is halfway down, so the count is 500 again, now on the falling side.
    EXPECT_EQ(signal->next_due(750ms), (Event{750ms, Kind::adc, "500"}));
}

TEST(Signal, SineSpansMinToMax)
{
    // The wave starts at its minimum, not at its middle: a quarter period in it is at 2000, at
    // half a period it reaches 3000, then it returns the same way. The exact 2000 also pins the
    // rounding, since a sine that came out a hair below it and was cut off would give 1999.
    auto signal = vboard::scenario::parse_signal("sine:period=1s,min=1000,max=3000,step=250ms");
    EXPECT_EQ(counts(first(*signal, 5)), (std::vector<long long>{1000, 2000, 3000, 2000, 1000}));
}

TEST(Signal, WalkStaysWithinItsBoundsAndStepsAndRepeatsForASeed)
{
    // Two sources made from the same text must give the same 400 counts, so a walk may depend on
    // nothing but its settings and seed.
    auto walk = vboard::scenario::parse_signal("walk:start=10,step=8,noise=2,min=0,max=40,seed=7");
    const auto values = counts(first(*walk, 400));
    auto again = vboard::scenario::parse_signal("walk:start=10,step=8,noise=2,min=0,max=40,seed=7");
    EXPECT_EQ(counts(first(*again, 400)), values);
    // Each count is the walk's position (which moves by at most 8) give or
    // take the noise of 2, clamped to the bounds.
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_GE(values[i], 0);
        EXPECT_LE(values[i], 40);
        if (i > 0) {
            // The widest jump is a step of 8 with the noise going from -2 to +2, so 8 + 2 * 2 =
            // 12. Clamping to the bounds can only make it smaller.
            EXPECT_LE(std::abs(values[i] - values[i - 1]), 8 + 2 * 2) << "at " << i;
        }
    }
    // A walk stuck at one count would pass all the checks above, so the counts must also spread
    // over more than half of the range 0 to 40.
    EXPECT_GT(*std::max_element(values.begin(), values.end()) -
                  *std::min_element(values.begin(), values.end()),
              20)
        << "the walk hardly moved";
    // The whole seed counts, not its low 32 bits.
    auto wide = vboard::scenario::parse_signal("walk:start=10,step=8,noise=2,min=0,max=40,seed=" +
                                               std::to_string((1ULL << 32) + 7));
    // The seed is 4294967303, whose low 32 bits are 7. Cut to 32 bits it would give the very
    // counts of the first walk.
    EXPECT_NE(counts(first(*wide, 400)), values);
}

// A text to refuse and a piece of the message expected for it, shared by the signal, pattern and
// trace tables. Both are std::string because some rows are built at run time and one consists of
// NUL bytes, which a C string would lose.
struct Rejected {
    std::string given;
    std::string says;
};

// GoogleTest prints a parameter through this. The text is cut to 60 bytes because trace rows run
// to 100000, and PrintToString escapes the unprintable ones.
std::ostream& operator<<(std::ostream& os, const Rejected& r)
{
    return os << ::testing::PrintToString(r.given.substr(0, 60));
}

class SignalRejects : public ::testing::TestWithParam<Rejected>
{
};

TEST_P(SignalRejects, NamingWhatIsWrong)
{
    // When the text is taken, complaint gives "", in which no expected piece is found, so a
    // missing refusal fails as well. An empty piece would match every message, so each row has to
    // name some words.
    const std::string said = complaint([] { vboard::scenario::parse_signal(GetParam().given); });
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
}

// Without a name generator the cases are numbered by their place in the list, so a row put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, SignalRejects,
    ::testing::Values(Rejected{"triangle", "unknown signal 'triangle' (a count, absent,"},
                      Rejected{"", "unknown signal ''"},
                      Rejected{"sine:period=0s", "period must be more than 0"},
                      Rejected{"sine:period=fast", "not a duration: 'fast'"},
                      Rejected{"sweep:min=10,max=5", "max is below min"},
                      Rejected{"sweep:volume=3", "unknown setting 'volume'"},
                      Rejected{"sweep:min", "expected KEY=VALUE"},
                      Rejected{"sweep:min=1,min=2", "'min' given twice"},
                      Rejected{"walk:noise=-1", "noise must not be negative"},
                      Rejected{"walk:seed=x", "not a whole number"},
                      // Numbers are decimal digits alone.
                      Rejected{"walk:seed=+1", "not a whole number: '+1'"},
                      Rejected{"walk:seed= 1", "not a whole number: ' 1'"},
                      Rejected{"walk:seed=0x10", "not a whole number: '0x10'"},
                      Rejected{"\t5", "unknown signal"}, Rejected{"+5", "unknown signal '+5'"},
                      Rejected{"99999999999999999999", "the count is too large"},
                      Rejected{"sweep:step=10s,period=1s", "step must be shorter than period"},
                      Rejected{"walk:every=9us", "walk: every must be at least 10us"},
                      Rejected{"trace:", "trace needs a file"},
                      Rejected{"trace:/nonexistent.trace",
                               "cannot open trace /nonexistent.trace"}));

TEST(Pattern, PeriodicPressesAndReleasesOncePerPeriod)
{
    // The opening event sets the level without an edge, and the first press comes one full period
    // in, not at 0. Each release follows its press by the hold: 1000 + 200 = 1200 ms.
    auto pattern = vboard::scenario::parse_pattern("periodic:every=1s,hold=200ms");
    EXPECT_EQ(first(*pattern, 5), (std::vector<Event>{{0ns, Kind::gpio, "0"},
                                                      {1000ms, Kind::edge, "1"},
                                                      {1200ms, Kind::edge, "0"},
                                                      {2000ms, Kind::edge, "1"},
                                                      {2200ms, Kind::edge, "0"}}));
}

TEST(Pattern, BounceRaisesItsEdgesAtLevelOneWithinTheSpan)
{
    // Three edges have two gaps between them, so they stand 4 / 2 = 2 ms apart, the last one
    // exactly at the end of the span. The hold counts from the first edge: the release is at 1050
    // ms, not 1054 ms.
    auto pattern = vboard::scenario::parse_pattern("bounce:every=1s,edges=3,within=4ms,hold=50ms");
    EXPECT_EQ(first(*pattern, 6), (std::vector<Event>{{0ns, Kind::gpio, "0"},
                                                      {1000ms, Kind::edge, "1"},
                                                      {1002ms, Kind::edge, "1"},
                                                      {1004ms, Kind::edge, "1"},
                                                      {1050ms, Kind::edge, "0"},
                                                      {2000ms, Kind::edge, "1"}}));
}

TEST(Pattern, HeldAndNoneOnlySetTheLevel)
{
    auto held = vboard::scenario::parse_pattern("held");
    EXPECT_EQ(first(*held, 3), (std::vector<Event>{{0ns, Kind::gpio, "1"}}));
    // The capture has to start before the parse, because the notice about the old name is written
    // while the text is parsed. The old name is still accepted and gives the same level as a
    // released button.
    testing::internal::CaptureStderr();
    auto none = vboard::scenario::parse_pattern("none");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("'none' is the old name of 'released'"),
              std::string::npos);
    EXPECT_EQ(first(*none, 3), (std::vector<Event>{{0ns, Kind::gpio, "0"}}));
}

class PatternRejects : public ::testing::TestWithParam<Rejected>
{
};

TEST_P(PatternRejects, NamingWhatIsWrong)
{
    const std::string said = complaint([] { vboard::scenario::parse_pattern(GetParam().given); });
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
}

// The limits follow from the defaults that the messages show. 5 ms holds 500 gaps of 10us, so 501
// edges fit and 502 do not. With a hold of 100 ms, a span of 99995us leaves 5000 ns before the
// release. A period of 15us with a hold of 10us leaves 5us before the next press.
INSTANTIATE_TEST_SUITE_P(
    Texts, PatternRejects,
    ::testing::Values(Rejected{"tap", "unknown button pattern 'tap' (released, held, unexported,"},
                      Rejected{"held:every=1s", "held takes no settings"},
                      Rejected{"periodic:every=1s,hold=1s", "hold must be shorter than every"},
                      Rejected{"periodic:every=0ms", "every must be more than 0"},
                      Rejected{"bounce:edges=1", "edges must be 2 or more"},
                      Rejected{"bounce:within=200ms", "the edges must come within the hold"},
                      Rejected{"bounce:count=3", "unknown setting 'count'"},
                      Rejected{"schedule:", "schedule needs a file"},
                      // Edges closer than the board takes them, refused with the limit.
                      Rejected{"bounce:edges=100000000",
                               "bounce: 100000000 edges within 5ms come closer than the board "
                               "takes edges (one every 10us): at most 501 edges within it"},
                      Rejected{"bounce:edges=502", "at most 501 edges within it"},
                      Rejected{"bounce:within=99995us",
                               "a press's last edge and its release come 5000ns apart"},
                      Rejected{"periodic:every=15us,hold=10us",
                               "a release and the next press come 5000ns apart"}));

// The patterns make each edge when it is due: a press of ten million edges
// within an hour gives its first ones at once, exactly placed (the product
// within * i passes 64 bits), and a pattern ends rather than overflow.
TEST(Pattern, MakesEachEdgeWhenDueExactlyPlaced)
{
    auto pattern = vboard::scenario::parse_pattern(
        "bounce:every=120min,hold=90min,within=60min,edges=10000000");
    // Takes the opening level event, so that the next event is the first edge of the press.
    ASSERT_EQ(first(*pattern, 1).size(), 1u);
    // The 10000000 edges have 9999999 gaps of about 360000.036 ns. Each place is computed from the
    // start of the press and rounded down, giving 0, 360000 and 720000 ns. Adding up a rounded gap
    // instead would drift by the end.
    for (long long i = 0; i < 3; ++i)
        EXPECT_EQ(pattern->next()->at, 120min + nanoseconds(3600000000000LL * i / 9999999));
    // Leaves the edge before the last as the next one. It lies one gap before the hour, at
    // 3599999639999.96 ns, which rounds down to the number expected below.
    for (long long i = 3; i < 9999998; ++i)
        pattern->next();
    // 3.6e12 ns times 9999998 passes 64 bits; the edge is still exact.
    EXPECT_EQ(pattern->next()->at, 120min + nanoseconds(3599999639999LL));
    // The last edge falls exactly at the end of the span, 120 + 60 min. The release is at 120 + 90
    // min, and the next press at twice the period.
    EXPECT_EQ(pattern->next(), (Event{180min, Kind::edge, "1"}));
    EXPECT_EQ(pattern->next(), (Event{210min, Kind::edge, "0"}));
    EXPECT_EQ(pattern->next(), (Event{240min, Kind::edge, "1"}));

    // Presses every 1e18 ns: the ninth is the last one a time can hold.
    auto longest = vboard::scenario::parse_pattern("periodic:every=1000000000s,hold=1s");
    // Signed 64-bit nanoseconds end near 9.22e18. Presses at 1e18 to 9e18 fit, each with its
    // release, and the opening level makes 2 * 9 + 1 = 19 events. A tenth press at 1e19 would not
    // fit, so the pattern ends there.
    const auto events = first(*longest, 100);
    ASSERT_EQ(events.size(), 19u);
    EXPECT_EQ(events.back(), (Event{9000000001s, Kind::edge, "0"}));
    auto sweep = vboard::scenario::parse_signal("sweep:period=1000000000s,step=500000000s");
    // The counts stand 5e17 ns apart, from 0 to 9e18, which makes 19. The next one, at 9.5e18, is
    // past the limit.
    EXPECT_EQ(first(*sweep, 100).size(), 19u);
}

TEST(Trace, LinesReadBackAsTheEventsWritten)
{
    // The cases that are easy to lose: two events at the same time, blanks at both ends of a text,
    // kinds without a text, and a converter text that is empty.
    const std::vector<Event> events = {
        {0ns, Kind::adc, "1234"}, {0ns, Kind::gpio, "0"},     {512345us, Kind::adc, " 12 junk  "},
        {700ms, Kind::edge, "1"}, {1s, Kind::adc_absent, ""}, {2s, Kind::gpio_unexported, ""},
        {3600s, Kind::adc, ""},
    };
    // The comment and the blank lines after the header must be skipped without yielding events.
    std::string text = std::string(vboard::scenario::trace_header) + "\n# a comment\n\n";
    for (const Event& e : events)
        text += vboard::scenario::trace_line(e);
    std::istringstream in(text);
    EXPECT_EQ(vboard::scenario::read_trace(in, "t"), events);
    // Exactly one blank separates the word from the text. The second one belongs to the text, and
    // so do the two at the end. The time is written with all nine decimals.
    EXPECT_EQ(vboard::scenario::trace_line(events[2]), "0.512345000 adc  12 junk  \n");
}

// Every byte a converter attribute may hold survives a trace: NUL, CR, a tab,
// a newline, a backslash and bytes above 127 among them.
TEST(Trace, KeepsEveryByteOfTheConvertersText)
{
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte)
        every_byte += static_cast<char>(byte);
    // The literal is split so that the NUL and the 3 are not read as one octal escape, and the
    // length of 4 keeps what follows the NUL. The second text holds a backslash followed by x41,
    // which must come back as those four characters and not as the letter A.
    const std::vector<Event> events = {
        {0ns, Kind::adc,
         std::string("12\0"
                     "3",
                     4)},
        {1s, Kind::adc, "12\r\t\\x41\n7"},
        {2s, Kind::adc, every_byte},
    };
    std::string text = std::string(vboard::scenario::trace_header) + "\n";
    for (const Event& e : events)
        text += vboard::scenario::trace_line(e);
    // The header and three events make four lines. A newline left unescaped in one of the texts
    // would add another and break the trace apart.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "one line an event";
    std::istringstream in(text);
    EXPECT_EQ(vboard::scenario::read_trace(in, "t"), events);
    // The escape for NUL is a backslash and a single 0, so the 3 after it is a character of the
    // text. A reader that took more digits would misread this line.
    EXPECT_EQ(vboard::scenario::trace_line(events[0]), "0.000000000 adc 12\\03\n");
}

// Every escape of trace version 2, each way: the bytes below 32 and from 127
// on as \xHH unless they have a letter, the backslash doubled, the rest as
// they stand.
TEST(Trace, EscapesEachByteAsDocumented)
{
    // The rows stand at the borders of the ranges: 0x1f and the blank at the lower end, the tilde,
    // 0x7f and 0x80 at the upper.
    const std::pair<std::string, std::string> escapes[] = {
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\t", "\\t"},
        {std::string(1, '\0'), "\\0"},
        {"\x01", "\\x01"},
        {"\x1f", "\\x1f"},
        {"\x7f", "\\x7f"},
        {"\x80", "\\x80"},
        {"\xff", "\\xff"},
        {" ", " "},
        {"~", "~"},
        {"12 V", "12 V"},
    };
    for (const auto& [raw, escaped] : escapes) {
        EXPECT_EQ(vboard::scenario::escape_text(raw), escaped) << escaped;
        EXPECT_EQ(vboard::scenario::unescape_text(escaped), raw) << escaped;
    }
    // Hex digits are written in lower case but read in either.
    EXPECT_EQ(vboard::scenario::unescape_text("\\xFF\\xAb"), "\xff\xab");
}

// The words stored traces hold, one for each kind: a writer that swapped two
// of them (or wrote an old word) would make traces that older readers, and
// these lines, read otherwise.
TEST(Trace, WritesEachEventWithTheWordStoredTracesHold)
{
    const std::vector<Event> events = {
        {0ns, Kind::adc, "1"}, {1s, Kind::adc_bare, "2"},       {2s, Kind::adc_absent, ""},
        {3s, Kind::gpio, "0"}, {4s, Kind::gpio_unexported, ""}, {5s, Kind::edge, "1"},
    };
    // Spelled out by hand instead of being built from the table of words, since a mistake in that
    // table would then appear on both sides and go unseen.
    const std::string stored = "0.000000000 adc 1\n"
                               "1.000000000 adc-bare 2\n"
                               "2.000000000 adc-absent\n"
                               "3.000000000 gpio 0\n"
                               "4.000000000 gpio-unexported\n"
                               "5.000000000 edge 1\n";
    std::string written;
    for (const Event& e : events)
        written += vboard::scenario::trace_line(e);
    EXPECT_EQ(written, stored);
    testing::internal::CaptureStderr();
    std::istringstream in(std::string(vboard::scenario::trace_header) + "\n" + stored);
    EXPECT_EQ(vboard::scenario::read_trace(in, "t"), events);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("old word"), std::string::npos)
        << "a written word read as an old one";
}

// The old words of earlier traces read as the kind's word, each said once.
TEST(Trace, ReadsAnOldWordAsItsKindsWordWithALineThatSaysSo)
{
    // Goes through the table itself, so an old word added there is tested without a change here.
    for (const vboard::scenario::TraceWord& old : vboard::scenario::trace_words) {
        if (!old.old)
            continue;
        // The text 1 suits every kind that takes one, as it is both a converter count and a valid
        // level.
        const std::string line = std::string("1 ") + old.word + (old.has_text ? " 1" : "") + "\n";
        std::istringstream in("# vboard trace 1\n" + line + line);
        testing::internal::CaptureStderr();
        const auto events = vboard::scenario::read_trace(in, "old.trace");
        // The capture is closed before the ASSERT below, which may leave the test early and would
        // otherwise leave standard error redirected.
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(events.size(), 2u) << old.word;
        EXPECT_EQ(events[0].kind, old.kind) << old.word;
        const std::string expected = "old.trace:2: '" + std::string(old.word) +
                                     "' is the old word for '" +
                                     vboard::scenario::trace_word(old.kind) + "'";
        EXPECT_NE(said.find(expected), std::string::npos) << said;
        EXPECT_EQ(said.find("old.trace:3"), std::string::npos) << "said twice: " << said;
        // The whole line is searched, so this would also fail for an old word that is contained in
        // the new one.
        EXPECT_EQ(vboard::scenario::trace_line(events[0]).find(old.word), std::string::npos)
            << "an old word written";
    }
}

TEST(Trace, ReadsVersionOneAsItStands)
{
    // Version 1 has no escapes: the backslash and the three characters after it are the text
    // itself. Under the version 2 header the same line would give 12A.
    std::istringstream in("# vboard trace 1\n0.5 adc 12\\x41\n");
    const std::vector<Event> events = {{500ms, Kind::adc, "12\\x41"}};
    EXPECT_EQ(vboard::scenario::read_trace(in, "t"), events);
}

class TraceRejects : public ::testing::TestWithParam<Rejected>
{
};

TEST_P(TraceRejects, NamingTheLine)
{
    const std::string said = complaint([] {
        std::istringstream in(GetParam().given);
        vboard::scenario::read_trace(in, "in.trace");
    });
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
}

// The newline that the adc word implies counts towards the limit: 4095 digits make 4096 bytes and
// are refused. An adc-bare text has no newline, so it takes 4096 digits to go over.
INSTANTIATE_TEST_SUITE_P(
    Files, TraceRejects,
    ::testing::Values(
        Rejected{"", "in.trace:1: empty"},
        Rejected{"# vboard trace 3\n", "in.trace:1: not a vboard trace"},
        Rejected{"# vboard trace 2\n1 adc 1\\q\n", "in.trace:2: unknown escape '\\q'"},
        Rejected{"# vboard trace 2\n1 adc 1\\x4\n", "in.trace:2: bad escape '\\x4'"},
        Rejected{"# vboard trace 2\n1 adc 1\\\n", "in.trace:2: a text that ends in a lone"},
        Rejected{"0.0 adc 1\n", "in.trace:1: not a vboard trace"},
        Rejected{"# vboard trace 1\n0.5 adc 1\nsoon adc 2\n", "in.trace:3: bad time"},
        Rejected{"# vboard trace 1\n0.5\n", "in.trace:2: expected 'SECONDS EVENT'"},
        Rejected{"# vboard trace 1\n1 press\n", "in.trace:2: unknown event 'press'"},
        Rejected{"# vboard trace 1\n1 edge 2\n", "in.trace:2: edge takes the level"},
        Rejected{"# vboard trace 1\n1 edge\n", "in.trace:2: edge needs a value"},
        Rejected{"# vboard trace 1\n1 adc-gone now\n", "in.trace:2: adc-gone takes"},
        Rejected{"# vboard trace 1\n2 adc 1\n1 adc 2\n", "in.trace:3: time goes back"},
        Rejected{"# vboard trace 1\n-1 adc 1\n", "in.trace:2: bad time"},
        // The kernel's limits: a text sysfs could not show, a line no
        // reader should hold whole.
        Rejected{"# vboard trace 2\n0 adc " + std::string(4095, '7') + "\n",
                 "in.trace:2: the converter's text is 4096 bytes, more than the 4095 that sysfs "
                 "shows"},
        Rejected{"# vboard trace 2\n0 adc-bare " + std::string(4096, '7') + "\n",
                 "in.trace:2: the converter's text is 4096 bytes"},
        Rejected{"# vboard trace 2\n0 gpio 0\n0 adc 1" + std::string(65536, ' ') + "\n",
                 "in.trace:3: a line longer than 65536 bytes, starting '0 adc 1    "},
        Rejected{std::string(100000, '\0'),
                 "in.trace:1: not a vboard trace: no line in its first 65536 bytes"}));

// A huge malformed line is quoted by its start alone, escaped; a trace's
// texts at the limit are taken.
TEST(Trace, QuotesAtMostALinesStartAndTakesTextsUpToTheLimit)
{
    const std::string said = complaint([] {
        // NOLINTNEXTLINE(bugprone-string-constructor): a line far past the limit
        std::istringstream in("# vboard trace 2\n" + std::string(10000000, '\x01') + "\n");
        vboard::scenario::read_trace(in, "in.trace");
    });
    // One escaped byte takes four characters, so quoting the whole line would make a message of 40
    // million.
    EXPECT_LT(said.size(), 300u) << said.substr(0, 300);
    EXPECT_NE(said.find("\\x01\\x01"), std::string::npos) << said.substr(0, 300);
    // Both texts come to exactly 4095 bytes, 4094 digits with the implied newline and 4095
    // without. One digit more in either is refused in the table above.
    std::istringstream in("# vboard trace 2\n0 adc " + std::string(4094, '7') + "\n1 adc-bare " +
                          std::string(4095, '8') + "\n");
    const auto events = vboard::scenario::read_trace(in, "t");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(vboard::scenario::shown_text(events[0]), std::string(4094, '7') + "\n");
    EXPECT_EQ(vboard::scenario::shown_text(events[1]), std::string(4095, '8'));
}

} // namespace
