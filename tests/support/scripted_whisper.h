// A stand-in for whisper.cpp under the local engine, for tests that need an answer
// whisper.cpp cannot be made to give: chosen segment texts, a failure code, or a
// recognition that waits inside the engine until the test lets it go.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe/whisper_native.h"

namespace orvane::testing {

// What every model of a ScriptedLibrary answers. The test changes it between calls.
struct WhisperScript {
    bool multilingual = true;
    int code = 0;
    std::vector<std::string> segments;
    std::string detected;
    std::function<void()> during_full;  // runs inside Full when set
};

class ScriptedWhisperModel final : public transcribe::WhisperModel {
public:
    explicit ScriptedWhisperModel(WhisperScript& script) : script_(script) {}

    bool IsMultilingual() override { return script_.multilingual; }
    int Full(std::span<const float>, const transcribe::WhisperParams&) override {
        if (script_.during_full) script_.during_full();
        return script_.code;
    }
    std::vector<std::string> SegmentTexts() override { return script_.segments; }
    std::string DetectedLanguage() override { return script_.detected; }

private:
    WhisperScript& script_;
};

// Loads any existing file as a scripted model.
class ScriptedWhisperLibrary final : public transcribe::WhisperLibrary {
public:
    explicit ScriptedWhisperLibrary(WhisperScript& script) : script_(script) {}

    std::unique_ptr<transcribe::WhisperModel> Load(const std::string&, transcribe::WeightFormat) override {
        return std::make_unique<ScriptedWhisperModel>(script_);
    }
    std::string SystemInfo() override { return "WHISPER : COREML = 0 | CPU : AVX2 = 1 | FMA = 1 | AVX512 = 0 | "; }

private:
    WhisperScript& script_;
};

}  // namespace orvane::testing
