#include "config/codec.h"

#include <array>
#include <limits>
#include <variant>

#include "base/json_decode.h"

namespace orvane::config {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One settings key and the field it holds; this table fixes the key order.
using FieldPtr =
    std::variant<std::string Config::*, int64_t Config::*, bool Config::*, std::vector<std::string> Config::*,
                 std::vector<DictionaryEntry> Config::*, std::vector<SnippetEntry> Config::*>;
struct Field {
    const char* key;
    FieldPtr ptr;
};

constexpr std::array<Field, 39> kFields = {{
    {"trigger_key", &Config::TriggerKey},
    {"hold_delay_ms", &Config::HoldDelayMs},
    {"min_record_ms", &Config::MinRecordMs},
    {"max_record_seconds", &Config::MaxRecordSeconds},
    {"double_tap_hands_free", &Config::DoubleTapHandsFree},
    {"smart_chord_cancellation", &Config::SmartChordCancellation},
    {"input_device_id", &Config::InputDeviceID},
    {"sound_effects", &Config::SoundEffects},
    {"trim_silence", &Config::TrimSilence},
    {"engine", &Config::Engine},
    {"local_model_id", &Config::LocalModelID},
    {"language", &Config::Language},
    {"use_gpu", &Config::UseGPU},
    {"cloud_endpoint", &Config::CloudEndpoint},
    {"cloud_model", &Config::CloudModel},
    {"model_search_dirs", &Config::ModelSearchDirs},
    {"cleanup_mode", &Config::CleanupMode},
    {"remove_fillers", &Config::RemoveFillers},
    {"smart_mid_sentence_casing", &Config::SmartMidSentenceCasing},
    {"ai_provider", &Config::AIProvider},
    {"ai_endpoint", &Config::AIEndpoint},
    {"ai_model", &Config::AIModel},
    {"dictionary", &Config::Dictionary},
    {"snippets", &Config::Snippets},
    {"auto_paste", &Config::AutoPaste},
    {"restore_clipboard", &Config::RestoreClipboard},
    {"paste_restore_delay_ms", &Config::PasteRestoreDelayMs},
    {"keystroke_fallback", &Config::KeystrokeFallback},
    {"hud_position", &Config::HudPosition},
    {"hud_live_words", &Config::HudLiveWords},
    {"theme", &Config::Theme},
    {"ui_style", &Config::UIStyle},
    {"launch_at_login", &Config::LaunchAtLogin},
    {"history_enabled", &Config::HistoryEnabled},
    {"history_limit", &Config::HistoryLimit},
    {"onboarding_completed", &Config::OnboardingCompleted},
    {"auto_check_updates", &Config::AutoCheckUpdates},
    {"update_check_prompted", &Config::UpdateCheckPrompted},
    {"experimental_features", &Config::ExperimentalFeatures},
}};

OrderedJson encodeValue(const std::string& v) {
    return v;
}
OrderedJson encodeValue(int64_t v) {
    return v;
}
OrderedJson encodeValue(bool v) {
    return v;
}
OrderedJson encodeValue(const DictionaryEntry& e) {
    OrderedJson out = OrderedJson::object();
    out["id"] = e.ID;
    out["spoken"] = e.Spoken;
    out["written"] = e.Written;
    out["case_sensitive"] = e.CaseSensitive;
    return out;
}
OrderedJson encodeValue(const SnippetEntry& e) {
    OrderedJson out = OrderedJson::object();
    out["id"] = e.ID;
    out["trigger"] = e.Trigger;
    out["expansion"] = e.Expansion;
    return out;
}
template <class T>
OrderedJson encodeValue(const std::vector<T>& list) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : list) out.push_back(encodeValue(item));
    return out;
}

using base::DecodeJSONField;

// The member of an entry object, or null when it is missing.
const Json& member(const Json& object, const char* name) {
    static const Json kMissing;
    auto it = object.find(name);
    return it == object.end() ? kMissing : *it;
}

base::Expected<void> decodeMembers(const Json& v, const std::string& key, DictionaryEntry& out) {
    if (auto r = DecodeJSONField(member(v, "id"), key + ".id", out.ID); !r) return r;
    if (auto r = DecodeJSONField(member(v, "spoken"), key + ".spoken", out.Spoken); !r) return r;
    if (auto r = DecodeJSONField(member(v, "written"), key + ".written", out.Written); !r) return r;
    return DecodeJSONField(member(v, "case_sensitive"), key + ".case_sensitive", out.CaseSensitive);
}

base::Expected<void> decodeMembers(const Json& v, const std::string& key, SnippetEntry& out) {
    if (auto r = DecodeJSONField(member(v, "id"), key + ".id", out.ID); !r) return r;
    if (auto r = DecodeJSONField(member(v, "trigger"), key + ".trigger", out.Trigger); !r) return r;
    return DecodeJSONField(member(v, "expansion"), key + ".expansion", out.Expansion);
}

template <class Entry>
requires std::is_same_v<Entry, DictionaryEntry> || std::is_same_v<Entry, SnippetEntry> base::Expected<void>
DecodeJSONField(const Json& v, const std::string& key, Entry& out) {
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return base::Fail(base::JSONWrongType(key, "an object", v));
    return decodeMembers(v, key, out);
}

// A null list decodes as an empty list; null items as empty items.
template <class T>
base::Expected<void> DecodeJSONField(const Json& v, const std::string& key, std::vector<T>& out) {
    if (v.is_null()) {
        out.clear();
        return base::Ok();
    }
    if (!v.is_array()) return base::Fail(base::JSONWrongType(key, "an array", v));
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (auto r = DecodeJSONField(v[i], base::Sprintf("%s[%zu]", key.c_str(), i), items[i]); !r) return r;
    }
    out = std::move(items);
    return base::Ok();
}

}  // namespace

nlohmann::ordered_json EncodeJSON(const Config& config) {
    OrderedJson out = OrderedJson::object();
    for (const auto& field : kFields) {
        std::visit([&](auto ptr) { out[field.key] = encodeValue(config.*ptr); }, field.ptr);
    }
    return out;
}

base::Expected<Config> DecodeJSON(const nlohmann::json& value, Config over) {
    if (!value.is_object())
        return base::Fail(base::Errorf("settings must be a JSON object, got %s", base::JSONKindOf(value)));
    for (const auto& field : kFields) {
        auto it = value.find(field.key);
        if (it == value.end()) continue;
        auto r = std::visit([&](auto ptr) { return DecodeJSONField(*it, field.key, over.*ptr); }, field.ptr);
        if (!r) return base::Fail(r.error());
    }
    return over;
}

base::Expected<Config> DecodeJSON(std::string_view bytes) {
    auto value = base::ParseJSON(bytes);
    if (!value) return base::Fail(value.error());
    return DecodeJSON(*value, Default());
}

}  // namespace orvane::config
