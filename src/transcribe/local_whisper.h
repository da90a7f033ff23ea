// The engine that recognises speech on this machine with whisper.cpp and a GGML
// model file, always on the CPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transcribe/engine.h"
#include "transcribe/whisper_native.h"

namespace orvane::transcribe {

inline constexpr const char* kLocalWhisperEngineName = "local_whisper";

// Owns at most one loaded model, kept across calls and replaced only when another
// path is asked for (or after Close). One mutex guards the model: Warmup, Close and
// Transcribe take it, and Transcribe holds it through recognition, so they never
// overlap. Status answers at once from what the last load or unload left, even while
// a transcription runs, so that reporting the state never waits for recognition.
// A file that failed to load (damaged, cut short, or refused by the bridge's check of
// its structure) is remembered by its path, inode, size and modification time and is
// not read again until it changes (a failed load can leave memory behind inside
// whisper.cpp); asking for it fails at once with the same error.
// A recording longer than the model's 30 s window is recognised in pieces cut in its
// pauses (audio::SplitAtPauses), each primed with the end of the text before it; the
// context is checked before each piece, and the texts are joined with a space.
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
    // What tells one version of a model file from another: a copy renamed into place
    // is another file even with the same size and modification time.
    struct FileStamp {
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        std::uintmax_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };

    base::Expected<void> ensureLoadedLocked(const std::string& path);
    // Replaces the loaded model (null: none) and what Status reports.
    void setModelLocked(std::unique_ptr<WhisperModel> model, std::string path);

    const std::unique_ptr<WhisperLibrary> library_;  // outlives every model it loaded
    // Asking the library what the processor offers sets up its compute tables (half a
    // megabyte): done at the first Status, not at start, so an idle program without a
    // model never pays for them.
    std::once_flag acceleratedOnce_;
    std::string accelerated_;

    std::mutex mu_;
    std::unique_ptr<WhisperModel> model_;           // null when nothing is loaded
    std::string modelPath_;                         // full path of model_, exactly as requested
    std::map<std::string, FileStamp> failedLoads_;  // files that failed to load, by path

    // The file name Status reports; written under mu_ and statusMu_, read under statusMu_.
    std::mutex statusMu_;
    std::string loadedName_;
};

// The engine over whisper.cpp, with nothing loaded.
std::unique_ptr<LocalWhisperEngine> NewLocalWhisperEngine();

}  // namespace orvane::transcribe
