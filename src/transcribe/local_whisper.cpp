#include "transcribe/local_whisper.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "audio/speech.h"
#include "base/utf8.h"
#include "transcribe/recognition_tuning.h"

namespace orvane::transcribe {
namespace {

constexpr int kSampleRate = 16'000;

// The last element of a path, as the user knows the model file.
std::string lastElement(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    // The size test returns "/" whole instead of an empty name; "/models/base.bin/" has lost its
    // last slash by now and gives "base.bin".
    if (slash == std::string::npos || path.size() == 1) return path;
    return path.substr(slash + 1);
}

struct NormalizedLanguage {
    std::string language;
    bool detected = false;  // whisper.cpp decides, and reports what it found
};

// English-only models always get "en". Multilingual ones take the trimmed
// setting as it is; empty or "auto" lets whisper.cpp detect the language.
NormalizedLanguage normalizeWhisperLanguage(bool multilingual, const std::string& option) {
    if (!multilingual) return {"en", false};
    std::string language = base::TrimSpace(option);
    if (language.empty() || language == "auto") return {"auto", true};
    return {std::move(language), false};
}

}  // namespace

LocalWhisperEngine::LocalWhisperEngine(std::unique_ptr<WhisperLibrary> library) : library_(std::move(library)) {}

std::unique_ptr<LocalWhisperEngine> NewLocalWhisperEngine() {
    return std::make_unique<LocalWhisperEngine>(BridgeWhisper());
}

base::Expected<void> LocalWhisperEngine::Close() {
    // Waits for a running transcription to finish. The record of failed files is kept, so closing
    // does not give an unchanged bad file another try.
    std::lock_guard lock(mu_);
    setModelLocked(nullptr, {});
    return base::Ok();
}

EngineStatus LocalWhisperEngine::Status() {
    // Runs before statusMu_ is taken, so a slow first report from the library does not hold up a
    // model swap. After call_once returns, accelerated_ no longer changes and needs no lock.
    std::call_once(acceleratedOnce_, [this] { accelerated_ = AcceleratedLabel(library_->SystemInfo()); });
    std::lock_guard lock(statusMu_);
    return EngineStatus{
        .Available = true,
        .EngineName = kLocalWhisperEngineName,
        .Accelerated = accelerated_,
        .ModelLoaded = loadedName_,
    };
}

// Call with mu_ held. A null model clears the path and the reported name too, so modelPath_ is
// non-empty only alongside a model. The inner lock is for Status, which reads the name without
// mu_.
void LocalWhisperEngine::setModelLocked(std::unique_ptr<WhisperModel> model, std::string path) {
    model_ = std::move(model);
    modelPath_ = model_ ? std::move(path) : std::string();
    std::lock_guard lock(statusMu_);
    loadedName_ = model_ ? lastElement(modelPath_) : std::string();
}

base::Expected<void> LocalWhisperEngine::Warmup(const base::ContextPtr&, Options options) {
    std::lock_guard lock(mu_);
    return ensureLoadedLocked(options.ModelPath);
}

base::Expected<Result> LocalWhisperEngine::Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                                      Options options) {
    if (samples.empty()) return base::Fail("no audio samples");
    if (ctx) {
        if (auto err = ctx->Err()) return base::Fail(std::move(*err));
    }

    std::lock_guard lock(mu_);
    if (auto loaded = ensureLoadedLocked(options.ModelPath); !loaded) return base::Fail(loaded.error());

    const auto language = normalizeWhisperLanguage(model_->IsMultilingual(), options.Language);
    std::string prompt = base::TrimSpace(options.Prompt).empty() ? std::string() : std::move(options.Prompt);
    std::string languageUsed = language.language;
    std::string text;
    std::chrono::nanoseconds latency{0};
    const auto pieces = audio::SplitAtPauses(samples, kSampleRate, kPieceLeastSamples, kModelWindowSamples);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Recognition cannot be interrupted once started; the context guards the start of each piece.
        if (ctx && i > 0) {
            if (auto err = ctx->Err()) return base::Fail(std::move(*err));
        }
        const auto piece = samples.subspan(pieces[i].Begin, pieces[i].End - pieces[i].Begin);
        // Later pieces continue the text of the earlier ones, in its casing and spelling.
        std::string piecePrompt = CarriedPrompt(prompt, text);
        // The work is sized to the piece, its prompt and the CPUs that are free now.
        const int window = EncoderWindow(piece.size(), !piecePrompt.empty());
        WhisperParams params{.Threads = RecognitionThreads(),
                             .Language = languageUsed,
                             .Prompt = std::nullopt,
                             .AudioCtx = window,
                             .KeepState = KeepsStateAfter(window),
                             .Timestamps = UsesTimestamps(window)};
        if (!piecePrompt.empty()) params.Prompt = std::move(piecePrompt);

        const auto start = std::chrono::steady_clock::now();
        const int code = model_->Full(piece, params);
        latency += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        if (code != 0) return base::Fail(base::Errorf("whisper_full failed (code=%d)", code));

        std::string pieceText;
        for (const auto& segment : model_->SegmentTexts()) pieceText += segment;
        pieceText = base::TrimSpace(pieceText);
        if (!pieceText.empty()) text += (text.empty() ? "" : " ") + pieceText;

        // The language detected in the first piece holds for the rest of the recording.
        if (language.detected && i == 0) {
            if (std::string detected = model_->DetectedLanguage(); !detected.empty())
                languageUsed = std::move(detected);
        }
    }

    return Result{
        .Text = std::move(text),
        .Language = std::move(languageUsed),
        .Engine = kLocalWhisperEngineName,
        .Model = lastElement(modelPath_),
        .Latency = latency,
        .LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count(),
    };
}

base::Expected<void> LocalWhisperEngine::ensureLoadedLocked(const std::string& path) {
    if (path.empty()) return base::Fail("no Whisper model selected");
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        return base::Fail(base::Errorf("Whisper model not installed at %s", path.c_str()));
    }
    if (model_ && modelPath_ == path) return base::Ok();

    const auto loadFailed = [&] {
        return base::Fail(base::Errorf("failed to load Whisper model %s", lastElement(path).c_str()));
    };
    // A stamp that cannot be read never matches, so such a file is simply tried.
    std::optional<FileStamp> stamp;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        stamp = FileStamp{.device = st.st_dev,
                          .inode = st.st_ino,
                          .size = static_cast<std::uintmax_t>(st.st_size),
                          .modifiedNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    if (auto failed = failedLoads_.find(path); failed != failedLoads_.end() && stamp && failed->second == *stamp) {
        setModelLocked(nullptr, {});
        return loadFailed();
    }

    // The old model goes first: two models need not fit in memory at once.
    setModelLocked(nullptr, {});
    auto model = library_->Load(path, EngineWeights(CPUFeatures(library_->SystemInfo())));
    if (!model) {
        if (stamp) failedLoads_[path] = *stamp;
        return loadFailed();
    }
    failedLoads_.erase(path);
    setModelLocked(std::move(model), path);
    return base::Ok();
}

}  // namespace orvane::transcribe
