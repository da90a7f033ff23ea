// The engine that recognises speech on this machine with whisper.cpp and a GGML
// model file, always on the CPU.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "transcribe/engine.h"
#include "transcribe/whisper_native.h"

namespace orvane::transcribe {

inline constexpr const char* kLocalWhisperEngineName = "local_whisper";

// Owns at most one loaded model, kept across calls and replaced only when another
// path is asked for (or after Close). One mutex guards the model: Warmup, Close,
// Status and Transcribe take it, and Transcribe holds it through recognition, so
// they never overlap and Status waits for a running transcription.
// Errors: "no audio samples", the context's own error, "no Whisper model selected",
// "Whisper model not installed at %s" (full path), "failed to load Whisper model %s"
// (file name; nothing stays loaded), "whisper_full failed (code=%d)".
class LocalWhisperEngine final : public Engine {
public:
    // Nothing is loaded until the first Warmup or Transcribe.
    explicit LocalWhisperEngine(std::unique_ptr<WhisperLibrary> library);

    base::Expected<void> Close() override;
    EngineStatus Status() override;
    base::Expected<Result> Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                      Options options) override;
    // Loads the model at options.ModelPath; the context, language and prompt are not used.
    base::Expected<void> Warmup(const base::ContextPtr& ctx, Options options) override;

private:
    base::Expected<void> ensureLoadedLocked(const std::string& path);

    const std::unique_ptr<WhisperLibrary> library_;  // outlives every model it loaded
    const std::string accelerated_;

    std::mutex mu_;
    std::unique_ptr<WhisperModel> model_;  // null when nothing is loaded
    std::string modelPath_;                // full path of model_, exactly as requested
};

// The engine over whisper.cpp, with nothing loaded.
std::unique_ptr<LocalWhisperEngine> NewLocalWhisperEngine();

}  // namespace orvane::transcribe
