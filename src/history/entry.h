// One finished dictation and the usage figures computed over the history, with
// their JSON forms (the history file, the HTTP API and the "history_added" event).
// Plain values; safe to copy anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvane::history {

// A dictation as stored, in the order of its JSON keys.
struct Entry {
    std::string ID;         // 16 lower-case hex digits when the store made it
    std::string CreatedAt;  // RFC 3339, local time with offset ("Z" for UTC), whole seconds
    std::string Text;       // the final text as inserted
    std::string RawText;    // the engine's transcript; omitted from JSON when empty
    std::string AppName;    // the focused application; omitted from JSON when empty
    std::string Engine;
    std::string Model;
    std::string Mode;  // "raw", "clean" or "ai_polish"
    int64_t AudioMs = 0;
    int64_t LatencyMs = 0;
    int64_t Words = 0;
    bool Injected = false;

    bool operator==(const Entry&) const = default;
};

// Usage figures over the whole history; computed, never stored.
struct Stats {
    int64_t TotalSessions = 0;
    int64_t TotalWords = 0;
    int64_t AvgLatencyMs = 0;
    double TimeSavedMinutes = 0;

    bool operator==(const Stats&) const = default;
};

// Keys in field order; raw_text and app_name only when non-empty.
nlohmann::ordered_json EncodeJSON(const Entry& entry);
nlohmann::ordered_json EncodeJSON(const std::vector<Entry>& entries);
nlohmann::ordered_json EncodeJSON(const Stats& stats);

// Decodes a history document: a JSON array of entry objects, or null for none.
// Missing keys, null values and null items leave the empty value; unknown keys are
// ignored. Syntax errors fail with the parser's message ("parse error at line 1,
// column 2: ..."), a value of the wrong type with one naming it, e.g.
// `invalid value for "[0].words": expected an integer, got a string`.
base::Expected<std::vector<Entry>> DecodeEntries(std::string_view bytes);

// The RFC 3339 text of a time in the process's local time zone, whole seconds,
// with "Z" when the zone's offset is zero and "+hh:mm" or "-hh:mm" otherwise.
std::string FormatCreatedAt(std::chrono::system_clock::time_point time);

// The number of runs of characters other than Unicode white space.
int64_t CountWords(std::string_view text);

}  // namespace orvane::history
