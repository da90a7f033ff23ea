// What a transcription engine is: the local whisper.cpp engine and the cloud
// engine both turn 16 kHz mono float samples into text through this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace orvane::transcribe {

// Per-call settings, passed by value.
struct Options {
    std::string ModelPath;  // full path of the GGML model file; the cloud engine ignores it
    std::string Language;   // a Whisper language code such as "en", "auto" or empty
    std::string Prompt;     // text that primes recognition; may be empty
    bool UseGPU = false;    // accepted; the local engine always runs on the CPU
};

// The outcome of one transcription. JSON keys: text, language, engine, model,
// latency (integer nanoseconds), latency_ms.
struct Result {
    std::string Text;                     // surrounding white space removed
    std::string Language;                 // used or detected
    std::string Engine;                   // "local_whisper", or the cloud provider's name
    std::string Model;                    // model file name, or the cloud model name
    std::chrono::nanoseconds Latency{0};  // time spent in recognition proper
    int64_t LatencyMs = 0;                // Latency in whole milliseconds, truncated
};

// What the dashboard shows about an engine. JSON keys: available, engine_name,
// accelerated, model_loaded (omitted when empty).
struct EngineStatus {
    bool Available = false;
    std::string EngineName;
    std::string Accelerated;  // human-readable compute back end
    std::string ModelLoaded;  // file name of the loaded model; empty when none
};

void to_json(nlohmann::json& j, const Result& result);
void to_json(nlohmann::ordered_json& j, const Result& result);
void to_json(nlohmann::json& j, const EngineStatus& status);
void to_json(nlohmann::ordered_json& j, const EngineStatus& status);

// A transcription engine. Every method may be called from any thread; Transcribe
// and Warmup block for the length of recognition or loading, so callers run them
// on worker threads, never on the user-interface thread.
class Engine {
public:
    virtual ~Engine() = default;

    // Releases what the engine holds (a loaded model); the engine stays usable.
    virtual base::Expected<void> Close() = 0;
    virtual EngineStatus Status() = 0;
    // Recognises the samples (mono, 16 kHz). The context is checked before the
    // work starts; errors carry the texts the user sees.
    virtual base::Expected<Result> Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                              Options options) = 0;
    // Prepares for Transcribe with the same options (the local engine loads its model).
    virtual base::Expected<void> Warmup(const base::ContextPtr& ctx, Options options) = 0;
};

}  // namespace orvane::transcribe
