#include "platform/release_to_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <glib.h>

#include "app/app.h"
#include "app/support.h"
#include "base/utf8.h"
#include "config/codec.h"

namespace orvane::bench::desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kText = "so the grafana board looks fine today and we can move on to the next item";

// A target change's time against a steady_clock time point, in milliseconds. Times
// of the target's text changes come from the monotonic clock, which steady_clock
// reads too.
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

// Whole dictations through the trigger; each is done when the entry holds the words
// the first one left there.
std::optional<Spread> dictations(app::App& app, TargetApp& target, const Trigger& trigger) {
    std::string inserted;
    std::vector<double> latencies;
    for (int round = -1; round < kDictations; ++round) {
        target.Set("entry", "");
        trigger.Press();
        if (!waitForState(app, "recording")) return std::nullopt;
        // Longer than the shortest recording the App keeps.
        std::this_thread::sleep_for(300ms);
        target.ForgetChanges();
        const auto released = Clock::now();
        trigger.Release();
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
    return SpreadOf(latencies);
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
        return values[std::min(i, values.size() - 1)];
    };
    return {at(0.5), at(0.95)};
}

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool PrintTypingSpeeds(LinuxPlatform& desktop, TargetApp& target) {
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
    // Characters the keymap lacks cost more: on X11 they go through borrowed
    // keycodes, which a text of a few of them keeps and one of hundreds of distinct
    // ones remaps as it goes; on Wayland the keymap is made for the text's characters.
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
            return false;
        }
        std::printf("typing into the entry: %.0f characters/s (%ld characters, %s; target %.0f: %s)\n", *speed,
                    g_utf8_strlen(c.text.c_str(), -1), c.name, kTypingLeastPerSecond,
                    verdict(*speed >= kTypingLeastPerSecond));
    }
    return true;
}

bool PrintReleaseToText(LinuxPlatform& desktop, TargetApp& target, const Trigger& trigger) {
    config::Config cfg = config::Default();
    cfg.LaunchAtLogin = false;
    const auto dir = MakeDataFolder("orvane-desktop-bench", cfg);
    if (!dir) return false;
    auto built = NewApp(desktop, kText, std::make_unique<ReplayMicrophone>(voicedSamples(), 1500ms));
    bool ok = built != nullptr;
    for (const bool typed : {false, true}) {
        if (!ok) break;
        (void)built->ConfigStore().Update([&](config::Config& c) { c.KeystrokeFallback = typed; });
        const auto figures = dictations(*built, target, trigger);
        if (!figures) {
            std::fprintf(stderr, "a dictation's text did not reach the entry\n");
            ok = false;
            break;
        }
        std::printf(
            "trigger release to the text in the entry, %s: p50 %.1f ms, p95 %.1f ms (%d dictations; target p50 "
            "%.0f ms: %s)\n",
            typed ? "typed" : "pasted", figures->p50, figures->p95, kDictations, kReleaseToTextMostMs,
            verdict(figures->p50 <= kReleaseToTextMostMs));
    }
    built.reset();
    std::filesystem::remove_all(*dir);
    return ok;
}

int RunBesideMainLoop(LinuxPlatform& desktop, std::function<int()> bench) {
    int status = 0;
    std::thread thread;
    // Started from inside the loop, so that sync calls reach it.
    struct Start {
        LinuxPlatform* desktop;
        std::function<int()> bench;
        int* status;
        std::thread* thread;
    } start{&desktop, std::move(bench), &status, &thread};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            *s->thread = std::thread([s] {
                *s->status = s->bench();
                s->desktop->Quit();
            });
            return G_SOURCE_REMOVE;
        },
        &start);
    desktop.RunMainLoop("");
    thread.join();
    return status;
}

}  // namespace orvane::bench::desktop
