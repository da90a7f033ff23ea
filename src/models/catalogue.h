// The fixed catalogue of Whisper models the program knows, the orders in which
// models are preferred, and the default folders of other programs that may hold
// copies. Plain values; safe to use from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::models {

// One catalogue entry; the ID is also the file name of the model.
struct Spec {
    std::string ID;
    std::string Name;
    std::string Description;
    std::string Language;
    bool Multilingual = false;
    int64_t SizeBytes = 0;  // exact size of the published file; 0 or less when unknown
    std::string SizeLabel;
    std::string SpeedLabel;
    std::string QualityLabel;
    bool Recommended = false;
    std::string URL;
    std::string SHA256;  // 64 lower-case hex digits; empty accepts any content

    bool operator==(const Spec&) const = default;
};

// The nine models, in the order of lists and of every fallback search.
const std::vector<Spec>& Catalogue();

// Preferred models when a multilingual one is wanted, best first.
const std::vector<std::string>& MultilingualPreferenceOrder();
// Preferred models when any will do: the two base models, then the multilingual order.
const std::vector<std::string>& GeneralPreferenceOrder();

// Whether a model understands languages other than English: the catalogue's flag
// for its IDs; for any other file name or path, true unless the last path element
// is empty, "." or contains ".en.".
bool IsMultilingual(std::string_view id);

// Folders where other dictation programs and whisper.cpp installations keep model
// files, normalised, for the current HOME and XDG_DATA_HOME.
std::vector<std::string> DefaultSharedModelDirs();

// The JSON form, keys in the order of the fields.
nlohmann::ordered_json ToJSON(const Spec& spec);

}  // namespace orvane::models
