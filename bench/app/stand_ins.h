// Stand-ins for the parts of a dictation that the benchmarks of the controller do not
// measure: an engine that answers at once and a recorder that replays one recording.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/microphone.h"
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

}  // namespace orvane::bench
