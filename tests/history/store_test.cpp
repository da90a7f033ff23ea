#include "history/store.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <regex>
#include <thread>

#include "base/json_file.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace orvane::history {
namespace {

using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
namespace fs = std::filesystem;

// 2024-03-05 13:07:09 UTC.
const auto kNow = std::chrono::system_clock::from_time_t(1709644029);

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
    ~ScopedTimeZone() { ::tzset(); }

private:
    ScopedEnv env_;
};

class HistoryStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<Store> open() {
        auto store = NewStore(file_.string(), [] { return kNow; });
        EXPECT_TRUE(store) << store.error().Message();
        return store ? std::move(*store) : nullptr;
    }

    // Writes a history file of n entries with IDs "e1" (newest) to "en" and returns them.
    std::vector<Entry> seed(int n) {
        std::vector<Entry> entries;
        for (int i = 1; i <= n; ++i) {
            Entry e;
            e.ID = "e" + std::to_string(i);
            e.CreatedAt = "2024-01-01T00:00:00Z";
            e.Text = "entry " + std::to_string(i);
            e.Words = 2;
            entries.push_back(e);
        }
        WriteFile(file_, base::EncodeIndented(EncodeJSON(entries)));
        return entries;
    }

    static std::vector<std::string> ids(const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.ID);
        return out;
    }

    TempDir tmp_;
    fs::path file_ = tmp_ / "data/orvane/history.json";
};

TEST_F(HistoryStoreTest, AddFillsIdentifierTimeAndWords) {
    ScopedTimeZone zone("CET-1");
    auto store = open();
    ASSERT_TRUE(store);

    Entry in;
    in.Text = "three   spaced    words";
    in.AppName = "Slack";
    in.LatencyMs = 250;
    auto first = store->Add(0, in);
    ASSERT_FALSE(first.error) << first.error->Message();
    EXPECT_TRUE(std::regex_match(first.entry.ID, std::regex("[0-9a-f]{16}"))) << first.entry.ID;
    EXPECT_EQ(first.entry.CreatedAt, "2024-03-05T14:07:09+01:00");
    EXPECT_EQ(first.entry.Words, 3);
    EXPECT_EQ(first.entry.Text, in.Text);
    EXPECT_EQ(first.entry.LatencyMs, 250);

    auto second = store->Add(0, in);
    ASSERT_FALSE(second.error);
    EXPECT_NE(second.entry.ID, first.entry.ID);

    // What the caller filled in is kept.
    Entry given = in;
    given.ID = "caller-id";
    given.CreatedAt = "2020-01-01T00:00:00Z";
    given.Words = 7;
    auto third = store->Add(0, given);
    ASSERT_FALSE(third.error);
    EXPECT_EQ(third.entry, given);

    // No text, no words.
    auto empty = store->Add(0, Entry{});
    ASSERT_FALSE(empty.error);
    EXPECT_EQ(empty.entry.Words, 0);

    EXPECT_EQ(ids(store->List("")),
              (std::vector<std::string>{empty.entry.ID, "caller-id", second.entry.ID, first.entry.ID}));
    EXPECT_EQ(store->Latest(), empty.entry);
}

// A recogniser can cut a multi-byte character in two. The entry is stored as valid
// UTF-8, each stray byte as U+FFFD, so that memory, the file, the next start and
// the exports all hold the same text.
TEST_F(HistoryStoreTest, BrokenUTF8IsRepairedOnceAndSurvivesARestart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"caf\xC3", "caf" + fffd},                                       // cut at the end
        {"\xE2\x82 sign", fffd + fffd + " sign"},                        // cut at the start
        {"ok \xF0\x9F\x98 done", "ok " + fffd + fffd + fffd + " done"},  // cut in the middle
        {"lone \x80 byte", "lone " + fffd + " byte"},
        {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
        {"overlong \xC0\xAF", "overlong " + fffd + fffd},
        {"intact caf\xC3\xA9 \xE2\x82\xAC", "intact caf\xC3\xA9 \xE2\x82\xAC"},
    };
    auto store = open();
    ASSERT_TRUE(store);
    for (const Case& c : cases) {
        Entry in;
        in.Text = c.in;
        in.RawText = c.in;
        in.AppName = "App " + c.in;
        in.Model = c.in;
        auto added = store->Add(0, in);
        ASSERT_FALSE(added.error) << added.error->Message();
        EXPECT_EQ(added.entry.Text, c.want);
        EXPECT_EQ(added.entry.RawText, c.want);
        EXPECT_EQ(added.entry.AppName, "App " + c.want);
        EXPECT_EQ(added.entry.Model, c.want);
        EXPECT_EQ(store->Latest(), added.entry);
    }
    EXPECT_TRUE(base::IsValidUTF8(store->ExportMarkdown()));

    const std::vector<Entry> before = store->List("");
    store.reset();
    auto restarted = open();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->List(""), before);
    EXPECT_EQ(restarted->List("sign").size(), 1u);
}

TEST_F(HistoryStoreTest, FileIsAnIndentedArrayNewestFirst) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(fs::exists(tmp_ / "data")) << "opening creates nothing";

    Entry older{"a1", "2024-03-05T14:07:09+01:00", "hi", "", "", "local", "base.en", "raw", 900, 120, 1, false};
    Entry newer{"b2", "2024-03-05T14:08:00+01:00", "Bye", "bye", "Slack", "groq", "whisper", "clean", 1, 2, 1, true};
    ASSERT_FALSE(store->Add(0, older).error);
    ASSERT_FALSE(store->Add(0, newer).error);

    EXPECT_EQ(ReadFile(file_), R"([
  {
    "id": "b2",
    "created_at": "2024-03-05T14:08:00+01:00",
    "text": "Bye",
    "raw_text": "bye",
    "app_name": "Slack",
    "engine": "groq",
    "model": "whisper",
    "mode": "clean",
    "audio_ms": 1,
    "latency_ms": 2,
    "words": 1,
    "injected": true
  },
  {
    "id": "a1",
    "created_at": "2024-03-05T14:07:09+01:00",
    "text": "hi",
    "engine": "local",
    "model": "base.en",
    "mode": "raw",
    "audio_ms": 900,
    "latency_ms": 120,
    "words": 1,
    "injected": false
  }
])");
    EXPECT_EQ(Mode(tmp_ / "data"), 0700u);
    EXPECT_EQ(Mode(tmp_ / "data/orvane"), 0700u);
    EXPECT_EQ(Mode(file_), 0600u);
    EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));

    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->List(""), (std::vector<Entry>{newer, older}));
}

TEST_F(HistoryStoreTest, AddTrimsToTheLimit) {
    struct Case {
        int stored;
        int64_t limit;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {10, 10, {"new", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}},
        {3, 10, {"new", "e1", "e2", "e3"}},
        // A limit lowered since the last add takes effect now.
        {12, 10, {"new", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}},
        {4, 1, {"new"}},
        {4, 0, {"new", "e1", "e2", "e3", "e4"}},
        {4, -1, {"new", "e1", "e2", "e3", "e4"}},
        {0, 10, {"new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stored << " stored, limit " << c.limit);
        seed(c.stored);
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->List("").size(), static_cast<size_t>(c.stored)) << "loading never trims";
        Entry e;
        e.ID = "new";
        ASSERT_FALSE(store->Add(c.limit, e).error);
        EXPECT_EQ(ids(store->List("")), c.want);
        auto reopened = open();
        ASSERT_TRUE(reopened);
        EXPECT_EQ(ids(reopened->List("")), c.want);
    }
}

TEST_F(HistoryStoreTest, ListMatchesTextAppAndModelIgnoringCase) {
    std::vector<Entry> entries(4);
    entries[0] = {"s", "2024-05-01T10:00:00Z", "Meeting notes for Monday", "", "Slack", "local", "base.en", "clean"};
    entries[1] = {"e", "2024-05-01T09:00:00Z", "\u00c9cole primaire", "", "", "groq", "large-v3", "raw"};
    entries[2] = {
        "n", "2024-05-01T08:00:00Z", "grocery list", "SECRET raw words", "Notes", "openai", "whisper-1", "ai_polish"};
    entries[3] = {"m", "2024-05-01T07:00:00Z", "", "", "", "", "", ""};
    WriteFile(file_, base::EncodeIndented(EncodeJSON(entries)));
    auto store = open();
    ASSERT_TRUE(store);

    struct Case {
        const char* query;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {"s", "e", "n", "m"}},
        {" \t ", {"s", "e", "n", "m"}},
        {"  SLACK  ", {"s"}},
        {"monday", {"s"}},
        {"NOTES", {"s", "n"}},
        {"\u00e9COLE", {"e"}},
        {"LARGE-V3", {"e"}},
        {"base.EN", {"s"}},
        {"secret", {}},      // raw text is not searched
        {"openai", {}},      // nor the engine
        {"ai_polish", {}},   // nor the mode
        {"2024-05-01", {}},  // nor the date
        {"zzz", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(store->List(c.query)), c.want) << "query \"" << c.query << '"';

    // Callers get copies.
    auto copy = store->List("");
    copy[0].Text = "changed";
    copy.clear();
    EXPECT_EQ(store->List(""), entries);
}

TEST_F(HistoryStoreTest, LatestIsTheNewestEntry) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Latest(), std::nullopt);
    Entry a;
    a.Text = "first";
    Entry b;
    b.Text = "second";
    ASSERT_FALSE(store->Add(0, a).error);
    auto added = store->Add(0, b);
    ASSERT_FALSE(added.error);
    EXPECT_EQ(store->Latest(), added.entry);
}

TEST_F(HistoryStoreTest, DeleteRemovesExactMatchesOnly) {
    auto seeded = seed(3);
    auto store = open();
    ASSERT_TRUE(store);

    ASSERT_TRUE(store->Delete("e2"));
    EXPECT_EQ(ids(store->List("")), (std::vector<std::string>{"e1", "e3"}));
    for (const char* missing : {"E1", "e", "e1 ", "", "nope"}) {
        ASSERT_TRUE(store->Delete(missing)) << missing;
        EXPECT_EQ(ids(store->List("")), (std::vector<std::string>{"e1", "e3"})) << missing;
    }
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->List(""), (std::vector<Entry>{seeded[0], seeded[2]}));
}

TEST_F(HistoryStoreTest, DeleteOfAnUnknownIdentifierStillWritesTheFile) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Delete("nope"));
    EXPECT_EQ(ReadFile(file_), "[]");
}

TEST_F(HistoryStoreTest, ClearLeavesAnEmptyArray) {
    seed(3);
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Clear());
    EXPECT_TRUE(store->List("").empty());
    EXPECT_EQ(store->Latest(), std::nullopt);
    EXPECT_EQ(ReadFile(file_), "[]");
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->List("").empty());
}

TEST_F(HistoryStoreTest, StatsArithmetic) {
    struct Row {
        int64_t words, audioMs, latencyMs;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        Stats want;
    };
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {"empty", {}, {0, 0, 0, 0.0}},
        {"two sessions", {{84, 30000, 300}, {42, 30000, 301}}, {2, 126, 300, 2.0}},
        {"more speaking than typing", {{10, 60000, 0}}, {1, 10, 0, 0.0}},
        {"average truncates", {{1, 0, 5}, {0, 0, 6}, {0, 0, 6}}, {3, 1, 5, 1.0 / 42.0}},
        {"average truncates toward zero", {{0, 0, -3}, {0, 0, 0}}, {2, 0, -1, 0.0}},
        {"huge latencies do not overflow", {{0, 0, kMax}, {0, 0, kMax}}, {2, 0, kMax, 0.0}},
        {"fractional minutes", {{21, 15000, 0}}, {1, 21, 0, 0.25}},
    };
    for (const auto& c : cases) {
        std::vector<Entry> entries;
        for (const auto& r : c.rows) {
            Entry e;
            e.Words = r.words;
            e.AudioMs = r.audioMs;
            e.LatencyMs = r.latencyMs;
            entries.push_back(e);
        }
        WriteFile(file_, base::EncodeIndented(EncodeJSON(entries)));
        auto store = open();
        ASSERT_TRUE(store);
        const Stats got = store->Stats();
        EXPECT_EQ(got.TotalSessions, c.want.TotalSessions) << c.name;
        EXPECT_EQ(got.TotalWords, c.want.TotalWords) << c.name;
        EXPECT_EQ(got.AvgLatencyMs, c.want.AvgLatencyMs) << c.name;
        EXPECT_DOUBLE_EQ(got.TimeSavedMinutes, c.want.TimeSavedMinutes) << c.name;
    }
}

TEST_F(HistoryStoreTest, ExportMarkdownByteForByte) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* want;
    };
    const Case cases[] = {
        {"empty", {}, "# Orvane Dictation History\n\n"},
        {"no application",
         {{"a", "2024-03-05T14:07:09+01:00", "one two three", "raw", "", "local", "base.en", "clean", 900, 250, 3}},
         "# Orvane Dictation History\n\n"
         "- **2024-03-05T14:07:09+01:00** (3 words, 250 ms): one two three\n"},
        {"application, line breaks, newest first",
         {{"b", "2024-03-05T14:08:00Z", "line one\nline two", "", "Slack", "", "", "", 0, 1200, 4},
          {"a", "2024-03-05T14:07:09Z", "100% %s %d", "", "", "", "", "", 0, 0, 0}},
         "# Orvane Dictation History\n\n"
         "- **2024-03-05T14:08:00Z** \u00b7 `Slack` (4 words, 1200 ms): line one\nline two\n"
         "- **2024-03-05T14:07:09Z** (0 words, 0 ms): 100% %s %d\n"},
        {"negative numbers",
         {{"c", "t", "", "", "App", "", "", "", 0, -5, -1}},
         "# Orvane Dictation History\n\n- **t** \u00b7 `App` (-1 words, -5 ms): \n"},
    };
    for (const auto& c : cases) {
        WriteFile(file_, base::EncodeIndented(EncodeJSON(c.entries)));
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->ExportMarkdown(), c.want) << c.name;
    }
}

TEST_F(HistoryStoreTest, MissingEmptyAndNullFilesLoadAsNoEntries) {
    auto missing = open();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->List("").empty());
    EXPECT_FALSE(fs::exists(file_));
    for (const char* bytes : {"[]", "null", " [ ] \n"}) {
        WriteFile(file_, bytes);
        auto store = open();
        ASSERT_TRUE(store) << bytes;
        EXPECT_TRUE(store->List("").empty()) << bytes;
        EXPECT_EQ(ReadFile(file_), bytes) << "loading does not rewrite";
    }
}

TEST_F(HistoryStoreTest, MalformedFileFailsTheStartAndIsLeftAlone) {
    const std::string prefix = "decode " + file_.string() + ": ";
    struct Case {
        const char* bytes;
        std::string message;
    };
    const Case cases[] = {
        {"", prefix + "parse error at line 1, column 1"},
        {"[{\"id\": \"a\"", prefix + "parse error at line 1, column 12"},
        {"{}", prefix + "history must be a JSON array, got an object"},
        {"[{\"id\": \"a\", \"words\": \"3\"}]",
         prefix + "invalid value for \"[0].words\": expected an integer, got a string"},
    };
    for (const auto& c : cases) {
        WriteFile(file_, c.bytes);
        auto store = NewStore(file_.string());
        ASSERT_FALSE(store) << c.bytes;
        EXPECT_TRUE(store.error().Message().starts_with(c.message)) << store.error().Message();
        EXPECT_EQ(ReadFile(file_), c.bytes);
        EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
    }
}

TEST_F(HistoryStoreTest, UnreadableFileFailsTheStart) {
    fs::create_directories(file_);
    auto store = NewStore(file_.string());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), "read " + file_.string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(HistoryStoreTest, FailedWriteChangesNothing) {
    using Op = std::function<std::optional<base::Error>(Store&)>;
    struct Case {
        const char* name;
        Op op;
    };
    auto errorOf = [](base::Expected<void> r) { return r ? std::nullopt : std::optional(r.error()); };
    const Case cases[] = {
        {"add",
         [](Store& s) {
             Entry e;
             e.Text = "four words right here";
             auto r = s.Add(10, e);
             // The caller still learns what would have been stored.
             EXPECT_EQ(r.entry.ID.size(), 16u);
             EXPECT_EQ(r.entry.Words, 4);
             EXPECT_FALSE(r.entry.CreatedAt.empty());
             return r.error;
         }},
        {"add over the limit", [](Store& s) { return s.Add(1, Entry{}).error; }},
        {"delete", [&](Store& s) { return errorOf(s.Delete("e1")); }},
        {"delete unknown", [&](Store& s) { return errorOf(s.Delete("nope")); }},
        {"clear", [&](Store& s) { return errorOf(s.Clear()); }},
    };
    const fs::path tmpFile = file_.string() + ".tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seeded = seed(3);
        const std::string before = ReadFile(file_);
        auto store = open();
        ASSERT_TRUE(store);
        // A folder where the temporary file goes makes the write fail, even for root.
        fs::create_directories(tmpFile);

        auto err = c.op(*store);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Message(), "remove " + tmpFile.string() + ": Is a directory");
        EXPECT_EQ(store->List(""), seeded);
        EXPECT_EQ(store->Stats().TotalSessions, 3);
        EXPECT_EQ(ReadFile(file_), before);

        // Once the obstacle is gone the same store writes again.
        fs::remove(tmpFile);
        ASSERT_FALSE(store->Add(0, Entry{}).error);
        EXPECT_EQ(store->List("").size(), 4u);
    }
}

TEST_F(HistoryStoreTest, RenameFailureChangesNothing) {
    const auto seeded = seed(2);
    auto store = open();
    ASSERT_TRUE(store);
    // A non-empty folder in place of the file: the temporary file is written, the rename fails.
    fs::remove(file_);
    fs::create_directories(file_ / "keep");
    auto r = store->Add(0, Entry{});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->Message().starts_with("rename " + file_.string() + ".tmp " + file_.string() + ": "))
        << r.error->Message();
    EXPECT_EQ(store->List(""), seeded);
    EXPECT_TRUE(fs::is_directory(file_ / "keep"));
}

TEST_F(HistoryStoreTest, ConcurrentAddsAndReadsLoseNothing) {
    auto store = open();
    ASSERT_TRUE(store);
    constexpr int kWriters = 4;
    constexpr int kAddsEach = 25;
    std::atomic<bool> done{false};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            size_t seen = 0;
            while (!done) {
                const size_t now = store->List("").size();
                EXPECT_GE(now, seen);
                seen = now;
                EXPECT_LE(store->Stats().TotalSessions, kWriters * kAddsEach);
                (void)store->Latest();
                std::this_thread::yield();
            }
        });
    }
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kAddsEach; ++i) {
                    Entry e;
                    e.Text = "writer " + std::to_string(w);
                    EXPECT_FALSE(store->Add(0, e).error);
                }
            });
        }
    }
    done = true;
    readers.clear();
    EXPECT_EQ(store->Stats().TotalSessions, kWriters * kAddsEach);
    EXPECT_EQ(store->Stats().TotalWords, 2 * kWriters * kAddsEach);
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->List(""), store->List(""));
}

}  // namespace
}  // namespace orvane::history
