/*
 * Checks the settings store against real files in temp folders. Opening a store reads the file,
 * decodes it over the defaults and repairs the result without writing anything; a missing file
 * gives the defaults, and an unreadable or malformed one gives an error. An update changes a copy,
 * repairs it and writes it, and the store's current record moves only if the write succeeds.
 * Several tests open a second store on the same path to compare what reached the disk with what
 * the first one holds in memory.
 */
#include "config/store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json_file.h"
#include "config/codec.h"
#include "support/temp_dir.h"

namespace orvane::config {
namespace {

using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
namespace fs = std::filesystem;

// Records a failure and returns null when the store cannot be opened, so callers assert the
// pointer before using it. The text after << is evaluated only on failure, which keeps error()
// from being called on a store that opened.
std::unique_ptr<Store> open(const fs::path& path) {
    auto store = NewStore(path.string());
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
}

TEST(StoreTest, FreshFolderCreatesNothingUntilTheFirstUpdate) {
    TempDir tmp;
    const fs::path file = tmp / "data/orvane/settings.json";
    auto store = open(file);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Get(), Default());
    EXPECT_FALSE(fs::exists(tmp / "data"));

    auto r = store->Update([](Config& c) { c.Theme = "dark"; });
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.config.Theme, "dark");
    EXPECT_EQ(store->Get(), r.config);
    EXPECT_EQ(Mode(tmp / "data"), 0700u);
    EXPECT_EQ(Mode(tmp / "data/orvane"), 0700u);
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_FALSE(fs::exists(tmp / "data/orvane/settings.json.tmp"));
}

TEST(StoreTest, FileIsIndentedJSONWithoutTrailingNewlineAndReloads) {
    TempDir tmp;
    const fs::path file = tmp / "settings.json";
    auto store = open(file);
    ASSERT_TRUE(store);
    auto r = store->Update([](Config& c) {
        c.Dictionary = {{"d1", "jason", "JSON", true}};
        c.Snippets = {{"s1", "sig", "Regards"}};
    });
    ASSERT_FALSE(r.error) << r.error->Message();

    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes, base::EncodeIndented(EncodeJSON(r.config)));
    // The comparison above would still pass if the encoder and the store changed together, so
    // these literals pin the key order, the two-space indent and the missing final newline.
    EXPECT_TRUE(bytes.starts_with("{\n  \"trigger_key\": \"ctrl_either\",\n  \"hold_delay_ms\": 150,\n")) << bytes;
    EXPECT_NE(bytes.find("  \"dictionary\": [\n    {\n      \"id\": \"d1\",\n      \"spoken\": \"jason\",\n"
                         "      \"written\": \"JSON\",\n      \"case_sensitive\": true\n    }\n  ],\n"),
              std::string::npos)
        << bytes;
    EXPECT_TRUE(bytes.ends_with("\n  \"experimental_features\": false\n}")) << bytes;

    auto reopened = open(file);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->Get(), r.config);
}

TEST(StoreTest, LoadDecodesOverDefaultsAndRepairs) {
    TempDir tmp;
    const fs::path file = tmp / "settings.json";
    WriteFile(file, R"({"hold_delay_ms": 20})");
    auto store = open(file);
    ASSERT_TRUE(store);
    Config want = Default();
    want.HoldDelayMs = 80;
    EXPECT_EQ(store->Get(), want);

    // Engine, theme and trigger are repaired to values equal to the defaults, so only two fields
    // differ in want: 9000 becomes 5000, and "/m//" and "/m" merge into one folder. The null
    // dictionary stays empty and the unknown key is ignored.
    WriteFile(file, R"({"history_limit": 9000, "engine": "whisper", "theme": "", "trigger_key": "Ctrl_Either",
                        "model_search_dirs": ["/m//", "/m"], "dictionary": null, "unknown": 1})");
    store = open(file);
    ASSERT_TRUE(store);
    want = Default();
    want.HistoryLimit = 5000;
    want.ModelSearchDirs = {"/m"};
    EXPECT_EQ(store->Get(), want);
    // Loading never writes: the file keeps what the user wrote until the first update.
    EXPECT_NE(ReadFile(file).find("whisper"), std::string::npos);
}

TEST(StoreTest, BadFileFailsStartUpAndIsLeftAlone) {
    // An empty file is an error, unlike a missing one, which gives the defaults. The message names
    // the exact place of a bad value, down to the list index.
    const std::pair<const char*, const char*> cases[] = {
        {"", "parse error"},
        {"{\"theme\": ", "parse error"},
        {"[]", "settings must be a JSON object, got an array"},
        {R"({"hold_delay_ms": "150"})", R"(invalid value for "hold_delay_ms")"},
        {R"({"dictionary": [{"written": 1}]})", R"(invalid value for "dictionary[0].written")"},
    };
    for (const auto& [bytes, want] : cases) {
        TempDir tmp;
        const fs::path file = tmp / "settings.json";
        WriteFile(file, bytes);
        auto store = NewStore(file.string());
        ASSERT_FALSE(store) << bytes;
        const std::string& msg = store.error().Message();
        EXPECT_TRUE(msg.starts_with("decode " + file.string() + ": ")) << msg;
        EXPECT_NE(msg.find(want), std::string::npos) << msg;
        // A failed load must not replace the file with defaults or leave a temporary file beside
        // it.
        EXPECT_EQ(ReadFile(file), bytes);
        EXPECT_FALSE(fs::exists(tmp / "settings.json.tmp"));
    }
}

TEST(StoreTest, UnreadableFileFailsStartUp) {
    TempDir tmp;
    // A folder where the file should be cannot be read as one.
    fs::create_directories(tmp / "settings.json/keep");
    auto store = NewStore((tmp / "settings.json").string());
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().Message().find("settings.json"), std::string::npos) << store.error().Message();
    EXPECT_TRUE(fs::is_directory(tmp / "settings.json/keep"));
}

TEST(StoreTest, EmptyPathUsesTheDataFolder) {
    TempDir tmp;
    ScopedEnv env("ORVANE_DATA_DIR", (tmp / "data").string());
    auto store = NewStore("");
    ASSERT_TRUE(store) << store.error().Message();
    auto r = (*store)->Update([](Config& c) { c.Language = "fr"; });
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_NE(ReadFile(tmp / "data/settings.json").find("\"language\": \"fr\""), std::string::npos);
}

TEST(StoreTest, UpdateValidatesTheMutatedCopy) {
    TempDir tmp;
    auto store = open(tmp / "settings.json");
    ASSERT_TRUE(store);
    auto r = store->Update([](Config& c) {
        c.Language = "";
        c.HoldDelayMs = 1000;
        c.ModelSearchDirs = {"/a/../b", "/b"};
    });
    ASSERT_FALSE(r.error) << r.error->Message();
    // The result holds the repaired values, not the ones the callback wrote: "" becomes "en", 1000
    // becomes 400, and "/a/../b" cleans to "/b", which the second entry repeats.
    EXPECT_EQ(r.config.Language, "en");
    EXPECT_EQ(r.config.HoldDelayMs, 400);
    EXPECT_EQ(r.config.ModelSearchDirs, std::vector<std::string>{"/b"});
    EXPECT_EQ(store->Get(), r.config);
    auto reopened = open(tmp / "settings.json");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->Get(), r.config);
}

TEST(StoreTest, CopiesShareNothingWithTheStore) {
    TempDir tmp;
    auto store = open(tmp / "settings.json");
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Update([](Config& c) { c.Dictionary = {{"d1", "a", "A", false}}; }).error);
    Config got = store->Get();
    got.Dictionary[0].Written = "changed";
    got.Dictionary.push_back({});
    EXPECT_EQ(store->Get().Dictionary, (std::vector<DictionaryEntry>{{"d1", "a", "A", false}}));
}

// Two ways to make the write fail even as root: the ".tmp" name is taken by a
// folder, or the data folder's place is taken by a regular file.
struct WriteFailure {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; dir is the data
    // folder, which exists by the time block runs.
    void (*block)(const fs::path& dir);
};

class FailedWriteTest : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(FailedWriteTest, ChangesNeitherMemoryNorFile) {
    TempDir tmp;
    const fs::path dir = tmp / "data";
    const fs::path file = dir / "settings.json";
    auto store = open(file);
    ASSERT_TRUE(store);
    // This first update creates the folder and file that block disturbs, and the entry that the
    // failing callback edits at index 0.
    ASSERT_FALSE(store->Update([](Config& c) { c.Dictionary = {{"d1", "a", "A", false}}; }).error);
    const Config before = store->Get();
    const std::string bytesBefore = ReadFile(file);

    GetParam().block(dir);
    // Taken after block, because one of the two ways deletes the settings file itself; the byte
    // comparison at the end applies only to the other.
    const bool fileThere = fs::is_regular_file(file);
    auto r = store->Update([](Config& c) {
        // Changes made through the copy's lists must not reach the current record.
        c.Dictionary[0].Written = "changed";
        c.Dictionary.push_back({"d2", "b", "B", true});
        c.Theme = "dark";
    });
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error->Message().empty());
    // On failure the result carries the record still in force, not the rejected copy.
    EXPECT_EQ(r.config, before);
    EXPECT_EQ(store->Get(), before);
    if (fileThere) {
        EXPECT_EQ(ReadFile(file), bytesBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FailedWriteTest,
    ::testing::Values(WriteFailure{"TempNameIsAFolder",
                                   [](const fs::path& dir) { fs::create_directories(dir / "settings.json.tmp/x"); }},
                      WriteFailure{"DataFolderIsAFile",
                                   [](const fs::path& dir) {
                                       // The folder has to go first, since a regular file cannot
                                       // be written under the name of an existing folder.
                                       fs::remove_all(dir);
                                       orvane::testing::WriteFile(dir, "not a folder");
                                   }}),
    [](const ::testing::TestParamInfo<WriteFailure>& info) { return std::string(info.param.name); });

TEST(StoreTest, ConcurrentUpdatesAreSerialisedWithTheFile) {
    TempDir tmp;
    const fs::path file = tmp / "settings.json";
    auto store = open(file);
    ASSERT_TRUE(store);
    constexpr int kThreads = 4;
    constexpr int kUpdates = 25;
    {
        // Leaving this block joins the threads, so the checks after it run when no update is in
        // progress.
        std::vector<std::jthread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < kUpdates; ++i) {
                    // Copying, changing and storing must form one step. If two threads started
                    // from the same copy, one snippet would be lost and the final count would fall
                    // below 4 * 25 = 100.
                    auto r = store->Update([&](Config& c) {
                        c.Snippets.push_back({base::Sprintf("%d-%d", t, i), "t", "e"});
                    });
                    EXPECT_FALSE(r.error);
                    // A reader sees whole updates only: the list never shrinks.
                    EXPECT_GE(store->Get().Snippets.size(), r.config.Snippets.size());
                }
            });
        }
    }
    EXPECT_EQ(store->Get().Snippets.size(), static_cast<size_t>(kThreads * kUpdates));
    // Memory and file must agree too: writes landing in another order than the updates would leave
    // an older list on disk.
    auto reopened = open(file);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->Get(), store->Get());
}

}  // namespace
}  // namespace orvane::config
