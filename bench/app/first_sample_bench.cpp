// The trigger press to the first sample a recording keeps, through the App on the
// headless platform with the real trigger machine and clock (150 ms hold delay) and
// the real PulseAudio recorder, over 50 presses that each become a recording:
// - press to the first kept sample: the first level report comes once the first
//   10 ms window of the stream has arrived, so the window's first sample was captured
//   no later than 10 ms before it (an upper bound of the sound lost at the start);
// - press to the stream running (the recorder's Start has returned);
// - the sound a recording lacks of the time from the press to its Stop: its start,
//   and at most the fragment still under way at its end.
// p50 and p95 of each; the target for the first is at most 20 ms. Then the cost of a
// tap, which opens and closes the stream and keeps nothing. The key's way from the
// X server to the trigger machine is desktop_bench's.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/microphone.h"
#include "app/support.h"
#include "platform/headless_platform.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPresses = 50;
constexpr int kTaps = 20;
constexpr auto kWindow = 10ms;  // one level report per 160 samples at 16 kHz

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
    double p50;
    double p95;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.95)};
}

// The real recorder, noting when each Start returns, when its first level report
// arrives, and when Stop was called with how many samples it handed back.
class ObservedMicrophone final : public app::Microphone {
public:
    struct Times {
        Clock::time_point started{};
        Clock::time_point firstReport{};
        Clock::time_point stopped{};
        size_t samples = 0;
        int starts = 0;
        int stops = 0;
    };

    base::Expected<void> Start(const std::string& deviceID, audio::LevelHandler handler) override {
        auto reported = std::make_shared<std::atomic<bool>>(false);
        auto started = inner_->Start(deviceID, [this, reported, handler = std::move(handler)](const audio::Levels& l) {
            if (!reported->exchange(true)) {
                std::lock_guard lock(mu_);
                times_.firstReport = Clock::now();
            }
            if (handler) handler(l);
        });
        std::lock_guard lock(mu_);
        times_.started = Clock::now();
        ++times_.starts;
        return started;
    }
    audio::Recording Stop() override {
        const auto stopped = Clock::now();
        audio::Recording recording = inner_->Stop();
        std::lock_guard lock(mu_);
        times_.stopped = stopped;
        if (!recording.Samples.empty()) times_.samples = recording.Samples.size();
        ++times_.stops;
        return recording;
    }
    bool IsActive() const override { return inner_->IsActive(); }

    Times Read() {
        std::lock_guard lock(mu_);
        return times_;
    }

private:
    std::unique_ptr<app::Microphone> inner_ = app::NewPulseMicrophone();
    std::mutex mu_;
    Times times_;
};

bool waitFor(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* pulse = std::getenv("PULSE_SERVER");
    if (pulse == nullptr || *pulse == '\0') {
        std::printf("press to first kept sample: skipped (no PULSE_SERVER; the test services start one)\n");
        return 0;
    }
    config::Config cfg = config::Default();
    cfg.LaunchAtLogin = false;
    cfg.SoundEffects = false;
    const auto dir = bench::MakeDataFolder("orvane-first-sample-bench", cfg);
    if (!dir) return 1;
    platform::HeadlessPlatform platform({.executable = ""});
    platform.SetAnswers(bench::DesktopAnswers());
    auto owned = std::make_unique<ObservedMicrophone>();
    ObservedMicrophone& mic = *owned;
    auto app = bench::NewApp(platform, "hello", std::move(owned));
    if (!app) return 1;
    auto state = [&] { return app->RuntimeState().DictationState; };

    std::vector<double> firstSample, running, missing;
    for (int i = 0; i < kPresses; ++i) {
        const auto before = mic.Read();
        const auto pressed = Clock::now();
        platform.Events().RaiseTriggerDown();
        if (!waitFor([&] { return state() == "recording" && mic.Read().firstReport > pressed; })) {
            std::fprintf(stderr, "press %d: no recording heard anything (%s)\n", i,
                         app->RuntimeState().LastError.c_str());
            return 1;
        }
        std::this_thread::sleep_for(pressed + 500ms - Clock::now());
        platform.Events().RaiseTriggerUp();
        if (!waitFor([&] { return mic.Read().stops > before.stops && state() == "idle"; })) {
            std::fprintf(stderr, "press %d: the dictation did not end\n", i);
            return 1;
        }
        const auto times = mic.Read();
        if (times.starts != before.starts + 1) {
            std::fprintf(stderr, "press %d: %d starts of the recorder\n", i, times.starts - before.starts);
            return 1;
        }
        firstSample.push_back(millis(times.firstReport - kWindow - pressed));
        running.push_back(millis(times.started - pressed));
        missing.push_back(millis(times.stopped - pressed) - static_cast<double>(times.samples) / 16.0);
        std::this_thread::sleep_for(50ms);
    }
    const Spread first = spread(firstSample);
    const Spread open = spread(running);
    const Spread lost = spread(missing);
    std::printf("press to the first kept sample: p50 %.1f ms, p95 %.1f ms (%d presses; target at most 20 ms)\n",
                first.p50, first.p95, kPresses);
    std::printf("press to the stream running: p50 %.1f ms, p95 %.1f ms\n", open.p50, open.p95);
    std::printf("sound a recording lacks of the time from the press to Stop: p50 %.1f ms, p95 %.1f ms\n", lost.p50,
                lost.p95);

    // Taps: the stream opens at the press and closes at the release; no recording.
    std::vector<double> taps;
    for (int i = 0; i < kTaps; ++i) {
        const auto before = mic.Read();
        const auto pressed = Clock::now();
        platform.Events().RaiseTriggerDown();
        if (!waitFor([&] { return mic.Read().starts > before.starts; })) return 1;
        platform.Events().RaiseTriggerUp();
        if (!waitFor([&] { return mic.Read().stops > before.stops && !mic.IsActive(); })) return 1;
        taps.push_back(millis(Clock::now() - pressed));
        // Past the double-tap window, so that the next tap starts afresh.
        std::this_thread::sleep_for(400ms);
    }
    const Spread tap = spread(taps);
    std::printf("a tap, from the press to the stream closed again: p50 %.1f ms, p95 %.1f ms (%d taps)\n", tap.p50,
                tap.p95, kTaps);
    if (state() != "idle") return 1;
    app.reset();
    std::filesystem::remove_all(*dir);
    return 0;
}
