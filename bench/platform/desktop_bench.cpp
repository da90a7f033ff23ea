// The desktop's figures under the test command's Xvfb, with the GTK target
// application as the focused program:
// - trigger release to the text in the target's entry, for whole dictations through
//   the App (real trigger machine, text stage, stores; recognition answers at
//   once), by paste and by typing: p50 and p95 over 50 dictations;
// - an XInput2 key press to the trigger machine's OnTriggerDown: p50 and p95;
// - typing speed into the entry, in characters per second;
// - the hold threshold to the first captured sample of the real PulseAudio
//   recorder: the time from Start to the first level report, and the sound a
//   recording lacks of the time from Start to Stop.
// Times of the target's text changes come from the monotonic clock, which
// steady_clock reads too.
#include <X11/keysym.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "app/app.h"
#include "app/support.h"
#include "audio/recorder.h"
#include "base/utf8.h"
#include "config/codec.h"
#include "platform/linux/desktop_support.h"
#include "platform/linux/linux_platform.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::desktop::LinuxPlatform;
using platform::desktop::testing::Finger;
using platform::desktop::testing::TargetApp;

constexpr int kDictations = 50;
constexpr int kPresses = 50;
constexpr int kRecordings = 20;
constexpr const char* kText = "so the grafana board looks fine today and we can move on to the next item";

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
    double p50 = 0;
    double p95 = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
        return values[std::min(i, values.size() - 1)];
    };
    return {at(0.5), at(0.95)};
}

// A target change's time against a steady_clock time point, in milliseconds.
double since(Clock::time_point start, int64_t changedAtUs) {
    const auto startUs = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    return static_cast<double>(changedAtUs - startUs) / 1000.0;
}

// A second and a half of voiced sound, as the stand-in recorder's recording.
std::vector<float> voicedSamples() {
    std::vector<float> samples(24'000, 0.0f);
    for (size_t i = 4'000; i + 4'000 < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16'000;
        if (std::fmod(t, 0.5) < 0.35) samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * t));
    }
    return samples;
}

bool waitForState(app::App& app, const std::string& state) {
    const auto deadline = Clock::now() + 20s;
    while (app.RuntimeState().DictationState != state) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "waited for \"%s\", the dictation is \"%s\"\n", state.c_str(),
                         app.RuntimeState().DictationState.c_str());
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The words of a text, whatever their case and the spaces around them: a dictation
// that continues an earlier one starts in lower case, after a space.
std::string words(const std::string& text) {
    std::string out = base::TrimSpace(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whole dictations through the trigger key; each is done when the entry holds the
// words the first one left there.
std::optional<Spread> dictations(app::App& app, TargetApp& target, Finger& finger) {
    std::string inserted;
    std::vector<double> latencies;
    for (int round = -1; round < kDictations; ++round) {
        target.Set("entry", "");
        finger.Press(XK_Control_L);
        if (!waitForState(app, "recording")) return std::nullopt;
        // Longer than the shortest recording the App keeps.
        std::this_thread::sleep_for(300ms);
        target.ForgetChanges();
        const auto released = Clock::now();
        finger.Release(XK_Control_L);
        if (round < 0) {
            // The first round learns what lands in the entry.
            if (!waitForState(app, "idle")) return std::nullopt;
            if (!platform::desktop::testing::Eventually([&] {
                    inserted = target.Text("entry");
                    return !inserted.empty();
                })) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(500ms);
            inserted = words(target.Text("entry"));
            continue;
        }
        const auto at = target.WaitForChange("entry", [&](const std::string& text) { return words(text) == inserted; });
        if (!at) {
            std::fprintf(stderr, "expected \"%s\", the entry has \"%s\"\n", inserted.c_str(),
                         target.Text("entry").c_str());
            return std::nullopt;
        }
        latencies.push_back(since(released, *at));
        if (!waitForState(app, "idle")) return std::nullopt;
    }
    return spread(latencies);
}

int run(LinuxPlatform& desktop) {
    TargetApp target(ORVANE_TEST_TARGET);
    Finger finger;
    if (!target.Ready() || !finger.Ok() || !target.Focus("entry") || !target.Watch("entry")) {
        std::fprintf(stderr, "the target application did not start\n");
        return 1;
    }

    // An XInput2 press to OnTriggerDown, through the action queue.
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Clock::time_point> down;
    bool up = false;
    platform::Callbacks callbacks;
    callbacks.OnTriggerDown = [&] {
        std::lock_guard lock(mu);
        down = Clock::now();
        changed.notify_all();
    };
    callbacks.OnTriggerUp = [&] {
        std::lock_guard lock(mu);
        up = true;
        changed.notify_all();
    };
    desktop.SetCallbacks(callbacks);
    std::vector<double> toMachine;
    for (int i = 0; i < kPresses; ++i) {
        {
            std::lock_guard lock(mu);
            down.reset();
            up = false;
        }
        const auto pressed = Clock::now();
        finger.Press(XK_Control_L);
        std::unique_lock lock(mu);
        if (!changed.wait_for(lock, 10s, [&] { return down.has_value(); })) return 1;
        toMachine.push_back(millis(*down - pressed));
        lock.unlock();
        finger.Release(XK_Control_L);
        lock.lock();
        if (!changed.wait_for(lock, 10s, [&] { return up; })) return 1;
    }
    desktop.SetCallbacks({});
    const Spread machine = spread(toMachine);
    std::printf("XInput2 key press to OnTriggerDown: p50 %.2f ms, p95 %.2f ms (%d presses)\n", machine.p50, machine.p95,
                kPresses);

    // Typing speed. Characters the keymap lacks go through borrowed keycodes: a text
    // of a few of them keeps their places, one of hundreds of distinct ones remaps
    // places as it goes.
    auto typing = [&](const std::string& text) -> std::optional<double> {
        target.Set("entry", "");
        target.ForgetChanges();
        const auto start = Clock::now();
        if (desktop.InjectText(text, true, false, 0, true) != platform::InjectTyped) return std::nullopt;
        const auto at = target.WaitForChange(
            "entry", [&](const std::string& now) { return now == text; }, 60s);
        if (!at) return std::nullopt;
        return static_cast<double>(g_utf8_strlen(text.c_str(), -1)) / (since(start, *at) / 1000.0);
    };
    std::string ascii, accented, japanese, distinct;
    while (ascii.size() < 1000) ascii += "the quick brown fox jumps over the lazy dog. ";
    for (size_t i = 0; i < 100; ++i) accented += i % 10 == 0 ? "déjà vu " : "plain tx ";
    for (int i = 0; i < 40; ++i) japanese += "日本語のテキストを入力します。";
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 500; ++cp) base::AppendRune(distinct, cp);
    struct TypingCase {
        const char* name;
        const std::string& text;
    };
    for (const TypingCase& c : {TypingCase{"ASCII", ascii}, TypingCase{"10% accented", accented},
                                TypingCase{"Japanese, 13 distinct characters", japanese},
                                TypingCase{"CJK, every character distinct", distinct}}) {
        const auto speed = typing(c.text);
        if (!speed) {
            std::fprintf(stderr, "typed %s did not reach the entry\n", c.name);
            return 1;
        }
        std::printf("typing into the entry: %.0f characters/s (%ld characters, %s)\n", *speed,
                    g_utf8_strlen(c.text.c_str(), -1), c.name);
    }

    // Whole dictations, in the App on this desktop.
    config::Config cfg = config::Default();
    cfg.LaunchAtLogin = false;
    const auto dir = bench::MakeDataFolder("orvane-desktop-bench", cfg);
    if (!dir) return 1;
    auto built = bench::NewApp(desktop, kText, std::make_unique<bench::ReplayMicrophone>(voicedSamples(), 1500ms));
    if (!built) return 1;
    app::App& app = *built;
    for (const bool typed : {false, true}) {
        (void)app.ConfigStore().Update([&](config::Config& c) { c.KeystrokeFallback = typed; });
        const auto figures = dictations(app, target, finger);
        if (!figures) {
            std::fprintf(stderr, "a dictation's text did not reach the entry\n");
            return 1;
        }
        std::printf("trigger release to the text in the entry, %s: p50 %.1f ms, p95 %.1f ms (%d dictations)\n",
                    typed ? "typed" : "pasted", figures->p50, figures->p95, kDictations);
    }
    built.reset();
    std::filesystem::remove_all(*dir);

    // The real recorder, as the hold threshold starts it.
    const char* pulse = std::getenv("PULSE_SERVER");
    if (pulse == nullptr || *pulse == '\0') {
        std::printf("recorder start: skipped (no PULSE_SERVER)\n");
        return 0;
    }
    auto recorder = audio::NewRecorder();
    std::vector<double> firstReport, missing;
    for (int i = 0; i < kRecordings; ++i) {
        std::atomic<Clock::rep> reported{0};
        const auto start = Clock::now();
        auto started = recorder->Start("", [&](const audio::Levels&) {
            Clock::rep none = 0;
            reported.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        });
        if (!started) {
            std::fprintf(stderr, "recorder: %s\n", started.error().Message().c_str());
            return 1;
        }
        std::this_thread::sleep_for(500ms);
        const auto stop = Clock::now();
        const audio::Recording recording = recorder->Stop();
        if (reported == 0) return 1;
        firstReport.push_back(millis(Clock::duration(reported.load()) - start.time_since_epoch()));
        // What the recording lacks of the time from Start to Stop: mostly its start,
        // and at most the last fragment of its end.
        const double captured = static_cast<double>(recording.Samples.size()) / 16.0;
        missing.push_back(millis(stop - start) - captured);
    }
    const Spread report = spread(firstReport);
    const Spread lost = spread(missing);
    std::printf(
        "recorder Start to the first level report: p50 %.1f ms, p95 %.1f ms; sound missing from Start to "
        "Stop (its start, and at most a fragment of its end): p50 %.1f ms, p95 %.1f ms (%d recordings)\n",
        report.p50, report.p95, lost.p50, lost.p95, kRecordings);
    return 0;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::printf("desktop benchmarks: skipped (no X display; the test services start one)\n");
        return 0;
    }
    // The recorder of the dictations is a stand-in: the microphone counts as there.
    auto created = LinuxPlatform::New({.executable = std::string(), .microphoneAvailable = [] { return true; }});
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().Message().c_str());
        return 1;
    }
    LinuxPlatform& desktop = **created;
    int status = 0;
    std::thread bench;
    // Started from inside the loop, so that sync calls reach it.
    struct Start {
        LinuxPlatform* desktop;
        int* status;
        std::thread* bench;
    } start{&desktop, &status, &bench};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            *s->bench = std::thread([s] {
                *s->status = run(*s->desktop);
                s->desktop->Quit();
            });
            return G_SOURCE_REMOVE;
        },
        &start);
    desktop.RunMainLoop("");
    bench.join();
    return status;
}
