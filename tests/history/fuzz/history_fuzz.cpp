// The history file as the program finds it on disk: any bytes in history.json.
// Loading either fails with an error and leaves the file as it was, or yields
// entries that every reader (list, search, statistics, export) can handle and that
// survive the next write and a reload unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "history/store.h"
#include "support/fuzz_check.h"
#include "support/temp_dir.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testing::TempDir dir(std::filesystem::current_path() / "history_fuzz-files");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string path = (dir / "history.json").string();
    testing::WriteFile(path, bytes);
    const history::Clock clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(480000)); };

    auto store = history::NewStore(path, clock);
    if (!store) {
        FUZZ_CHECK(store.error().Message().starts_with("decode " + path + ": "));
        FUZZ_CHECK(testing::ReadFile(path) == bytes);
        return 0;
    }
    const std::vector<history::Entry> loaded = (*store)->List("");
    FUZZ_CHECK(history::DecodeEntries(history::EncodeJSON(loaded).dump()) == loaded);

    // Every reader copes with whatever the file held.
    const history::Stats stats = (*store)->Stats();
    FUZZ_CHECK(stats.TotalSessions == static_cast<int64_t>(loaded.size()));
    FUZZ_CHECK(stats.TimeSavedMinutes >= 0);
    FUZZ_CHECK((*store)->ExportMarkdown().starts_with("# Orvane Dictation History\n\n"));
    for (const history::Entry& entry : loaded) {
        // Searching for an entry's own text finds it.
        FUZZ_CHECK(!(*store)->List(entry.Text).empty());
    }

    // A new dictation goes first, the limit holds, and the file reloads as written.
    history::Entry added;
    added.Text = loaded.empty() ? "fresh  entry" : loaded.front().Text;
    added.AppName = "Fuzz";
    const int64_t limit = static_cast<int64_t>(size % 7);
    history::AddResult result = (*store)->Add(limit, added);
    FUZZ_CHECK(!result.error);
    const std::vector<history::Entry> after = (*store)->List("");
    FUZZ_CHECK(!after.empty() && after.front() == result.entry);
    FUZZ_CHECK(limit == 0 || after.size() <= static_cast<size_t>(limit));
    auto reopened = history::NewStore(path, clock);
    FUZZ_CHECK(reopened.has_value());
    FUZZ_CHECK((*reopened)->List("") == after);
    return 0;
}
