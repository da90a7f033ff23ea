#include "history/store.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include <utf8proc.h>

#include "base/json_file.h"
#include "base/utf8.h"
#include "config/config.h"

namespace orvane::history {

namespace {

// Typing speed against which dictation is measured.
constexpr double kTypingWordsPerMinute = 42.0;

base::Expected<std::string> newID() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Fail(base::Errorf("generate history id: %s", std::strerror(errno)));
        }
        got += static_cast<size_t>(n);
    }
    std::string id;
    for (unsigned char b : bytes) id += base::Sprintf("%02x", b);
    return id;
}

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = base::DecodeRune(text, pos);
        base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

}  // namespace

Store::Store(std::string path, Clock now) : path_(std::move(path)), now_(std::move(now)) {}

base::Expected<std::unique_ptr<Store>> NewStore(const std::string& path, Clock now) {
    std::string file = path;
    if (file.empty()) {
        auto history = config::HistoryPath();
        if (!history) return base::Fail(history.error());
        file = *history;
    }
    if (!now) now = [] { return std::chrono::system_clock::now(); };
    std::unique_ptr<Store> store(new Store(std::move(file), std::move(now)));
    if (auto r = store->load(); !r) return base::Fail(r.error());
    return store;
}

base::Expected<void> Store::load() {
    std::unique_lock lock(mu_);
    auto read = base::readFileIfExists(path_);
    if (!read) return base::Fail(read.error());
    if (!read->found) {
        entries_.clear();
        return base::Ok();
    }
    auto decoded = DecodeEntries(read->bytes);
    if (!decoded) return base::Fail(base::Errorf("decode %s: %s", path_.c_str(), decoded.error().Message().c_str()));
    entries_ = std::move(*decoded);
    return base::Ok();
}

base::Expected<void> Store::replaceLocked(std::vector<Entry> entries) {
    if (auto r = base::writeJSONAtomic(path_, EncodeJSON(entries)); !r) return r;
    entries_ = std::move(entries);
    return base::Ok();
}

AddResult Store::Add(int64_t limit, Entry entry) {
    // A recogniser can cut a multi-byte character in two. The entry is repaired
    // here, once, so that what is shown now is what the file holds and what the
    // next start reads back.
    for (std::string* text : {&entry.ID, &entry.CreatedAt, &entry.Text, &entry.RawText, &entry.AppName, &entry.Engine,
                              &entry.Model, &entry.Mode}) {
        *text = base::ToValidUTF8(*text);
    }
    if (entry.ID.empty()) {
        auto id = newID();
        if (!id) return {std::move(entry), id.error()};
        entry.ID = std::move(*id);
    }
    if (entry.CreatedAt.empty()) entry.CreatedAt = FormatCreatedAt(now_());
    if (entry.Words == 0 && !entry.Text.empty()) entry.Words = CountWords(entry.Text);

    std::unique_lock lock(mu_);
    std::vector<Entry> next;
    next.reserve(entries_.size() + 1);
    next.push_back(entry);
    next.insert(next.end(), entries_.begin(), entries_.end());
    if (limit > 0 && static_cast<uint64_t>(limit) < next.size()) next.resize(static_cast<size_t>(limit));
    if (auto r = replaceLocked(std::move(next)); !r) return {std::move(entry), r.error()};
    return {std::move(entry), std::nullopt};
}

std::vector<Entry> Store::List(std::string_view query) const {
    const std::string needle = lower(base::TrimSpace(query));
    std::shared_lock lock(mu_);
    if (needle.empty()) return entries_;
    std::vector<Entry> out;
    for (const auto& e : entries_) {
        if (lower(e.Text).find(needle) != std::string::npos || lower(e.AppName).find(needle) != std::string::npos ||
            lower(e.Model).find(needle) != std::string::npos)
            out.push_back(e);
    }
    return out;
}

std::optional<Entry> Store::Latest() const {
    std::shared_lock lock(mu_);
    if (entries_.empty()) return std::nullopt;
    return entries_.front();
}

base::Expected<void> Store::Delete(const std::string& id) {
    std::unique_lock lock(mu_);
    std::vector<Entry> next;
    next.reserve(entries_.size());
    for (const auto& e : entries_) {
        if (e.ID != id) next.push_back(e);
    }
    return replaceLocked(std::move(next));
}

base::Expected<void> Store::Clear() {
    std::unique_lock lock(mu_);
    return replaceLocked({});
}

history::Stats Store::Stats() const {
    std::shared_lock lock(mu_);
    history::Stats stats;
    // Wide sums: a hand-edited file may hold values whose 64-bit sum would overflow.
    __int128 words = 0;
    __int128 latency = 0;
    double audioMs = 0;
    for (const auto& e : entries_) {
        words += e.Words;
        latency += e.LatencyMs;
        audioMs += static_cast<double>(e.AudioMs);
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    stats.TotalSessions = static_cast<int64_t>(entries_.size());
    stats.TotalWords = words > kMax ? kMax : words < kMin ? kMin : static_cast<int64_t>(words);
    if (!entries_.empty()) stats.AvgLatencyMs = static_cast<int64_t>(latency / stats.TotalSessions);
    const double saved = static_cast<double>(stats.TotalWords) / kTypingWordsPerMinute - audioMs / 60000.0;
    stats.TimeSavedMinutes = saved > 0 ? saved : 0;
    return stats;
}

std::string Store::ExportMarkdown() const {
    std::string out = "# Orvane Dictation History\n\n";
    for (const auto& e : List("")) {
        out += "- **" + e.CreatedAt + "**";
        if (!e.AppName.empty()) out += " \u00b7 `" + e.AppName + "`";
        out += " (" + std::to_string(e.Words) + " words, " + std::to_string(e.LatencyMs) + " ms): " + e.Text + "\n";
    }
    return out;
}

}  // namespace orvane::history
