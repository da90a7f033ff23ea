// What a dictation costs outside recognition: the time from the trigger's release
// to the text reaching the platform's InjectText, for a 10 s recording whose
// recognition returns at once. The App runs on the headless platform with the real
// trigger machine, clock, stores (a 500-entry history), text stage and speech
// preparation; the recorder hands back a prepared recording. Prints the median
// over the rounds in milliseconds, then the parts measured on their own: silence
// trimming, prompt, cleanup, insertion and the history write. Then the same from
// release to insertion for a 5 s dictation of real speech recognised by the local
// engine on the real Whisper tiny.en model. With the argument "long": release to
// insertion of 5 s and 30 s dictations of real speech played in real time, so that
// phrases are recognised while the speech goes on, with their word errors beside
// those of recognising each recording whole.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/support.h"
#include "audio/speech.h"
#include "base/json_file.h"
#include "base/utf8.h"
#include "config/codec.h"
#include "history/store.h"
#include "platform/headless_platform.h"
#include "postprocess/postprocess.h"
#include "support/command.h"
#include "support/spoken.h"
#include "transcribe/local_whisper.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 25;
constexpr int kRealModelRounds = 20;
constexpr int kHistoryEntries = 500;
constexpr const char* kText =
    "um so I think the kubernetes cluster is fine but the grafana board shows a few spikes new line "
    "we should check the jira tickets today and then move on to the next item";

// Ten seconds of voiced sound in word-length bursts, with silence around it.
std::vector<float> recording() {
    std::vector<float> samples(10 * 16'000, 0.0f);
    // Leaves the first and last half second at zero: of 160,000 samples, indices 8,000 to 151,999
    // are visited. Adding to i instead of subtracting from size() keeps the unsigned arithmetic
    // from wrapping.
    for (size_t i = 8'000; i + 8'000 < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16'000;
        // Each half second holds 0.35 s of a 180 Hz tone and 0.15 s of silence: t = 0.6 leaves 0.1
        // and is voiced, t = 0.9 leaves 0.4 and stays zero.
        const bool voiced = std::fmod(t, 0.5) < 0.35;
        if (voiced) samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * t));
    }
    return samples;
}

std::vector<config::DictionaryEntry> dictionary() {
    std::vector<config::DictionaryEntry> out;
    // Kubernetes, Grafana and Jira occur in kText in lower case; the other three do not occur, so
    // the dictionary also holds entries without a match.
    for (const char* word : {"Kubernetes", "Grafana", "Jira", "Postgres", "Terraform", "ChatGPT"}) {
        config::DictionaryEntry entry;
        entry.ID = word;
        entry.Spoken = word;
        entry.Written = word;
        out.push_back(entry);
    }
    return out;
}

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it returns the upper
// of the two middle values: 25 values give index 12, 20 give index 10. The list must hold at least
// one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs fn `rounds` times and returns the median time of one run in milliseconds.
double timed(int rounds, const std::function<void()>& fn) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        fn();
        // The time is taken before push_back runs, so growth of the vector is not counted.
        times.push_back(millis(Clock::now() - start));
    }
    return median(times);
}

// The headless platform, noting when InjectText is reached.
class TimingPlatform final : public platform::Platform {
public:
    // Steady clock ticks since the clock's epoch, kept as a plain number so that it fits an
    // atomic; dictate turns it back into a duration.
    std::atomic<Clock::rep> injectedAt{0};
    // Number of finished InjectText calls. dictate blocks on it, so it must change last, once the
    // time and the text are stored.
    std::atomic<int> injections{0};
    platform::HeadlessPlatform inner{{.executable = ""}};

    // Returns a copy made under the lock, since InjectText may be replacing the string on another
    // thread.
    std::string LastInjected() {
        std::lock_guard lock(mu_);
        return lastInjected_;
    }

    std::string ActiveAppName() override { return inner.ActiveAppName(); }
    base::Expected<void> CopyToClipboard(const std::string& text) override { return inner.CopyToClipboard(text); }
    platform::CursorContext CursorContext() override { return inner.CursorContext(); }
    platform::InjectResult InjectText(const std::string& text, bool autoPaste, bool restoreClipboard,
                                      int64_t restoreDelayMs, bool keystrokeFallback) override {
        injectedAt = Clock::now().time_since_epoch().count();
        auto result = inner.InjectText(text, autoPaste, restoreClipboard, restoreDelayMs, keystrokeFallback);
        {
            std::lock_guard lock(mu_);
            lastInjected_ = text;
        }
        ++injections;
        injections.notify_all();
        return result;
    }
    bool IsLaunchAtLogin() override { return inner.IsLaunchAtLogin(); }
    bool IsProperNoun(const std::string& word) override { return inner.IsProperNoun(word); }
    void OpenDashboard(const std::string& url) override { inner.OpenDashboard(url); }
    void OpenExternalURL(const std::string& url) override { inner.OpenExternalURL(url); }
    void OpenPrivacyPane(const std::string& kind) override { inner.OpenPrivacyPane(kind); }
    platform::PermissionStatus Permissions() override { return inner.Permissions(); }
    void PlayCue(const std::string& name, bool enabled) override { inner.PlayCue(name, enabled); }
    void Quit() override { inner.Quit(); }
    void RequestAccessibilityPermission() override { inner.RequestAccessibilityPermission(); }
    void RequestMicrophonePermission() override { inner.RequestMicrophonePermission(); }
    void RunMainLoop(const std::string& url) override { inner.RunMainLoop(url); }
    void SetAppearance(const std::string& theme, const std::string& style) override {
        inner.SetAppearance(theme, style);
    }
    void SetCallbacks(platform::Callbacks callbacks) override { inner.SetCallbacks(std::move(callbacks)); }
    void SetHudPosition(const std::string& position) override { inner.SetHudPosition(position); }
    base::Expected<void> SetLaunchAtLogin(bool enabled) override { return inner.SetLaunchAtLogin(enabled); }
    void SetTriggerKey(const std::string& name) override { inner.SetTriggerKey(name); }
    void UpdateHud(const platform::HudState& state, const std::string& title, const std::string& subtitle,
                   const platform::HudBands& bands, int64_t seconds) override {
        inner.UpdateHud(state, title, subtitle, bands, seconds);
    }
    void UpdateMenuState(const platform::MenuState& state) override { inner.UpdateMenuState(state); }
    std::vector<platform::InsertionCheck> TestInsertion() override { return inner.TestInsertion(); }
    void ConfigureTriggerShortcut() override { inner.ConfigureTriggerShortcut(); }

private:
    std::mutex mu_;
    std::string lastInjected_;
};

history::Entry entry(int i) {
    history::Entry e;
    // The number makes each stored text different while the raw text stays the same: entry(7) ends
    // in " 7".
    e.Text = std::string(kText) + " " + std::to_string(i);
    e.RawText = kText;
    e.AppName = "Editor";
    e.Engine = "local_whisper";
    e.Model = "ggml-base.en.bin";
    e.Mode = "clean";
    e.AudioMs = 10'000;
    return e;
}

// Whole dictations through the trigger: hold, wait past the minimum length,
// release; the time from the release to InjectText of each, in milliseconds.
std::vector<double> dictate(app::App& app, TimingPlatform& platform, int rounds) {
    std::vector<double> totals;
    for (int round = 0; round < rounds; ++round) {
        platform.inner.Events().RaiseTriggerDown();
        while (app.RuntimeState().DictationState != "recording") std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        // Read before the release, so an insertion that finishes before the loop below starts is
        // still noticed: with before at 4 and the count already at 5, the loop ends without
        // waiting.
        const int before = platform.injections.load();
        // Taken before the event is raised, so the time spent handling the release counts.
        const auto released = Clock::now();
        platform.inner.Events().RaiseTriggerUp();
        for (int seen = before; seen == before; seen = platform.injections.load()) platform.injections.wait(seen);
        // Both sides are durations since the same clock's epoch. A release at 5.0 ms and an
        // insertion at 7.5 ms give 2.5 ms, however late this thread woke up.
        totals.push_back(millis(Clock::duration(platform.injectedAt.load()) - released.time_since_epoch()));
        while (app.RuntimeState().DictationState != "idle") std::this_thread::sleep_for(1ms);
    }
    return totals;
}

// The real Whisper model of the speech tests: ORVANE_TEST_WHISPER_MODEL, or what
// the test model tool provides (it downloads and converts it once).
std::string realModel() {
    // A variable that is set but empty counts as unset and falls through to the tool.
    if (const char* path = std::getenv("ORVANE_TEST_WHISPER_MODEL"); path != nullptr && *path != '\0') return path;
    auto provided =
        testing::runCommand("python3 " + testing::shellQuote(ORVANE_SOURCE_DIR) + "/tools/whisper_model/test_model.py");
    // The output is trimmed because a trailing newline would become part of the path. A failed run
    // gives an empty string, which makes realModelDictations skip its measurement.
    return provided.status == 0 ? std::string(base::TrimSpace(provided.out)) : std::string();
}

// About five seconds of real speech: two sentences with a short pause between.
std::vector<float> fiveSecondDictation() {
    std::vector<float> samples;
    for (const char* text : {"Please send the report to the team before lunch.", "See you tomorrow."}) {
        auto spoken = testing::SpeakSamples({text, "en-us", 150, true});
        // If either sentence fails, the result is empty rather than half a dictation, and the
        // caller tests for that.
        if (!spoken) return {};
        samples.insert(samples.end(), spoken->begin(), spoken->end());
        // 4,800 zeros are 0.3 s at 16 kHz. They follow the second sentence too, so the recording
        // ends in silence.
        samples.insert(samples.end(), 4'800, 0.0f);
    }
    return samples;
}

// Release to insertion with recognition by the local engine on the real model.
int realModelDictations(const std::filesystem::path& dir, TimingPlatform& platform, config::Config cfg) {
    const std::string model = realModel();
    const std::vector<float> speech = fiveSecondDictation();
    // The status 1 returned here becomes the exit status of main, so a skipped measurement does
    // not pass for a complete run.
    if (model.empty() || speech.empty()) {
        std::fprintf(stderr, "no real model or no speech: release to insertion with the real model skipped\n");
        return 1;
    }
    // create_symlink fails when the name exists, so an old entry goes first; removing a missing
    // one is no error.
    std::filesystem::remove(dir / "models" / "ggml-tiny.en.bin");
    std::filesystem::create_symlink(model, dir / "models" / "ggml-tiny.en.bin");
    cfg.LocalModelID = "ggml-tiny.en.bin";
    // NewApp receives no config, so the new model choice has to be in settings.json before the App
    // is built. cfg is this function's own copy, and main's stays as it was.
    if (!base::writeJSONAtomic((dir / "settings.json").string(), config::EncodeJSON(cfg))) return 1;

    // Goes through fractional seconds so that nothing is cut off: 84,000 samples give 5.25 s,
    // where integer division would give 5.
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(speech.size()) / 16'000));
    auto built = bench::NewApp(platform, transcribe::NewLocalWhisperEngine(),
                               std::make_unique<bench::ReplayMicrophone>(speech, duration));
    if (!built) return 1;
    // Runs before the first timed dictation, so the warm-up is not counted in it.
    built->WarmupActiveModel();
    std::vector<double> totals = dictate(*built, platform, kRealModelRounds);
    const std::string inserted = platform.LastInjected();
    // Sorted here instead of calling median, because the report also needs the smallest and
    // largest value.
    std::sort(totals.begin(), totals.end());
    // Stays 0 in the report if the load average cannot be read.
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf(
        "release to insertion, %.1f s dictation, local engine on Whisper tiny.en: p50 %.0f ms (min %.0f, max %.0f, "
        "%d runs, load average %.1f)\n  inserted: %s\n",
        static_cast<double>(speech.size()) / 16'000, totals[totals.size() / 2], totals.front(), totals.back(),
        kRealModelRounds, load[0], inserted.c_str());
    // Ends the App before main deletes the folder it works in.
    built.reset();
    return 0;
}

// A recorder that hears its recording in real time from the start: what it has heard
// so far can be read while it records, and Stop hands back all of it.
class RealTimeMicrophone final : public app::Microphone {
public:
    explicit RealTimeMicrophone(std::vector<float> samples) : samples_(std::move(samples)) {}

    base::Expected<void> Start(const std::string&, audio::LevelHandler) override {
        std::lock_guard lock(mu_);
        started_ = Clock::now();
        active_ = true;
        return base::Ok();
    }
    audio::Recording Stop() override {
        std::lock_guard lock(mu_);
        if (!std::exchange(active_, false)) return {};
        return {samples_, Clock::now() - started_};
    }
    bool IsActive() const override {
        std::lock_guard lock(mu_);
        return active_;
    }
    std::vector<float> SamplesSince(size_t from) const override {
        std::lock_guard lock(mu_);
        if (!active_) return {};
        const auto heard =
            std::min(samples_.size(),
                     static_cast<size_t>(std::chrono::duration<double>(Clock::now() - started_).count() * 16'000));
        if (heard <= from) return {};
        return {samples_.begin() + static_cast<std::ptrdiff_t>(from),
                samples_.begin() + static_cast<std::ptrdiff_t>(heard)};
    }
    // When the recording, started at the press, has played its last word (its last
    // sample above the speech preparation's voiced peak).
    Clock::time_point LastWordAt() const {
        std::lock_guard lock(mu_);
        size_t last = samples_.size();
        while (last > 0 && std::abs(samples_[last - 1]) < 0.015f) --last;
        return started_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(last) / 16'000));
    }

private:
    const std::vector<float> samples_;
    mutable std::mutex mu_;
    Clock::time_point started_;
    bool active_ = false;
};

// Sentences of the speech set one after another, each followed by 0.4 s of silence,
// until the dictation lasts `seconds`; with the words spoken.
std::pair<std::vector<float>, std::string> spokenFor(double seconds) {
    std::vector<float> samples;
    std::string reference;
    for (const auto& sentence : testing::SpokenSentences()) {
        if (static_cast<double>(samples.size()) / 16'000 >= seconds) break;
        auto spoken = testing::SpeakSamples(sentence);
        if (!spoken) return {};
        samples.insert(samples.end(), spoken->begin(), spoken->end());
        samples.insert(samples.end(), 6'400, 0.0f);
        reference += (reference.empty() ? "" : " ") + std::string(sentence.text);
    }
    return {samples, reference};
}

constexpr int kLongRounds = 5;

// Release to insertion of dictations played in real time, held until all was said.
int longDictations(const std::filesystem::path& dir, TimingPlatform& platform, config::Config cfg) {
    const std::string model = realModel();
    if (model.empty()) return 1;
    std::filesystem::remove(dir / "models" / "ggml-tiny.en.bin");
    std::filesystem::create_symlink(model, dir / "models" / "ggml-tiny.en.bin");
    cfg.LocalModelID = "ggml-tiny.en.bin";
    cfg.Dictionary.clear();
    if (!base::writeJSONAtomic((dir / "settings.json").string(), config::EncodeJSON(cfg))) return 1;
    for (const double seconds : {5.0, 30.0}) {
        auto [speech, reference] = spokenFor(seconds);
        if (speech.empty()) return 1;
        auto mic = std::make_unique<RealTimeMicrophone>(speech);
        RealTimeMicrophone& heard = *mic;
        auto built = bench::NewApp(platform, transcribe::NewLocalWhisperEngine(), std::move(mic));
        if (!built) return 1;
        built->WarmupActiveModel();
        std::vector<double> totals;
        int phraseErrors = 0;
        int words = 0;
        for (int round = 0; round < kLongRounds; ++round) {
            platform.inner.Events().RaiseTriggerDown();
            while (built->RuntimeState().DictationState != "recording") std::this_thread::sleep_for(1ms);
            // Released 0.1 s after the last word, before that pause could end a phrase:
            // the last sentence is left for the release.
            std::this_thread::sleep_until(heard.LastWordAt() + 100ms);
            const int before = platform.injections.load();
            const auto released = Clock::now();
            platform.inner.Events().RaiseTriggerUp();
            for (int seen = before; seen == before; seen = platform.injections.load()) platform.injections.wait(seen);
            totals.push_back(millis(Clock::duration(platform.injectedAt.load()) - released.time_since_epoch()));
            while (built->RuntimeState().DictationState != "idle") std::this_thread::sleep_for(1ms);
            const auto errors = testing::CountWordErrors(reference, platform.LastInjected());
            phraseErrors += errors.errors;
            words += errors.words;
        }
        built.reset();
        // The same recording recognised whole, as the engine hears it at the release.
        auto engine = transcribe::NewLocalWhisperEngine();
        const transcribe::Options options{.ModelPath = model, .Language = "en", .Prompt = "", .UseGPU = false};
        const auto prepared = audio::PrepareSpeech(speech, 16'000);
        (void)engine->Warmup(base::Context::Background(), options);
        const auto wholeStart = Clock::now();
        const auto whole = engine->Transcribe(base::Context::Background(), prepared.Samples, options);
        const double wholeMs = millis(Clock::now() - wholeStart);
        if (!whole) return 1;
        const auto wholeErrors = testing::CountWordErrors(reference, whole->Text);
        std::sort(totals.begin(), totals.end());
        double load[1] = {0};
        ::getloadavg(load, 1);
        std::printf(
            "release to insertion, %.1f s dictation played in real time, phrases recognised while it plays, %s: p50 "
            "%.0f ms (min %.0f, max %.0f, %d runs, load average %.1f); word errors %.1f of %d per run, "
            "recognised whole %d (in %.0f ms)\n  inserted: %s\n",
            static_cast<double>(speech.size()) / 16'000, std::filesystem::path(model).filename().c_str(),
            totals[totals.size() / 2], totals.front(), totals.back(), kLongRounds, load[0],
            static_cast<double>(phraseErrors) / kLongRounds, words / kLongRounds, wholeErrors.errors, wholeMs,
            platform.LastInjected().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    transcribe::SilenceWhisperLogs();
    config::Config cfg = config::Default();
    cfg.Dictionary = dictionary();
    cfg.LaunchAtLogin = false;
    cfg.HistoryLimit = kHistoryEntries;
    const auto made = bench::MakeDataFolder("orvane-app-bench", cfg);
    if (!made) return 1;
    const std::filesystem::path& dir = *made;
    {
        auto history = history::NewStore((dir / "history.json").string());
        if (!history) return 1;
        for (int i = 0; i < kHistoryEntries; ++i) (void)(*history)->Add(kHistoryEntries, entry(i));
    }

    const std::vector<float> samples = recording();
    TimingPlatform platform;
    platform::HeadlessAnswers answers = bench::DesktopAnswers();
    answers.cursorContext = {.Available = true, .AppName = "Editor", .BeforeCursor = "Notes from the call:"};
    platform.inner.SetAnswers(answers);
    auto built = bench::NewApp(platform, kText, std::make_unique<bench::ReplayMicrophone>(samples, 10s));
    if (!built) return 1;
    app::App& app = *built;

    const std::vector<double> totals = dictate(app, platform, kRounds);

    // The parts, on the same inputs.
    const double trim = timed(kRounds, [&] { (void)audio::PrepareSpeech(samples, 16'000); });
    const double prompt = timed(kRounds, [&] {
        (void)postprocess::BuildWhisperPromptWithContext(cfg.Dictionary, answers.cursorContext.BeforeCursor);
    });
    postprocess::ProcessOptions processOptions;
    processOptions.Config = cfg;
    processOptions.AudioDuration = 10s;
    processOptions.MidSentence = true;
    processOptions.BeforeCursor = answers.cursorContext.BeforeCursor;
    processOptions.NeedsLeadingSpace = true;
    processOptions.IsProperNoun = [&](const std::string& word) { return platform.IsProperNoun(word); };
    const double cleanup =
        timed(kRounds, [&] { (void)postprocess::Process(base::Context::Background(), kText, processOptions); });
    const double insertion = timed(kRounds, [&] { (void)platform.InjectText(kText, true, true, 160, false); });
    const double historyWrite = timed(kRounds, [&] { (void)app.HistoryStore().Add(kHistoryEntries, entry(0)); });

    std::printf("dictation overhead, trigger release to InjectText (10 s recording, instant recognition): %.2f ms\n",
                median(totals));
    std::printf(
        "  trim %.2f ms, prompt %.3f ms, cleanup %.3f ms, insertion %.3f ms, history write %.2f ms "
        "(%d entries)\n",
        trim, prompt, cleanup, insertion, historyWrite, kHistoryEntries);
    built.reset();
    int status = realModelDictations(dir, platform, cfg);
    if (status == 0 && argc > 1 && std::string_view(argv[1]) == "long") status = longDictations(dir, platform, cfg);
    std::filesystem::remove_all(dir);
    return status;
}
