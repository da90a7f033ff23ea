// Stand-ins for the App's recorder and engines. The App owns the stand-in; the test
// keeps a Control that shares its state, scripts its answers and watches its calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/microphone.h"
#include "transcribe/cloud_engine.h"
#include "transcribe/engine.h"

namespace orvane::app::testing {

inline constexpr auto kWait = std::chrono::seconds(20);

// A recognition result as an engine reports it.
inline transcribe::Result MakeResult(std::string text, int64_t latencyMs = 42, std::string engine = "local_whisper",
                                     std::string model = "") {
    transcribe::Result result;
    result.Text = std::move(text);
    result.Engine = std::move(engine);
    result.Model = std::move(model);
    result.Latency = std::chrono::milliseconds(latencyMs);
    result.LatencyMs = latencyMs;
    return result;
}

// A microphone that records nothing by itself: the test decides what Start answers,
// what Stop hands back, and when level reports arrive.
class FakeMicrophone final : public Microphone {
public:
    struct Control {
        std::mutex mu;
        std::condition_variable changed;
        audio::LevelHandler handler;
        bool active = false;
        std::optional<std::string> failNext;  // the next Start fails with this message
        bool holdStarts = false;              // Start waits in the middle until released
        int startsWaiting = 0;
        int startsReleased = 0;
        std::vector<float> samples = std::vector<float>(16'000, 0.1f);
        std::chrono::nanoseconds duration = std::chrono::seconds(1);
        // What the recording has captured so far, read while it goes on; each Start
        // empties it.
        std::vector<float> heard;
        std::vector<std::string> devices;  // the device of every Start
        int stops = 0;

        // Delivers one level report as the audio thread would; false when not recording.
        bool Emit(const audio::Levels& levels);
        // The recording captures more.
        void Hear(const std::vector<float>& samples);
        // Waits until a held Start is waiting, then lets it continue.
        bool WaitForHeldStart();
        void ReleaseStart();
        // Lets every held start go, and every later one through at once.
        void StopHoldingStarts();
        bool IsActive();
        // Waits until the microphone is (or is no longer) recording; false when it does not
        // come to that within kWait.
        bool WaitActive(bool wanted);
        int Stops();
    };

    explicit FakeMicrophone(std::shared_ptr<Control> control) : control_(std::move(control)) {}

    base::Expected<void> Start(const std::string& deviceID, audio::LevelHandler handler) override;
    audio::Recording Stop() override;
    bool IsActive() const override;
    std::vector<float> SamplesSince(size_t from) const override;

private:
    std::shared_ptr<Control> control_;
};

// An engine with scripted results. Transcribe may be held until the test lets it go.
class FakeEngine final : public transcribe::Engine {
public:
    struct Control {
        std::mutex mu;
        std::condition_variable changed;
        std::string name = "local_whisper";
        std::deque<base::Expected<transcribe::Result>> results;  // then defaultResult
        base::Expected<transcribe::Result> defaultResult = MakeResult("hello world");
        bool holdTranscribe = false;
        int waiting = 0;
        int released = 0;
        std::vector<transcribe::Options> calls;  // every Transcribe, in order
        std::vector<size_t> sampleCounts;
        std::vector<transcribe::Options> warmups;
        int closes = 0;
        std::string loaded;

        bool WaitForHeldTranscribe();
        void ReleaseTranscribe();
        bool WaitForCalls(size_t count);
        bool WaitForWarmups(size_t count);
        bool WaitForCloses(int count);
        std::string Loaded();
    };

    explicit FakeEngine(std::shared_ptr<Control> control) : control_(std::move(control)) {}

    base::Expected<void> Close() override;
    transcribe::EngineStatus Status() override;
    base::Expected<transcribe::Result> Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                                  transcribe::Options options) override;
    base::Expected<void> Warmup(const base::ContextPtr& ctx, transcribe::Options options) override;

private:
    std::shared_ptr<Control> control_;
};

// A recording that goes on while the test adds to it: what has been heard so far
// can be read at any time, as the phrases read it.
class GrowingMicrophone final : public Microphone {
public:
    base::Expected<void> Start(const std::string&, audio::LevelHandler) override { return base::Ok(); }
    audio::Recording Stop() override { return {}; }
    bool IsActive() const override { return true; }
    std::vector<float> SamplesSince(size_t from) const override {
        std::lock_guard lock(mu_);
        if (from >= samples_.size()) return {};
        return {samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end()};
    }
    void Hear(std::span<const float> more) {
        std::lock_guard lock(mu_);
        samples_.insert(samples_.end(), more.begin(), more.end());
    }

private:
    mutable std::mutex mu_;
    std::vector<float> samples_;
};

}  // namespace orvane::app::testing
