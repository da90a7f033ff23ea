// Resident memory across dictations: 100 whole dictations through the program's own
// wiring (the headless platform as the program builds it, the real clock, trigger
// machine, stores and text stage), each with three seconds' worth of level reports
// feeding the HUD, and recognition that answers at once. Prints the resident memory
// after a few warm-up dictations and after the 100, and fails when it grew: memory
// held per dictation or per HUD update would add up over a day of dictation.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/support.h"
#include "platform/headless_platform.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

constexpr int kWarmup = 10;
constexpr int kDictations = 100;
constexpr int kLevelReports = 300;  // three seconds of audio at 100 reports a second
constexpr long kAllowedGrowthKiB = 1024;
constexpr const char* kText = "so the meeting is moved to Thursday and we check the numbers before then";

// One second of voiced sound in word-length bursts, with silence around it.
std::vector<float> recording() {
    std::vector<float> samples(16'000, 0.0f);
    for (size_t i = 2'000; i + 2'000 < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16'000;
        if (std::fmod(t, 0.5) < 0.35) samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * t));
    }
    return samples;
}

// Resident memory in KiB after free memory went back to the system, so that the figure
// counts what the program holds rather than what the allocator keeps for later.
long residentKiB() {
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

int main() {
    config::Config cfg = config::Default();
    cfg.LaunchAtLogin = false;
    cfg.HoldDelayMs = 80;
    cfg.MinRecordMs = 120;
    cfg.HistoryLimit = 10;  // the history is full from the start, so it cannot grow
    const auto dir = bench::MakeDataFolder("orvane-memory-bench", cfg);
    if (!dir) return 1;

    // The platform as the program makes it: nothing recorded.
    platform::HeadlessPlatform platform;
    platform.SetAnswers(bench::DesktopAnswers());
    auto microphone = std::make_unique<bench::ReplayMicrophone>(recording(), 1s);
    bench::ReplayMicrophone& mic = *microphone;
    auto built = bench::NewApp(platform, kText, std::move(microphone));
    if (!built) return 1;
    app::App& app = *built;
    app.StartBackgroundWorkers();

    // A whole dictation through the trigger: hold, speak, release, and wait for its history entry.
    audio::Levels levels;
    auto dictate = [&](int round) {
        const auto before = app.HistoryStore().Latest();
        platform.Events().RaiseTriggerDown();
        if (!waitFor([&] { return app.RuntimeState().DictationState == "recording"; })) return false;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kLevelReports; ++i) {
            for (size_t band = 0; band < levels.Bands.size(); ++band) {
                levels.Bands[band] = static_cast<float>((i + band + round) % 10) / 10.0f;
            }
            levels.RMS = 0.2f;
            mic.Emit(levels);
        }
        std::this_thread::sleep_until(started + 150ms);  // past the minimum length
        platform.Events().RaiseTriggerUp();
        return waitFor([&] {
            const auto latest = app.HistoryStore().Latest();
            return latest && (!before || latest->ID != before->ID) && app.RuntimeState().DictationState == "idle";
        });
    };

    for (int round = 0; round < kWarmup; ++round) {
        if (!dictate(round)) {
            std::fprintf(stderr, "warm-up dictation %d did not finish\n", round);
            return 1;
        }
    }
    const long before = residentKiB();
    for (int round = 0; round < kDictations; ++round) {
        if (!dictate(round)) {
            std::fprintf(stderr, "dictation %d did not finish\n", round);
            return 1;
        }
    }
    const long after = residentKiB();

    std::printf("resident memory after %d warm-up dictations: %ld KiB\n", kWarmup, before);
    std::printf("resident memory after %d more dictations (%d level reports each): %ld KiB (%+ld KiB)\n", kDictations,
                kLevelReports, after, after - before);
    built.reset();
    std::filesystem::remove_all(*dir);
    if (after - before > kAllowedGrowthKiB) {
        std::printf("resident memory grew by more than %ld KiB\n", kAllowedGrowthKiB);
        return 1;
    }
    return 0;
}
