/*
 * Pins down the conversions around a history entry: entries and statistics to JSON, JSON back to
 * entries, a time point to a local timestamp, and text to a word count. The encoder tests compare
 * whole strings, so a change of key order or number format fails here. Decoding is tested from
 * both sides, with input it must tolerate and input it must reject with a message naming the bad
 * value. The timestamp tests depend on the process's TZ variable, which has to be set before
 * FormatCreatedAt runs.
 */
#include "history/entry.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/json_file.h"
#include "support/temp_dir.h"

namespace orvane::history {
namespace {

using orvane::testing::ScopedEnv;
using namespace std::chrono;

// Each field differs from its default, so a key that the encoder drops, or a field that the
// decoder skips, shows up in a comparison.
Entry fullEntry() {
    return {"00ff00ff00ff00ff",
            "2024-03-05T14:07:09+01:00",
            "Hello there",
            "hello there",
            "Slack",
            "local",
            "base.en",
            "clean",
            1500,
            320,
            2,
            true};
}

TEST(EntryJSONTest, KeysInFieldOrder) {
    EXPECT_EQ(EncodeJSON(fullEntry()).dump(),
              R"({"id":"00ff00ff00ff00ff","created_at":"2024-03-05T14:07:09+01:00","text":"Hello there",)"
              R"("raw_text":"hello there","app_name":"Slack","engine":"local","model":"base.en","mode":"clean",)"
              R"("audio_ms":1500,"latency_ms":320,"words":2,"injected":true})");
}

// Only these two keys vanish when empty. Zero numbers, false and the other empty strings are still
// written.
TEST(EntryJSONTest, EmptyRawTextAndAppNameAreOmitted) {
    Entry e = fullEntry();
    e.RawText.clear();
    e.AppName.clear();
    EXPECT_EQ(EncodeJSON(e).dump(),
              R"({"id":"00ff00ff00ff00ff","created_at":"2024-03-05T14:07:09+01:00","text":"Hello there",)"
              R"("engine":"local","model":"base.en","mode":"clean","audio_ms":1500,"latency_ms":320,"words":2,)"
              R"("injected":true})");
    // The other empty fields stay.
    EXPECT_EQ(EncodeJSON(Entry{}).dump(),
              R"({"id":"","created_at":"","text":"","engine":"","model":"","mode":"","audio_ms":0,"latency_ms":0,)"
              R"("words":0,"injected":false})");
}

TEST(EntryJSONTest, StatsKeysInOrder) {
    EXPECT_EQ(EncodeJSON(Stats{2, 126, 300, 2.0}).dump(),
              R"({"total_sessions":2,"total_words":126,"avg_latency_ms":300,"time_saved_minutes":2.0})");
}

// The bare entry is encoded without raw_text and app_name, so this also proves that an absent key
// decodes to an empty string.
TEST(EntryJSONTest, ListRoundTrips) {
    Entry bare;
    bare.ID = "x";
    const std::vector<Entry> entries = {fullEntry(), bare};
    auto decoded = DecodeEntries(base::EncodeIndented(EncodeJSON(entries)));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, entries);
    EXPECT_EQ(EncodeJSON(std::vector<Entry>{}).dump(), "[]");
}

// Absent, null and unknown keys are not errors: the first two leave the field at its default, the
// last is ignored. A null list gives no entries, while a null element still counts as one default
// entry.
TEST(EntryJSONTest, DecodeIsLenientAboutMissingAndNull) {
    struct Case {
        const char* json;
        std::vector<Entry> want;
    };
    Entry textOnly;
    textOnly.Text = "hi";
    const Case cases[] = {
        {"null", {}},
        {"[]", {}},
        {"[null]", {Entry{}}},
        {R"([{"text":"hi","unknown":[1,2],"raw_text":null,"words":null}])", {textOnly}},
    };
    for (const auto& c : cases) {
        auto got = DecodeEntries(c.json);
        ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.json;
    }
}

// The path in a message has a zero-based index, so the 3 in [{}, 3] is "[1]". Numbers are never
// rounded or wrapped: 1.5 is refused, and so is 9223372036854775808, one more than the largest
// int64_t.
TEST(EntryJSONTest, DecodeErrorsNameTheValue) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"id":"x"})", "history must be a JSON array, got an object"},
        {R"("x")", "history must be a JSON array, got a string"},
        {R"([{}, 3])", R"(invalid value for "[1]": expected an object, got a number)"},
        {R"([{"words":"3"}])", R"(invalid value for "[0].words": expected an integer, got a string)"},
        {R"([{"audio_ms":1.5}])", R"(invalid value for "[0].audio_ms": expected an integer, got 1.5)"},
        {R"([{"latency_ms":9223372036854775808}])",
         R"(invalid value for "[0].latency_ms": 9223372036854775808 does not fit a 64-bit integer)"},
        {R"([{"injected":1}])", R"(invalid value for "[0].injected": expected a boolean, got a number)"},
        {R"([{"text":false}])", R"(invalid value for "[0].text": expected a string, got a boolean)"},
    };
    for (const auto& c : cases) {
        auto got = DecodeEntries(c.json);
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().Message(), c.message) << c.json;
    }
    // Text that is not JSON fails before any element is looked at, so the message gives a position
    // instead of a path. Only its start is compared, which leaves the column and the parser's
    // details open.
    for (const char* bad : {"", "[", "[{]"}) {
        auto got = DecodeEntries(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(got.error().Message().starts_with("parse error at line 1, column ")) << got.error().Message();
    }
}

// Sets the process's time zone for a scope; localtime_r reads it through tzset.
class ScopedTimeZone {
public:
    // The member is initialised before the body runs, so tzset already sees the new TZ value.
    explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
    ~ScopedTimeZone() { ::tzset(); }

private:
    ScopedEnv env_;
};

// The extra 750 ms must be cut off, not rounded up to second 10.
TEST(FormatCreatedAtTest, LocalTimeWithOffset) {
    // 2024-03-05 13:07:09.750 UTC.
    const auto instant = system_clock::from_time_t(1709644029) + milliseconds(750);
    struct Case {
        const char* tz;
        const char* want;
    };
    // POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed
    // offset: CET-1 gives +01:00 and EST5 gives -05:00. A zero offset prints as Z whatever the
    // zone is called. With +13:45, 13:07:09 becomes 26:52:09, which is 02:52:09 on the next day.
    const Case cases[] = {
        {"UTC0", "2024-03-05T13:07:09Z"},
        {"GMT0", "2024-03-05T13:07:09Z"},
        {"<+00>0", "2024-03-05T13:07:09Z"},
        {"CET-1", "2024-03-05T14:07:09+01:00"},
        {"EST5", "2024-03-05T08:07:09-05:00"},
        {"IST-5:30", "2024-03-05T18:37:09+05:30"},
        {"<-0930>9:30", "2024-03-05T03:37:09-09:30"},
        {"<+1345>-13:45", "2024-03-06T02:52:09+13:45"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.tz);
        EXPECT_EQ(FormatCreatedAt(instant), c.want) << c.tz;
    }
}

// The rule starts summer time on the last Sunday of March and ends it on the last Sunday of
// October. Both instants are 13:07:09 UTC, so only the date decides between +01:00 and +02:00.
TEST(FormatCreatedAtTest, FollowsDaylightSavingTime) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatCreatedAt(system_clock::from_time_t(1709644029)), "2024-03-05T14:07:09+01:00");
    EXPECT_EQ(FormatCreatedAt(system_clock::from_time_t(1720184829)), "2024-07-05T15:07:09+02:00");
}

TEST(CountWordsTest, RunsOfNonSpace) {
    struct Case {
        const char* text;
        int64_t want;
    };
    // Unicode spaces such as U+00A0, U+3000 and U+2028 separate words just as ASCII ones do, but
    // the zero-width space U+200B does not. Punctuation never splits, so a lone "." is a word, and
    // Japanese text without spaces counts as one.
    const Case cases[] = {
        {"", 0},
        {"   \t\n", 0},
        {"one", 1},
        {"one   two     three", 3},
        {"  leading and trailing  ", 3},
        {"tab\tnew\nline\r\nfeed\fvert\v.", 6},
        {"no\u00a0break\u2003em\u3000ideographic\u0085nel\u2028ls", 6},
        {"zero\u200bwidth joiner", 2},
        {"don't-stop, ok?", 2},
        {"\u65e5\u672c\u8a9e", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(CountWords(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvane::history
