// Whole dictations on real parts: the App with its trigger machine driven through the
// platform's action queue, the PulseAudio recorder listening to a null sink into
// which espeak-ng speech is played, whisper.cpp on the real tiny.en model (for the
// words) or on generated models (for everything else), the real text stage, the
// real stores in a private data folder, and the cloud engine against a loopback
// service. Only time is simulated (the trigger's hold and tap timing, the
// HUD timers), so that no outcome depends on how fast the machine happens to be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_fixture.h"
#include "audio/pulse_helpers.h"
#include "audio/speech.h"
#include "base/utf8.h"
#include "history/store.h"
#include "secrets/secrets.h"
#include "support/loopback_server.h"
#include "support/spoken.h"
#include "support/tiny_whisper_model.h"
#include "transcribe/local_whisper.h"

namespace orvane::app::testing {
namespace {

using audio::testing::NullSink;
using audio::testing::pulseServer;
using audio::testing::runCommand;
using audio::testing::shellQuote;
using ::testing::ElementsAre;

// The real recorder behind a gate that a test may close, holding Start before the
// device opens; the test also sees whether the recorder is capturing, and how many
// 10 ms windows with sound the capture has heard since it last started.
struct RecorderControl {
    std::mutex mu;
    std::condition_variable changed;
    bool holdStarts = false;
    int startsWaiting = 0;
    int startsReleased = 0;
    int soundWindows = 0;
    // Not owned. It is set and cleared by GatedRecorder, so it is null before a recorder is built
    // and after that recorder is destroyed.
    Microphone* inner = nullptr;

    bool WaitHeard(int windows) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, kWait, [&] { return soundWindows >= windows; });
    }
    void Heard(const audio::Levels& levels) {
        if (levels.RMS < 0.01f) return;
        std::lock_guard lock(mu);
        ++soundWindows;
        changed.notify_all();
    }
    // The recorder's state is not announced; it is looked at until it matches.
    bool WaitCapturing(bool wanted) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (Capturing() != wanted) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    bool WaitForHeldStart() {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, kWait, [&] { return startsWaiting > startsReleased; });
    }
    // Lets every held start go, and every later one through at once: a release that
    // overtakes a start may leave a second start (the recording's own) on its way.
    void StopHoldingStarts() {
        std::lock_guard lock(mu);
        holdStarts = false;
        startsReleased = startsWaiting;
        changed.notify_all();
    }
    bool Capturing() {
        std::lock_guard lock(mu);
        return inner != nullptr && inner->IsActive();
    }
};

class GatedRecorder final : public Microphone {
public:
    explicit GatedRecorder(std::shared_ptr<RecorderControl> control)
        : control_(std::move(control)), inner_(NewPulseMicrophone()) {
        std::lock_guard lock(control_->mu);
        control_->inner = inner_.get();
    }
    ~GatedRecorder() override {
        std::lock_guard lock(control_->mu);
        control_->inner = nullptr;
    }
    base::Expected<void> Start(const std::string& deviceID, audio::LevelHandler handler) override {
        {
            std::unique_lock lock(control_->mu);
            if (control_->holdStarts) {
                const int ticket = ++control_->startsWaiting;
                control_->changed.notify_all();
                control_->changed.wait(lock, [&] { return control_->startsReleased >= ticket; });
            }
            control_->soundWindows = 0;
        }
        return inner_->Start(deviceID, [control = control_, handler = std::move(handler)](const audio::Levels& levels) {
            control->Heard(levels);
            if (handler) handler(levels);
        });
    }
    audio::Recording Stop() override { return inner_->Stop(); }
    bool IsActive() const override { return inner_->IsActive(); }
    std::vector<float> SamplesSince(size_t from) const override { return inner_->SamplesSince(from); }

private:
    std::shared_ptr<RecorderControl> control_;
    std::unique_ptr<Microphone> inner_;
};

// whisper.cpp behind a gate that can hold a transcription before it starts, noting
// warm-ups and unloads.
struct EngineControl {
    std::mutex mu;
    std::condition_variable changed;
    bool holdTranscribe = false;
    int waiting = 0;
    int released = 0;
    int transcriptions = 0;
    std::vector<size_t> heard;  // the samples of each transcription
    int warmups = 0;
    int closes = 0;
    transcribe::Engine* inner = nullptr;

    bool WaitFor(const std::function<bool()>& done) {
        // The condition runs with mu held: it may read the members directly, but calling Loaded or
        // ReleaseTranscribe from it would lock the same mutex twice.
        std::unique_lock lock(mu);
        return changed.wait_for(lock, kWait, done);
    }
    void ReleaseTranscribe() {
        std::lock_guard lock(mu);
        ++released;
        changed.notify_all();
    }
    std::string Loaded() {
        transcribe::Engine* engine;
        {
            // Only the pointer is copied under the lock; Status runs outside it, so the engine has
            // to stay alive for the length of the call. The result is empty when there is no
            // engine or no model is loaded.
            std::lock_guard lock(mu);
            engine = inner;
        }
        return engine ? engine->Status().ModelLoaded : std::string();
    }
};

class GatedEngine final : public transcribe::Engine {
public:
    explicit GatedEngine(std::shared_ptr<EngineControl> control)
        : control_(std::move(control)), inner_(transcribe::NewLocalWhisperEngine()) {
        std::lock_guard lock(control_->mu);
        control_->inner = inner_.get();
    }
    ~GatedEngine() override {
        std::lock_guard lock(control_->mu);
        control_->inner = nullptr;
    }
    base::Expected<void> Close() override {
        auto closed = inner_->Close();
        note(&EngineControl::closes);
        return closed;
    }
    transcribe::EngineStatus Status() override { return inner_->Status(); }
    base::Expected<transcribe::Result> Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                                  transcribe::Options options) override {
        {
            std::unique_lock lock(control_->mu);
            if (control_->holdTranscribe) {
                const int ticket = ++control_->waiting;
                control_->changed.notify_all();
                control_->changed.wait(lock, [&] { return control_->released >= ticket; });
            }
        }
        auto result = inner_->Transcribe(ctx, samples, options);
        {
            std::lock_guard lock(control_->mu);
            control_->heard.push_back(samples.size());
        }
        note(&EngineControl::transcriptions);
        return result;
    }
    base::Expected<void> Warmup(const base::ContextPtr& ctx, transcribe::Options options) override {
        auto warmed = inner_->Warmup(ctx, options);
        note(&EngineControl::warmups);
        return warmed;
    }

private:
    void note(int EngineControl::*counter) {
        std::lock_guard lock(control_->mu);
        // The member pointer lets one helper serve the three counters. Waking the waiters is
        // needed because WaitFor relies on a wake-up to check its condition again before the
        // timeout.
        ++(control_.get()->*counter);
        control_->changed.notify_all();
    }

    std::shared_ptr<EngineControl> control_;
    std::unique_ptr<transcribe::Engine> inner_;
};

// Reads a subscription on its own thread, as the dashboard's event stream does, so
// that the level stream of a recording does not fill the queue.
class EventCollector {
public:
    explicit EventCollector(std::shared_ptr<EventQueue> queue)
        : queue_(std::move(queue)), reader_([this](std::stop_token stop) { read(stop); }) {}

    // Waits for an event of this type whose payload satisfies match, coming after
    // the first event that satisfies `after` (any event when `after` is empty).
    std::optional<nlohmann::json> WaitFor(
        const std::string& type, const std::function<bool(const nlohmann::json&)>& match = {},
        const std::function<bool(const std::string&, const nlohmann::json&)>& after = {}) {
        // A wake-up scans the whole list again from the start, so an event that came before the
        // call counts as well. The event that satisfies after is itself skipped: with after
        // matching item 3, the search for type begins at item 4. On timeout the result is empty.
        std::unique_lock lock(mu_);
        std::optional<nlohmann::json> found;
        changed_.wait_for(lock, kWait, [&] {
            bool started = !after;
            for (const auto& [t, data] : events_) {
                if (!started) {
                    started = after(t, data);
                    continue;
                }
                if (t == type && (!match || match(data))) {
                    found = data;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    int Count(const std::string& type) {
        // A snapshot: to show that an event never came, first wait for one that is sent later.
        std::lock_guard lock(mu_);
        return static_cast<int>(
            std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == type; }));
    }

private:
    void read(std::stop_token stop) {
        SSEEvent event;
        while (!stop.stop_requested()) {
            // The 50 ms limit bounds how long a stop request goes unseen. Popping happens without
            // mu_, so WaitFor and Count can run while the reader waits for an event.
            if (queue_->Pop(event, 50ms) != EventQueue::PopStatus::Event) continue;
            std::lock_guard lock(mu_);
            events_.emplace_back(event.Type, nlohmann::json::parse(*event.Data));
            changed_.notify_all();
        }
    }

    std::shared_ptr<EventQueue> queue_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    // Must stay the last member. The thread starts in the constructor and uses the members above,
    // so they have to exist first; on destruction it is stopped and joined before they go.
    std::jthread reader_;
};

class DictationE2E : public AppFixture {
protected:
    static void SetUpTestSuite() {
        // Without PulseAudio no files are made and assets_ stays null; SetUp's requirement check
        // comes before the first use of it.
        if (pulseServer() == nullptr) return;
        assets_ = new TempDir();
        ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(*assets_ / "english.bin", {.multilingual = false}));
        ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(*assets_ / "multilingual.bin", {.multilingual = true}));
        const auto speech = runCommand("espeak-ng -s 160 -w " + shellQuote((*assets_ / "speech.wav").string()) +
                                       " 'hello world, this is the meeting today' 2>&1");
        ASSERT_EQ(speech.status, 0) << speech.out;
        ASSERT_TRUE(orvane::testing::SpeakToWAV(Sentence(), *assets_ / "sentence.wav"));
    }
    static void TearDownTestSuite() {
        delete assets_;
        assets_ = nullptr;
    }

    // Prepares the options but does not build the App, so a test can still change settings_ and
    // must call Build() itself.
    void SetUp() override {
        ORVANE_REQUIRE_PULSE();
        sink_ = std::make_unique<NullSink>(16'000, 1);
        ASSERT_TRUE(sink_->ok());
        settings_ = config::Default();
        // A null sink's monitor carries what is played into the sink, so this device hears the
        // speech without a microphone.
        settings_.InputDeviceID = sink_->monitorId();
        settings_.LaunchAtLogin = false;
        // The generated models print "hello world this is ..." whatever they hear.
        Link("english.bin", "ggml-base.en.bin");
        // The gates share their control objects with the fixture, so the counters can be read even
        // after app_.reset() has destroyed the engine.
        options_.LocalEngine = std::make_unique<GatedEngine>(engine_);
        options_.Recorder = std::make_unique<GatedRecorder>(recorder_);
        options_.CloudEngine = [](transcribe::CloudConfig cfg) -> std::unique_ptr<transcribe::Engine> {
            return transcribe::NewCloudEngine(std::move(cfg));
        };
    }

    void Link(const std::string& asset, const std::string& id) {
        // create_hard_link fails if the name is taken, so an earlier link is removed first;
        // removing a missing file is no error. Hard links also need both folders on one
        // filesystem.
        std::filesystem::remove(tmp_ / "models" / id);
        std::filesystem::create_hard_link(*assets_ / asset, tmp_ / "models" / id);
    }

    // Plays the speech into the microphone; returns once all of it was played.
    void Speak(const std::string& asset = "speech.wav") { ASSERT_TRUE(sink_->Play(*assets_ / asset)); }

    // A held dictation: press, hold past the hold delay, speak, release.
    void Dictate(const std::string& asset = "speech.wav") {
        // A failed ASSERT ends only this helper, not the test that called it, so tests still check
        // a result of their own after it.
        PressAndHold();
        ASSERT_EQ(DictState(), "recording");
        Speak(asset);
        HoldAndRelease();
    }

    // The first sentence of the speech set, which the real model hears word for word.
    static const orvane::testing::SpokenSentence& Sentence() { return orvane::testing::SpokenSentences().front(); }

    bool WaitEngine(const std::function<bool(EngineControl&)>& done) {
        return engine_->WaitFor([&] { return done(*engine_); });
    }

    static TempDir* assets_;
    std::unique_ptr<NullSink> sink_;
    std::shared_ptr<RecorderControl> recorder_ = std::make_shared<RecorderControl>();
    std::shared_ptr<EngineControl> engine_ = std::make_shared<EngineControl>();
};

TempDir* DictationE2E::assets_ = nullptr;

TEST_F(DictationE2E, HeldDictationIsInsertedAndRecorded) {
    ORVANE_REQUIRE_REAL_WHISPER_MODEL();
    // A symbolic link, unlike Link's hard link, also works when the model lies on another
    // filesystem.
    std::filesystem::create_symlink(*orvane::testing::RealWhisperModel(), tmp_ / "models" / "ggml-tiny.en.bin");
    settings_.LocalModelID = "ggml-tiny.en.bin";
    Build();
    EventCollector events(app_->Subscribe());
    Dictate("sentence.wav");
    ASSERT_TRUE(WaitInjected(1));
    const std::string text = Injected().at(0);
    EXPECT_EQ(orvane::testing::ComparableWords(text), orvane::testing::ComparableWords(Sentence().text)) << text;
    EXPECT_EQ(platform_.Calls("InjectText").at(0).args[1], true);  // auto-paste

    // Insertion comes before the history entry, so the entry is read only after this event.
    auto added = events.WaitFor("history_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["text"], base::TrimSpace(text));
    const auto entry = app_->HistoryStore().Latest();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Engine, "local_whisper");
    EXPECT_EQ(entry->Model, "ggml-tiny.en.bin");
    EXPECT_EQ(entry->Mode, "clean");
    EXPECT_EQ(entry->AppName, "Editor");
    EXPECT_EQ(orvane::testing::ComparableWords(entry->RawText), orvane::testing::ComparableWords(Sentence().text));
    EXPECT_GT(entry->AudioMs, 2500);
    EXPECT_TRUE(entry->Injected);

    // The order matters with simulated time: the success HUD must be up and its 1100 ms timer
    // armed before the clock moves. An earlier Advance would pass before the timer existed, and
    // the HUD would not hide.
    ASSERT_TRUE(platform_.WaitFor(
        [](const platform::HeadlessRecord& r) {
            return std::any_of(r.calls.begin(), r.calls.end(), [](const platform::RecordedCall& c) {
                return c.name == "UpdateHud" && c.args[0] == "success";
            });
        },
        kWait));
    ASSERT_TRUE(WaitArmed(1100ms));
    const size_t shown = HudCount();
    Advance(1100ms);
    ASSERT_TRUE(WaitHud("hidden", "", shown));

    std::vector<std::string> states;
    bool loudLevels = false;
    for (const auto& call : HudCalls()) {
        // The HUD is updated many times in one state, so repeats are folded: recording, recording,
        // transcribing becomes recording, transcribing.
        if (states.empty() || states.back() != call.state) states.push_back(call.state);
        if (call.state == "recording" && !call.bands.empty() && call.bands[4] > 0.05f) loudLevels = true;
    }
    EXPECT_THAT(states, ElementsAre("recording", "transcribing", "success", "hidden"));
    EXPECT_TRUE(loudLevels) << "the HUD never showed the speech's level";
    EXPECT_GT(events.Count("levels"), 50);
    EXPECT_THAT(Cues(), ElementsAre("start", "stop"));
    EXPECT_EQ(DictState(), "idle");
    EXPECT_FALSE(recorder_->Capturing());
}

// Speech that starts with the press keeps its first word: the microphone opens as the
// trigger goes down, and the recording that the hold delay starts keeps what was said
// before it. Here the start comes only once the capture has heard the whole first word.
TEST_F(DictationE2E, SpeechFromThePressKeepsItsFirstWord) {
    ORVANE_REQUIRE_REAL_WHISPER_MODEL();
    std::filesystem::create_symlink(*orvane::testing::RealWhisperModel(), tmp_ / "models" / "ggml-tiny.en.bin");
    settings_.LocalModelID = "ggml-tiny.en.bin";
    Build();
    TriggerDown();
    std::thread speaker([&] { Speak("sentence.wav"); });
    const bool heard = recorder_->WaitHeard(50);  // half a second of speech: "Please" and more
    Advance(150ms);
    speaker.join();
    ASSERT_TRUE(heard) << "the microphone heard nothing before the hold delay had passed";
    ASSERT_EQ(DictState(), "recording");
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
    const std::string text = Injected().at(0);
    EXPECT_EQ(orvane::testing::ComparableWords(text), orvane::testing::ComparableWords(Sentence().text)) << text;
}

// A press too short to record opens the microphone and closes it again at the release.
TEST_F(DictationE2E, ATapOpensTheMicrophoneOnlyWhileTheTriggerIsDown) {
    Build();
    TriggerDown();
    EXPECT_TRUE(recorder_->WaitCapturing(true));
    Advance(100ms);
    TriggerUp();
    EXPECT_TRUE(recorder_->WaitCapturing(false));
    EXPECT_EQ(DictState(), "idle");
    EXPECT_TRUE(HudCalls().empty());
    EXPECT_TRUE(Cues().empty());
}

TEST_F(DictationE2E, DoubleTapRecordsHandsFreeUntilATap) {
    Build();
    TriggerDown();
    TriggerUp();
    TriggerDown();
    TriggerUp();
    ASSERT_EQ(DictState(), "locked_recording");
    EXPECT_TRUE(recorder_->Capturing());
    Speak();
    // The key is up during this second, so recording that goes on here does not depend on holding
    // it.
    Advance(1s);
    EXPECT_EQ(DictState(), "locked_recording");
    TriggerDown();
    TriggerUp();
    ASSERT_TRUE(WaitInjected(1));
    EXPECT_EQ(HudCalls().front().state, "locked");
    EXPECT_FALSE(recorder_->Capturing());
}

TEST_F(DictationE2E, EscapeAndChordsCancel) {
    struct Case {
        const char* name;
        std::function<void(platform::HeadlessPlatform&)> cancel;
    };
    const Case cases[] = {
        {"escape", [](platform::HeadlessPlatform& p) { EXPECT_TRUE(p.Events().RaiseOtherKeyDown(true)); }},
        {"key_chord", [](platform::HeadlessPlatform& p) { p.Events().RaiseOtherKeyDown(false); }},
        {"mouse_chord", [](platform::HeadlessPlatform& p) { p.Events().RaiseMouseDown(); }},
    };
    Build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PressAndHold();
        ASSERT_EQ(DictState(), "recording");
        ASSERT_TRUE(recorder_->Capturing());
        const size_t shown = HudCount();
        c.cancel(platform_);
        ASSERT_TRUE(platform_.DrainEvents(kWait));
        // What a key press sets off runs on a worker once the key is answered.
        ASSERT_TRUE(WaitHud("hidden", "", shown));
        EXPECT_FALSE(recorder_->Capturing());
        EXPECT_EQ(DictState(), "idle");
        EXPECT_EQ(HudCalls().back().state, "hidden");
        TriggerUp();
        Advance(1s);
    }
    EXPECT_TRUE(Injected().empty());
    EXPECT_EQ(engine_->transcriptions, 0);
}

TEST_F(DictationE2E, TooShortPressCancels) {
    Build();
    PressAndHold();
    ASSERT_TRUE(recorder_->Capturing());
    // 100 ms is below 120, the lowest MinRecordMs that repair allows, so the release cancels the
    // recording whatever the setting is. No stop cue follows, which leaves start as the only one.
    Advance(100ms);
    TriggerUp();
    EXPECT_FALSE(recorder_->Capturing());
    EXPECT_EQ(DictState(), "idle");
    EXPECT_EQ(HudCalls().back().state, "hidden");
    EXPECT_THAT(Cues(), ElementsAre("start"));
}

TEST_F(DictationE2E, ReleaseWhileTheRecorderOpensLeavesEverythingIdle) {
    Build();
    recorder_->holdStarts = true;
    TriggerDown();
    std::thread holder([&] { Advance(150ms); });
    ASSERT_TRUE(recorder_->WaitForHeldStart());  // the press's capture is opening
    ASSERT_TRUE(WaitDictState("recording"));     // and the recording waits for it
    TriggerUp();
    recorder_->StopHoldingStarts();
    holder.join();
    EXPECT_FALSE(recorder_->Capturing());
    EXPECT_EQ(DictState(), "idle");
    EXPECT_EQ(HudCalls().back().state, "hidden");
    EXPECT_TRUE(Cues().empty());

    // The next press works as usual.
    Dictate();
    ASSERT_TRUE(WaitInjected(1));
}

TEST_F(DictationE2E, ANewRecordingDropsTheRunningJobsText) {
    Build();
    engine_->holdTranscribe = true;
    Dictate();
    ASSERT_TRUE(WaitEngine([](EngineControl& e) { return e.waiting == 1; }));
    PressAndHold();  // a second dictation while the first one transcribes
    ASSERT_EQ(DictState(), "recording");
    // One release frees only the first job. holdTranscribe is still set, so the second takes
    // ticket 2 and waiting reaches 2, as it counts jobs ever held. The first text thus arrives
    // while the second recording runs and must be dropped.
    engine_->ReleaseTranscribe();
    ASSERT_TRUE(WaitEngine([](EngineControl& e) { return e.transcriptions == 1; }));
    Speak();
    HoldAndRelease();
    ASSERT_TRUE(WaitEngine([](EngineControl& e) { return e.waiting == 2; }));
    engine_->ReleaseTranscribe();
    ASSERT_TRUE(WaitInjected(1));
    app_.reset();  // every job has ended
    EXPECT_EQ(Injected().size(), 1u);
    // The App's own store is gone, so the file is read through a new one; one entry means the
    // dropped text was not recorded either.
    auto history = history::NewStore((tmp_ / "history.json").string());
    ASSERT_TRUE(history);
    EXPECT_EQ((*history)->List("").size(), 1u);
}

// Phrases are recognised while the user speaks: three sentences with a pause after
// each are heard phrase by phrase during the recording, the release leaves only the
// audio after the last phrase, and the text comes whole, inserted once. A cancelled
// dictation inserts none of what its phrases were heard as.
TEST_F(DictationE2E, PhrasesAreRecognisedWhileTheUserSpeaks) {
    ORVANE_REQUIRE_REAL_WHISPER_MODEL();
    std::filesystem::create_symlink(*orvane::testing::RealWhisperModel(), tmp_ / "models" / "ggml-tiny.en.bin");
    settings_.LocalModelID = "ggml-tiny.en.bin";
    options_.PhrasePoll = 200ms;
    std::string reference;
    std::vector<float> samples;
    for (const size_t i : {1, 3, 9}) {
        const auto& sentence = orvane::testing::SpokenSentences()[i];
        const auto spoken = orvane::testing::SpeakSamples(sentence);
        ASSERT_TRUE(spoken) << spoken.error().Message();
        reference += (reference.empty() ? "" : " ") + std::string(sentence.text);
        samples.insert(samples.end(), spoken->begin(), spoken->end());
        samples.resize(samples.size() + 12'000, 0.0f);  // 0.75 s
    }
    orvane::testing::WriteFile(*assets_ / "phrases.wav", audio::EncodeWAV16k(samples));
    Build();

    // Speaks the sentences and waits until their phrases have been recognised.
    const auto dictate = [&](int phrasesBefore) {
        PressAndHold();
        ASSERT_EQ(DictState(), "recording");
        std::atomic<bool> played = false;
        std::jthread speaker([&] {
            Speak("phrases.wav");
            played = true;
        });
        // The clock moves on while the speech plays, and the phrases are looked at.
        ASSERT_TRUE(AdvanceUntil([&] { return played.load(); }, 200ms));
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                std::lock_guard lock(engine_->mu);
                return engine_->transcriptions >= phrasesBefore + 2;
            },
            200ms));
    };
    ASSERT_NO_FATAL_FAILURE(dictate(0));
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
    const std::string text = Injected().at(0);
    EXPECT_EQ(orvane::testing::ComparableWords(text), orvane::testing::ComparableWords(reference)) << text;
    std::vector<size_t> heard;
    {
        std::lock_guard lock(engine_->mu);
        heard = engine_->heard;
    }
    ASSERT_GE(heard.size(), 3u);
    for (const size_t count : heard) EXPECT_LT(count, samples.size() / 2);
    const auto entry = app_->HistoryStore().Latest();
    ASSERT_TRUE(entry);
    EXPECT_EQ(orvane::testing::ComparableWords(entry->RawText), orvane::testing::ComparableWords(reference));
    // While the user spoke, the HUD showed the words as their phrases were recognised,
    // more of them each time: the start of the dictation's text.
    std::vector<std::string> shownWords;
    for (const Hud& hud : HudCalls()) {
        if (hud.state == "transcribing") break;
        if (!hud.subtitle.empty() && (shownWords.empty() || shownWords.back() != hud.subtitle)) {
            shownWords.push_back(hud.subtitle);
        }
    }
    ASSERT_FALSE(shownWords.empty());
    for (size_t i = 1; i < shownWords.size(); ++i) EXPECT_TRUE(shownWords[i].starts_with(shownWords[i - 1]));
    const auto dictated = orvane::testing::ComparableWords(entry->RawText);
    const auto shownLast = orvane::testing::ComparableWords(shownWords.back());
    ASSERT_LE(shownLast.size(), dictated.size()) << shownWords.back();
    EXPECT_TRUE(std::equal(shownLast.begin(), shownLast.end(), dictated.begin())) << shownWords.back();

    ASSERT_NO_FATAL_FAILURE(dictate(static_cast<int>(heard.size())));
    const size_t shown = HudCount();
    EXPECT_TRUE(platform_.Events().RaiseOtherKeyDown(true));  // Escape
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    ASSERT_TRUE(WaitHud("hidden", "", shown));
    TriggerUp();
    Advance(1s);
    app_.reset();  // every job has ended
    EXPECT_EQ(Injected().size(), 1u);
    // The cancelled dictation's words are gone from the HUD for good.
    const std::vector<Hud> calls = HudCalls();
    const auto hidden = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(shown), calls.end(),
                                     [](const Hud& hud) { return hud.state == "hidden"; });
    ASSERT_NE(hidden, calls.end());
    for (auto it = hidden; it != calls.end(); ++it) EXPECT_EQ(it->subtitle, "") << it->state;
    auto history = history::NewStore((tmp_ / "history.json").string());
    ASSERT_TRUE(history);
    EXPECT_EQ((*history)->List("").size(), 1u);
}

TEST_F(DictationE2E, CloudEngineThroughALoopbackService) {
    orvane::testing::LoopbackServer service;
    // The handler runs on the service's own thread, so it shares the two values below with the
    // test under this lock.
    std::mutex mu;
    std::string authorization;
    size_t wavBytes = 0;
    service.server().Post("/openai/v1/audio/transcriptions", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        authorization = req.get_header_value("Authorization");
        wavBytes = req.get_file_value("file").content.size();
        res.set_content(R"({"text": "Hello from the cloud"})", "application/json");
    });
    service.Start();
    settings_.Engine = "groq";
    settings_.CloudEndpoint = service.url("/openai/v1/audio/transcriptions");
    Build();

    // Without a key nothing is sent.
    Dictate();
    ASSERT_TRUE(WaitHud("error", "Engine error"));
    EXPECT_EQ(LastError(), "Groq API key not configured");
    EXPECT_THAT(Cues(), ElementsAre("start", "stop", "error"));
    EXPECT_TRUE(Injected().empty());

    // Set while the App is running: the next dictation must pick the key up without a rebuild.
    ASSERT_TRUE(secrets::Set(secrets::kCloudAPIKey, "gsk-e2e"));
    Advance(3s);
    Dictate();
    ASSERT_TRUE(WaitInjected(1));
    EXPECT_EQ(Injected().at(0), "Hello from the cloud");
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(authorization, "Bearer gsk-e2e");
        EXPECT_GT(wavBytes, 44u + 16'000u);  // a header and more than half a second of 16-bit audio
    }
    ASSERT_TRUE(platform_.WaitFor(
        [&](const platform::HeadlessRecord&) { return app_->HistoryStore().Latest().has_value(); }, kWait));
    const auto entry = app_->HistoryStore().Latest();
    EXPECT_EQ(entry->Engine, "groq");
    EXPECT_EQ(entry->Model, "whisper-large-v3-turbo");
    EXPECT_EQ(engine_->transcriptions, 0);
}

TEST_F(DictationE2E, SilenceReturnsToIdleWithoutACue) {
    Build();
    PressAndHold();
    // Moves the trigger's clock past the minimum recording time, so the release counts as a full
    // dictation and the stop cue sounds.
    Advance(1s);
    // Real time passes so that the recorder hears a stretch of the silent sink.
    ASSERT_TRUE(platform_.WaitFor(
        [](const platform::HeadlessRecord& r) {
            return std::count_if(r.calls.begin(), r.calls.end(), [](const platform::RecordedCall& c) {
                       return c.name == "UpdateHud" && c.args[0] == "recording";
                   }) > 50;
        },
        kWait));
    const size_t before = HudCount();
    TriggerUp();
    ASSERT_TRUE(WaitHud("hidden", "", before));
    EXPECT_EQ(DictState(), "idle");
    EXPECT_THAT(Cues(), ElementsAre("start", "stop"));
    EXPECT_TRUE(Injected().empty());
    app_.reset();
    EXPECT_EQ(engine_->transcriptions, 0);
}

TEST_F(DictationE2E, HistoryOffAddsNothing) {
    settings_.HistoryEnabled = false;
    Build();
    EventCollector events(app_->Subscribe());
    Dictate();
    ASSERT_TRUE(WaitInjected(1));
    // The job's last event: the state after the outcome.
    ASSERT_TRUE(events.WaitFor(
        "state", [](const auto& s) { return s["dictation_state"] == "idle" && s.value("last_latency_ms", 0) > 0; }));
    app_.reset();
    // Meaningful only because the later state event was seen: events are read in order, so a
    // history_added would already be in the list.
    EXPECT_EQ(events.Count("history_added"), 0);
    auto history = history::NewStore((tmp_ / "history.json").string());
    ASSERT_TRUE(history);
    EXPECT_FALSE((*history)->Latest());
}

TEST_F(DictationE2E, SettingsChangesTakeEffectAtOnce) {
    Build();
    // This call makes the first warm-up, so the waits below expect 2 and 3. The load after a
    // settings change runs apart from UpdateConfig, so the test waits for the counters before it
    // asks what is loaded.
    app_->WarmupActiveModel();
    EXPECT_EQ(engine_->Loaded(), "ggml-base.en.bin");

    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Engine = "groq"; }).error);
    ASSERT_TRUE(WaitEngine([](EngineControl& e) { return e.closes == 1; }));
    EXPECT_EQ(engine_->Loaded(), "");
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Engine = "local"; }).error);
    ASSERT_TRUE(WaitEngine([](EngineControl& e) { return e.warmups == 2; }));
    EXPECT_EQ(engine_->Loaded(), "ggml-base.en.bin");

    // German needs a multilingual model; the installed one takes over and is loaded.
    Link("multilingual.bin", "ggml-tiny.bin");
    // The new model must be linked before this, because the switch picks from installed models.
    // The stored ID changes within the call, while loading finishes later.
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Language = "de"; }).error);
    EXPECT_EQ(app_->ConfigStore().Get().LocalModelID, "ggml-tiny.bin");
    ASSERT_TRUE(WaitEngine([](EngineControl& e) { return e.warmups == 3; }));
    EXPECT_EQ(engine_->Loaded(), "ggml-tiny.bin");

    // The next dictation uses it; no English-only warning follows.
    Dictate();
    ASSERT_TRUE(WaitInjected(1));
    ASSERT_TRUE(platform_.WaitFor(
        [&](const platform::HeadlessRecord&) { return app_->HistoryStore().Latest().has_value(); }, kWait));
    EXPECT_EQ(app_->HistoryStore().Latest()->Model, "ggml-tiny.bin");
    for (const auto& call : HudCalls()) EXPECT_FALSE(call.title.starts_with("English-only"));
}

TEST_F(DictationE2E, ASlowSubscriberLosesEventsWithoutSlowingTheAudio) {
    Build();
    // Never popped, so it fills up and has to drop events without holding back the other queue.
    auto slow = app_->Subscribe();
    auto fast = app_->Subscribe();
    std::atomic<int> levels{0};
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        SSEEvent event;
        while (!stop) {
            if (fast->Pop(event, 100ms) == EventQueue::PopStatus::Event && event.Type == "levels") ++levels;
        }
    });
    Dictate();
    ASSERT_TRUE(WaitInjected(1));
    stop = true;
    reader.join();
    EXPECT_EQ(slow->Size(), EventQueue::kCapacity);
    // The speech lasts about two seconds: the level stream (about 100 reports a second)
    // kept flowing to the reader while the slow queue was full.
    EXPECT_GT(levels.load(), 100);
    EXPECT_GT(app_->HistoryStore().Latest().value_or(history::Entry{}).AudioMs, 1000);
}

}  // namespace
}  // namespace orvane::app::testing
