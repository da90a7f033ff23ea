#include "models/catalogue.h"

#include <cstdlib>

#include "base/paths.h"
#include "base/utf8.h"
#include "models/internal.h"

namespace orvane::models {

namespace {

constexpr const char* kModelRepository = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
constexpr const char* kEnglishOnly = "English only";
constexpr const char* kMultilingual = "Multilingual (99 languages)";

Spec entry(std::string id, std::string name, std::string description, const char* language, bool multilingual,
           int64_t size, std::string size_label, std::string speed, std::string quality, bool recommended,
           std::string sha256) {
    std::string url = kModelRepository + id;
    return Spec{std::move(id),  std::move(name),       std::move(description), language,           multilingual,
                size,           std::move(size_label), std::move(speed),       std::move(quality), recommended,
                std::move(url), std::move(sha256)};
}

}  // namespace

const std::vector<Spec>& Catalogue() {
    static const std::vector<Spec> catalogue = {
        entry("ggml-tiny.en.bin", "Tiny (English)", "Instantaneous drafts and ultra-low memory footprint.",
              kEnglishOnly, false, 77704715, "74 MB", "Instant", "Good", false,
              "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"),
        entry("ggml-base.en.bin", "Base (English)",
              "Fast, accurate everyday English dictation. Ideal quick-start default.", kEnglishOnly, false, 147964211,
              "141 MB", "Very Fast", "Great", true, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"),
        entry("ggml-small.en.bin", "Small (English)", "Higher precision on technical vocabulary and punctuation.",
              kEnglishOnly, false, 487614201, "465 MB", "Fast", "High", false,
              "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"),
        entry("ggml-tiny.bin", "Tiny (Multilingual)", "Ultra-light 99-language model for fast international dictation.",
              kMultilingual, true, 77691713, "74 MB", "~25 ms", "Good", false,
              "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"),
        entry("ggml-base.bin", "Base (Multilingual)",
              "Fast everyday 99-language model. Great starting point for international dictation.", kMultilingual, true,
              147951465, "141 MB", "~40 ms", "Great", false,
              "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"),
        entry("ggml-small.bin", "Small (Multilingual)",
              "Accurate 99-language model with strong European, Asian, and multilingual recognition.", kMultilingual,
              true, 487601967, "465 MB", "~95 ms", "Very High", false,
              "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"),
        entry("ggml-medium-q5_0.bin", "Medium Q5_0 (Multilingual)",
              "Quantized Medium 99-language model for strong multilingual accuracy on mid-spec machines.",
              kMultilingual, true, 539212467, "514 MB", "~140 ms", "Studio", false,
              "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f"),
        entry("ggml-large-v3-turbo-q5_0.bin", "Large v3 Turbo (Q5_0)",
              "Flagship Whisper Large v3 Turbo quantized for Apple Silicon Metal & modern CPUs.", kMultilingual, true,
              574041195, "547 MB", "Fast on M-series", "Studio", false,
              "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"),
        entry("ggml-large-v3-turbo-q8_0.bin", "Large v3 Turbo (Q8_0)",
              "Maximum local accuracy with near-lossless 8-bit quantization across 99 languages.", kMultilingual, true,
              874188075, "834 MB", "Balanced", "Maximum", false,
              "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"),
    };
    return catalogue;
}

const std::vector<std::string>& MultilingualPreferenceOrder() {
    static const std::vector<std::string> order = {
        "ggml-large-v3-turbo-q8_0.bin",
        "ggml-large-v3-turbo-q5_0.bin",
        "ggml-medium-q5_0.bin",
        "ggml-small.bin",
        "ggml-base.bin",
        "ggml-tiny.bin",
    };
    return order;
}

const std::vector<std::string>& GeneralPreferenceOrder() {
    static const std::vector<std::string> order = [] {
        std::vector<std::string> out = {"ggml-base.en.bin", "ggml-base.bin"};
        const auto& multilingual = MultilingualPreferenceOrder();
        out.insert(out.end(), multilingual.begin(), multilingual.end());
        return out;
    }();
    return order;
}

bool IsMultilingual(std::string_view id) {
    for (const auto& spec : Catalogue())
        if (spec.ID == id) return spec.Multilingual;
    std::string name = lowerASCII(base::TrimSpace(lastPathElement(id)));
    return !name.empty() && name != "." && name.find(".en.") == std::string::npos;
}

std::vector<std::string> DefaultSharedModelDirs() {
    std::vector<std::string> dirs;
    auto home = base::HomeDir();
    if (home) {
        for (const char* sub : {".cache/whisper.cpp", ".cache/whisper", ".local/share/whisper.cpp"})
            dirs.push_back(base::JoinPath(*home, sub));
        // The per-user data folder of other programs: XDG_DATA_HOME when absolute.
        std::string data_home = base::JoinPath(*home, ".local/share");
        if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') data_home = xdg;
        for (const char* sub :
             {"whisper.cpp", "MacWhisper", "MacWhisper/models", "SuperWhisper", "SuperWhisper/models", "VoiceInk",
              "VoiceInk/models", "Spokenly", "Spokenly/models", "Handy", "Handy/models", "pywhispercpp/models"})
            dirs.push_back(base::JoinPath(data_home, sub));
    }
    for (const char* system : {"/opt/homebrew/share/whisper-cpp", "/usr/local/share/whisper-cpp",
                               "/usr/share/whisper.cpp/models", "/usr/local/share/whisper.cpp/models"})
        dirs.emplace_back(system);
    return base::ExpandFolders(dirs, home ? *home : std::string());
}

nlohmann::ordered_json ToJSON(const Spec& spec) {
    return nlohmann::ordered_json{
        {"id", spec.ID},
        {"name", spec.Name},
        {"description", spec.Description},
        {"language", spec.Language},
        {"multilingual", spec.Multilingual},
        {"size_bytes", spec.SizeBytes},
        {"size_label", spec.SizeLabel},
        {"speed_label", spec.SpeedLabel},
        {"quality_label", spec.QualityLabel},
        {"recommended", spec.Recommended},
        {"url", spec.URL},
        {"sha256", spec.SHA256},
    };
}

}  // namespace orvane::models
