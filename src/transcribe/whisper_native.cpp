#include "transcribe/whisper_native.h"

#include <climits>

#include "ov_whisper.h"

namespace orvane::transcribe {
namespace {

struct ContextDeleter {
    void operator()(ov_whisper_ctx* ctx) const { ov_whisper_free(ctx); }
};

class BridgeModel final : public WhisperModel {
public:
    explicit BridgeModel(ov_whisper_ctx* ctx) : ctx_(ctx) {}

    bool IsMultilingual() override { return ov_whisper_is_multilingual(ctx_.get()) != 0; }

    int Full(std::span<const float> samples, const WhisperParams& params) override {
        // whisper.cpp counts samples in an int; 37 hours of audio is not a dictation.
        if (samples.size() > static_cast<size_t>(INT_MAX)) return -1;
        const ov_whisper_params native{
            params.Threads,  params.Language.c_str(),  params.Prompt ? params.Prompt->c_str() : nullptr,
            params.AudioCtx, params.KeepState ? 1 : 0, params.Timestamps ? 1 : 0};
        return ov_whisper_full(ctx_.get(), samples.data(), static_cast<int>(samples.size()), &native);
    }

    std::vector<std::string> SegmentTexts() override {
        std::vector<std::string> texts;
        const int n = ov_whisper_n_segments(ctx_.get());
        for (int i = 0; i < n; ++i) texts.emplace_back(ov_whisper_segment_text(ctx_.get(), i));
        return texts;
    }

    std::string DetectedLanguage() override { return ov_whisper_detected_language(ctx_.get()); }

private:
    std::unique_ptr<ov_whisper_ctx, ContextDeleter> ctx_;
};

class BridgeLibrary final : public WhisperLibrary {
public:
    std::unique_ptr<WhisperModel> Load(const std::string& path, WeightFormat weights) override {
        ov_whisper_ctx* ctx = ov_whisper_load(
            path.c_str(), weights == WeightFormat::EightBit ? OV_WHISPER_WEIGHTS_8BIT : OV_WHISPER_WEIGHTS_AS_STORED);
        if (!ctx) return nullptr;
        return std::make_unique<BridgeModel>(ctx);
    }

    std::string SystemInfo() override {
        // whisper.cpp rebuilds its report in one static buffer on every call, so it
        // is asked once, under the guard of this initialisation.
        static const std::string info = ov_whisper_system_info();
        return info;
    }
};

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::unique_ptr<WhisperLibrary> BridgeWhisper() {
    return std::make_unique<BridgeLibrary>();
}

void SilenceWhisperLogs() {
    ov_whisper_silence_logs();
}

std::vector<ReportedSection> ParseSystemInfo(std::string_view system_info) {
    // The report reads "WHISPER : COREML = 0 | OPENVINO = 0 | CPU : SSE3 = 1 | AVX2 = 1 | ...":
    // entries split by "|", a "NAME :" prefix opening each section, "FEATURE = VALUE" each.
    std::vector<ReportedSection> sections;
    size_t start = 0;
    while (start <= system_info.size()) {
        size_t end = system_info.find('|', start);
        if (end == std::string_view::npos) end = system_info.size();
        std::string_view entry = trimmed(system_info.substr(start, end - start));
        start = end + 1;
        if (const auto colon = entry.find(" : "); colon != std::string_view::npos) {
            sections.push_back({std::string(trimmed(entry.substr(0, colon))), {}});
            entry = trimmed(entry.substr(colon + 3));
        }
        const auto equals = entry.find('=');
        if (sections.empty() || equals == std::string_view::npos || trimmed(entry.substr(equals + 1)) != "1") continue;
        sections.back().present.emplace_back(trimmed(entry.substr(0, equals)));
    }
    return sections;
}

std::vector<std::string> CPUFeatures(std::string_view system_info) {
    for (auto& section : ParseSystemInfo(system_info)) {
        if (section.name == "CPU") return std::move(section.present);
    }
    return {};
}

std::string AcceleratedLabel(std::string_view system_info) {
    // Sections other than WHISPER are compute back ends; WHISPER's own entries name
    // optional encoders, each a back end of its own when present.
    std::string label;
    const auto add = [&label](const std::string& part) { label += (label.empty() ? "" : " + ") + part; };
    for (const auto& section : ParseSystemInfo(system_info)) {
        if (section.name == "WHISPER") {
            for (const auto& encoder : section.present) add(encoder);
            continue;
        }
        std::string features;
        for (const auto& feature : section.present) features += (features.empty() ? "" : ", ") + feature;
        add(features.empty() ? section.name : section.name + " (" + features + ")");
    }
    return label.empty() ? "CPU" : label;
}

}  // namespace orvane::transcribe
