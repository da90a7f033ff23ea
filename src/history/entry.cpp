#include "history/entry.h"

#include <ctime>
#include <limits>

#include "base/json_decode.h"
#include "base/utf8.h"

namespace orvane::history {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using base::DecodeJSONField;

template <class T>
base::Expected<void> decodeMember(const Json& object, const std::string& prefix, const char* name, T& out) {
    auto it = object.find(name);
    if (it == object.end()) return base::Ok();
    return DecodeJSONField(*it, prefix + "." + name, out);
}

base::Expected<Entry> decodeEntry(const Json& v, const std::string& key) {
    Entry e;
    if (v.is_null()) return e;
    if (!v.is_object()) return base::Fail(base::JSONWrongType(key, "an object", v));
    if (auto r = decodeMember(v, key, "id", e.ID); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "created_at", e.CreatedAt); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "text", e.Text); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "raw_text", e.RawText); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "app_name", e.AppName); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "engine", e.Engine); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "model", e.Model); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "mode", e.Mode); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "audio_ms", e.AudioMs); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "latency_ms", e.LatencyMs); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "words", e.Words); !r) return base::Fail(r.error());
    if (auto r = decodeMember(v, key, "injected", e.Injected); !r) return base::Fail(r.error());
    return e;
}

}  // namespace

nlohmann::ordered_json EncodeJSON(const Entry& entry) {
    OrderedJson out = OrderedJson::object();
    out["id"] = entry.ID;
    out["created_at"] = entry.CreatedAt;
    out["text"] = entry.Text;
    if (!entry.RawText.empty()) out["raw_text"] = entry.RawText;
    if (!entry.AppName.empty()) out["app_name"] = entry.AppName;
    out["engine"] = entry.Engine;
    out["model"] = entry.Model;
    out["mode"] = entry.Mode;
    out["audio_ms"] = entry.AudioMs;
    out["latency_ms"] = entry.LatencyMs;
    out["words"] = entry.Words;
    out["injected"] = entry.Injected;
    return out;
}

nlohmann::ordered_json EncodeJSON(const std::vector<Entry>& entries) {
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : entries) out.push_back(EncodeJSON(entry));
    return out;
}

nlohmann::ordered_json EncodeJSON(const Stats& stats) {
    OrderedJson out = OrderedJson::object();
    out["total_sessions"] = stats.TotalSessions;
    out["total_words"] = stats.TotalWords;
    out["avg_latency_ms"] = stats.AvgLatencyMs;
    out["time_saved_minutes"] = stats.TimeSavedMinutes;
    return out;
}

base::Expected<std::vector<Entry>> DecodeEntries(std::string_view bytes) {
    auto parsed = base::ParseJSON(bytes);
    if (!parsed) return base::Fail(parsed.error());
    const Json& value = *parsed;
    if (value.is_null()) return std::vector<Entry>{};
    if (!value.is_array())
        return base::Fail(base::Errorf("history must be a JSON array, got %s", base::JSONKindOf(value)));
    std::vector<Entry> entries;
    entries.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        auto entry = decodeEntry(value[i], base::Sprintf("[%zu]", i));
        if (!entry) return base::Fail(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string FormatCreatedAt(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(text, n);
    // Offsets with leftover seconds (historic local mean times) are cut to whole minutes.
    const long offsetMinutes = local.tm_gmtoff / 60;
    if (offsetMinutes == 0) return out + "Z";
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return out + base::Sprintf("%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

int64_t CountWords(std::string_view text) {
    int64_t words = 0;
    bool inWord = false;
    for (size_t pos = 0; pos < text.size();) {
        const bool space = base::IsSpace(base::DecodeRune(text, pos));
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

}  // namespace orvane::history
