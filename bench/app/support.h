// What the benchmarks of the controller share: stand-ins for the parts of a dictation
// they do not measure (an engine that answers at once, a recorder that replays one
// recording), the private data folder they run in, and the App built on them.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/microphone.h"
#include "base/json_file.h"
#include "config/codec.h"
#include "models/catalogue.h"
#include "platform/headless_platform.h"
#include "transcribe/engine.h"

namespace orvane::bench {

// Recognition that returns the same text at once.
class InstantEngine final : public transcribe::Engine {
public:
    explicit InstantEngine(std::string text) : text_(std::move(text)) {}

    base::Expected<void> Close() override { return base::Ok(); }
    transcribe::EngineStatus Status() override { return {true, "local_whisper", "CPU", ""}; }
    base::Expected<transcribe::Result> Transcribe(const base::ContextPtr&, std::span<const float>,
                                                  transcribe::Options) override {
        transcribe::Result result;
        result.Text = text_;
        result.Engine = "local_whisper";
        return result;
    }
    base::Expected<void> Warmup(const base::ContextPtr&, transcribe::Options) override { return base::Ok(); }

private:
    const std::string text_;
};

// A recorder that hands back the same recording every time; while it records, Emit
// delivers a level report as the audio thread would.
class ReplayMicrophone final : public app::Microphone {
public:
    ReplayMicrophone(std::vector<float> samples, std::chrono::nanoseconds duration)
        : samples_(std::move(samples)), duration_(duration) {}

    base::Expected<void> Start(const std::string&, audio::LevelHandler handler) override {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
        active_ = true;
        return base::Ok();
    }
    audio::Recording Stop() override {
        std::lock_guard lock(mu_);
        handler_ = nullptr;
        if (!active_.exchange(false)) return {};
        return {samples_, duration_};
    }
    bool IsActive() const override { return active_; }

    // The lock is held through the report, so that Stop waits for it as the real recorder does.
    void Emit(const audio::Levels& levels) {
        std::lock_guard lock(mu_);
        if (handler_) handler_(levels);
    }

private:
    const std::vector<float> samples_;
    const std::chrono::nanoseconds duration_;
    std::mutex mu_;
    audio::LevelHandler handler_;
    std::atomic<bool> active_{false};
};

// A fresh data folder under /tmp named after prefix, made the program's through the
// environment, holding the settings and a file that counts as the default model. The
// policy address goes nowhere and nothing is downloaded.
inline std::optional<std::filesystem::path> MakeDataFolder(const std::string& prefix, const config::Config& settings) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    const std::filesystem::path dir(pattern);
    ::setenv("ORVANE_DATA_DIR", pattern.c_str(), 1);
    ::setenv("ORVANE_DISABLE_SHARED_MODELS", "1", 1);
    ::setenv("ORVANE_NO_AUTO_DOWNLOAD", "1", 1);
    ::setenv("ORVANE_VERSION_POLICY_URL", "http://127.0.0.1:9/policy.json", 1);
    std::filesystem::create_directories(dir / "models");
    if (!base::writeFileAtomic((dir / "models" / "ggml-base.en.bin").string(), "ggml" + std::string(64, '\0')) ||
        !base::writeJSONAtomic((dir / "settings.json").string(), config::EncodeJSON(settings))) {
        std::fprintf(stderr, "cannot write the data folder %s\n", pattern.c_str());
        return std::nullopt;
    }
    return dir;
}

// Permissions granted, text pasted into "Editor".
inline platform::HeadlessAnswers DesktopAnswers() {
    platform::HeadlessAnswers answers;
    answers.permissions = {.MicrophoneGranted = true, .MicrophoneStatus = "authorized", .AccessibilityGranted = true};
    answers.injectResult = platform::InjectPasted;
    answers.activeAppName = "Editor";
    return answers;
}

// The App on `platform` with this engine and recorder; the small model file counts as
// installed. Null (with the error printed) when New fails.
inline std::unique_ptr<app::App> NewApp(platform::Platform& platform, std::unique_ptr<transcribe::Engine> engine,
                                        std::unique_ptr<app::Microphone> recorder) {
    app::Options options;
    options.LocalEngine = std::move(engine);
    options.Recorder = std::move(recorder);
    options.Models.Catalogue = models::Catalogue();
    for (auto& spec : options.Models.Catalogue) spec.SizeBytes = 0;
    auto built = app::New("1.2.2", platform, std::move(options));
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().Message().c_str());
        return nullptr;
    }
    return std::move(*built);
}

// The same with instant recognition of `text`.
inline std::unique_ptr<app::App> NewApp(platform::Platform& platform, std::string text,
                                        std::unique_ptr<app::Microphone> recorder) {
    return NewApp(platform, std::make_unique<InstantEngine>(std::move(text)), std::move(recorder));
}

}  // namespace orvane::bench
