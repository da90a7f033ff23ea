// The local engine's calls into whisper.cpp, behind a small interface: the real
// library (through the native bridge) by default, a recording or scripted stand-in
// in tests.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/recognition_tuning.h"

namespace orvane::transcribe {

// Recognition settings that vary per call. Everything else is fixed by the bridge:
// greedy with one candidate, no text context, blank and non-speech
// suppression, no-speech threshold 0.6, no callbacks that change the recognition,
// no separate detection pass.
struct WhisperParams {
    int Threads = 2;
    std::string Language;               // a code, or "auto" to have whisper.cpp detect it
    std::optional<std::string> Prompt;  // the initial prompt; none when unset
    // The encoder window in 20 ms positions; 0 for the model's full 30 s window.
    // A shorter window must hold all the samples.
    int AudioCtx = 0;
    // Whether whisper.cpp's working state may be kept for the next call (it is kept
    // only when this call leaves it as a new one would be).
    bool KeepState = false;
    // Whether the model marks segment ends, so that whisper.cpp can go on decoding
    // after text that ends before the audio does.
    bool Timestamps = false;
};

// One loaded model; destroying it frees it. Not for concurrent use: the engine
// calls it only under its own mutex.
class WhisperModel {
public:
    virtual ~WhisperModel() = default;

    virtual bool IsMultilingual() = 0;
    // Full recognition over all samples: 0 on success, otherwise whisper_full's code.
    // Each call starts afresh: its text never depends on the calls before it.
    virtual int Full(std::span<const float> samples, const WhisperParams& params) = 0;
    // Results of the last Full: the segment texts in order, and the code of the
    // language whisper.cpp used or detected ("" when it has none).
    virtual std::vector<std::string> SegmentTexts() = 0;
    virtual std::string DetectedLanguage() = 0;
};

// Loads models. Any thread.
class WhisperLibrary {
public:
    virtual ~WhisperLibrary() = default;

    // Loads a GGML model file with GPU use and flash attention off, its weights in
    // the given format; null when the file cannot be loaded.
    virtual std::unique_ptr<WhisperModel> Load(const std::string& path, WeightFormat weights) = 0;
    // whisper.cpp's report of its compute back ends and their features.
    virtual std::string SystemInfo() = 0;
};

// whisper.cpp itself, through the native bridge.
std::unique_ptr<WhisperLibrary> BridgeWhisper();

// Discards every log message of whisper.cpp and ggml from now on; called once at
// program start, before any model is loaded.
void SilenceWhisperLogs();

// One section of whisper.cpp's system report ("WHISPER", "CPU", a GPU back end) with
// the entries it reports as present (value 1), in order.
struct ReportedSection {
    std::string name;
    std::vector<std::string> present;
};
std::vector<ReportedSection> ParseSystemInfo(std::string_view system_info);
// The features the report names present in its CPU section ("AVX2", "AVX512", ...).
std::vector<std::string> CPUFeatures(std::string_view system_info);

// A label of the compute back end from whisper.cpp's system report: each back end
// with the features it reports as present, such as "CPU (AVX2, F16C, FMA)";
// "CPU" when the report names none.
std::string AcceleratedLabel(std::string_view system_info);

}  // namespace orvane::transcribe
