// The dictation history: its entries in memory, newest first, and in history.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "history/entry.h"

namespace orvane::history {

// The source of CreatedAt for entries added without one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// What Add stored, or tried to: the entry with its filled-in fields and, when
// the write failed, the write error (nothing changed then).
struct AddResult {
    Entry entry;
    std::optional<base::Error> error;
};

// Owns the history list and hands out copies only. Any thread may call it: List,
// Latest and Stats read under a shared lock; Add, Delete and Clear hold the lock
// exclusively for the whole change including the file write, and only a
// successful write makes a change visible. Errors are the file layer's texts.
class Store {
public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Repairs invalid UTF-8 in every text field (base::ToValidUTF8), fills an empty
    // ID (random, 16 hex digits), an empty CreatedAt (now) and a zero Words (counted
    // from Text), puts the entry first and, when limit > 0, keeps only the newest
    // limit entries.
    AddResult Add(int64_t limit, Entry entry);

    // Entries whose lower-cased Text, AppName or Model contains the trimmed,
    // lower-cased query; all of them for a blank query. Newest first.
    std::vector<Entry> List(std::string_view query) const;

    // The newest entry, or nothing when the history is empty.
    std::optional<Entry> Latest() const;

    // Removes the entries with exactly this ID; an unknown ID still rewrites the file.
    base::Expected<void> Delete(const std::string& id);

    // Removes every entry; the file then holds an empty array.
    base::Expected<void> Clear();

    // Sessions, words, the average latency (truncated toward zero) and the minutes
    // saved against typing at 42 words a minute, never negative.
    history::Stats Stats() const;

    // The whole history as Markdown, newest first.
    std::string ExportMarkdown() const;

private:
    Store(std::string path, Clock now);
    friend base::Expected<std::unique_ptr<Store>> NewStore(const std::string& path, Clock now);

    base::Expected<void> load();
    // Writes entries and, on success, makes them current. Caller holds mu_ exclusively.
    base::Expected<void> replaceLocked(std::vector<Entry> entries);

    const std::string path_;
    const Clock now_;
    mutable std::shared_mutex mu_;
    std::vector<Entry> entries_;
};

// Opens the history at path, or at HistoryPath() when path is empty, and loads it.
// A missing file is an empty history; an unreadable or malformed file fails with
// the read error or "decode <path>: ..." and is left untouched. now defaults to
// the system clock.
base::Expected<std::unique_ptr<Store>> NewStore(const std::string& path, Clock now = {});

}  // namespace orvane::history
