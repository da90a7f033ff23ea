// Dictation sessions on the headless platform: the trigger's commands, the HUD, the
// generation guards, refusals, cancellation and the transcription job's outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app_fixture.h"
#include "base/json_file.h"
#include "config/codec.h"
#include "history/store.h"
#include "postprocess/postprocess.h"
#include "secrets/secrets.h"
#include "support/loopback_server.h"
#include "support/sanitized_build.h"
#include "support/scripted_whisper.h"
#include "transcribe/local_whisper.h"

namespace orvane::app::testing {
namespace {

using ::testing::ElementsAre;

// The HUD states in order, with repeats (level and ticker updates) folded.
std::vector<std::string> hudStates(const std::vector<Hud>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        if (out.empty() || out.back() != call.state) out.push_back(call.state);
    }
    return out;
}

audio::Levels levels(float value) {
    audio::Levels out;
    out.Bands.fill(value);
    out.RMS = value;
    return out;
}

class SessionTest : public AppFixture {};

TEST_F(SessionTest, NewPushesTheLookAndRegistersCallbacks) {
    settings_.TriggerKey = "fn";
    settings_.HudPosition = "top";
    settings_.Theme = "dark";
    settings_.UIStyle = "classic";
    Build();
    EXPECT_EQ(platform_.Calls("SetTriggerKey").at(0).args, nlohmann::ordered_json::array({"fn"}));
    EXPECT_EQ(platform_.Calls("SetHudPosition").at(0).args, nlohmann::ordered_json::array({"top"}));
    EXPECT_EQ(platform_.Calls("SetAppearance").at(0).args, nlohmann::ordered_json::array({"dark", "classic"}));
    EXPECT_EQ(platform_.Calls("SetCallbacks").size(), 1u);
    EXPECT_EQ(DictState(), "idle");
    EXPECT_EQ(app_->Version(), "1.2.2");
}

TEST_F(SessionTest, NewReturnsTheSettingsStoreError) {
    orvane::testing::WriteFile(tmp_ / "settings.json", "{");
    options_.LocalEngine = std::make_unique<FakeEngine>(engine_);
    options_.Recorder = std::make_unique<FakeMicrophone>(mic_);
    auto app = New("1.2.2", platform_, std::move(options_));
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().Message().starts_with("decode " + (tmp_ / "settings.json").string() + ": "))
        << app.error().Message();
    EXPECT_EQ(orvane::testing::ReadFile(tmp_ / "settings.json"), "{");
}

TEST_F(SessionTest, HeldDictationRunsFromTriggerToInsertion) {
    Build();
    EventLog events(app_->Subscribe());

    PressAndHold();
    EXPECT_EQ(DictState(), "recording");
    ASSERT_TRUE(events.Next("state", [](const auto& s) { return s["dictation_state"] == "recording"; }));
    ASSERT_TRUE(mic_->Emit(levels(0.5f)));
    auto reported = events.Next("levels");
    ASSERT_TRUE(reported);
    EXPECT_EQ((*reported)["bands"].size(), 9u);
    EXPECT_FLOAT_EQ((*reported)["rms"].get<float>(), 0.5f);

    HoldAndRelease();
    ASSERT_TRUE(WaitHud("success", "Inserted · 42 ms"));
    EXPECT_EQ(DictState(), "idle");
    EXPECT_THAT(Injected(), ElementsAre("hello world"));
    EXPECT_EQ(platform_.Calls("InjectText").at(0).args,
              nlohmann::ordered_json::array({"hello world", true, true, 160, false}));
    EXPECT_THAT(Cues(), ElementsAre("start", "stop"));

    ASSERT_EQ(engine_->calls.size(), 1u);
    EXPECT_EQ(engine_->calls[0].ModelPath, (tmp_ / "models" / "ggml-base.en.bin").string());
    EXPECT_EQ(engine_->calls[0].Language, "en");
    EXPECT_EQ(engine_->calls[0].Prompt, "");
    EXPECT_TRUE(engine_->calls[0].UseGPU);

    auto entry = app_->HistoryStore().Latest();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Text, "hello world");
    EXPECT_EQ(entry->RawText, "hello world");
    EXPECT_EQ(entry->AppName, "Editor");
    EXPECT_EQ(entry->Engine, "local_whisper");
    EXPECT_EQ(entry->Model, "ggml-base.en.bin");
    EXPECT_EQ(entry->Mode, "raw");
    EXPECT_EQ(entry->AudioMs, 1000);
    EXPECT_EQ(entry->LatencyMs, 42);
    EXPECT_TRUE(entry->Injected);
    auto added = events.Next("history_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["id"], entry->ID);
    EXPECT_EQ(app_->RuntimeState().LastLatencyMs, 42);

    // The outcome stays for its time, then the HUD hides.
    const size_t before = HudCount();
    ASSERT_TRUE(WaitArmed(1100ms));
    Advance(1099ms);
    EXPECT_EQ(HudCount(), before);
    Advance(1ms);
    ASSERT_TRUE(WaitHud("hidden", "", before));
    EXPECT_THAT(hudStates(HudCalls()), ElementsAre("recording", "transcribing", "success", "hidden"));
    const auto calls = HudCalls();
    const Hud& transcribing =
        *std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.state == "transcribing"; });
    EXPECT_EQ(transcribing.title, "Transcribing…");
}

TEST_F(SessionTest, LevelsAndTickerKeepTheHudRunning) {
    Build();
    PressAndHold();
    ASSERT_TRUE(mic_->Emit(levels(0.25f)));
    // Level reports carry the bands and the elapsed whole seconds.
    auto calls = HudCalls();
    EXPECT_EQ(calls.back().state, "recording");
    EXPECT_EQ(calls.back().bands, std::vector<float>(9, 0.25f));
    EXPECT_EQ(calls.back().seconds, 0);

    // The ticker repeats the last bands while the clock runs.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            auto hud = HudCalls();
            return hud.back().seconds >= 1 && hud.back().bands == std::vector<float>(9, 0.25f);
        },
        300ms));
    EXPECT_EQ(HudCalls().back().state, "recording");
}

TEST_F(SessionTest, DoubleTapRecordsHandsFreeUntilTheNextTap) {
    Build();
    TriggerDown();
    TriggerUp();
    TriggerDown();
    TriggerUp();
    EXPECT_EQ(DictState(), "locked_recording");
    EXPECT_EQ(HudCalls().back().state, "locked");
    Advance(2s);
    TriggerDown();
    TriggerUp();
    ASSERT_TRUE(WaitHud("success", "Inserted · 42 ms"));
    EXPECT_THAT(hudStates(HudCalls()), ElementsAre("locked", "transcribing", "success"));
}

TEST_F(SessionTest, HudStopButtonEndsHandsFreeRecording) {
    Build();
    TriggerDown();
    TriggerUp();
    TriggerDown();
    TriggerUp();
    platform_.Events().RaiseHudStopClick();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    ASSERT_TRUE(WaitInjected(1));
}

TEST_F(SessionTest, RefusedStartsShowTheirMessageForTheirFullTime) {
    struct Case {
        const char* name;
        bool microphone;
        const char* status;
        const char* model;
        const char* title;
        std::chrono::milliseconds time;
        bool requestsPermission;
    };
    const Case cases[] = {
        {"mic denied", false, "denied", "ggml-base.en.bin", "Microphone permission required", 2400ms, false},
        {"mic undecided", false, "not_determined", "ggml-base.en.bin", "Microphone permission required", 2400ms, true},
        {"model missing", true, "authorized", "ggml-small.bin", "Download a voice model first", 2400ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedEnv data("ORVANE_DATA_DIR", dir.path().string());
        platform::HeadlessPlatform platform({.executable = "", .recordCalls = true});
        platform::HeadlessAnswers answers;
        answers.permissions = {.MicrophoneGranted = c.microphone, .MicrophoneStatus = c.status};
        platform.SetAnswers(answers);
        writeModelFile(dir / "models" / "ggml-base.en.bin");
        config::Config cfg = TestSettings();
        cfg.LocalModelID = c.model;
        ASSERT_TRUE(base::writeJSONAtomic((dir / "settings.json").string(), config::EncodeJSON(cfg)));
        auto clock = std::make_shared<FakeClock>();
        auto mic = std::make_shared<FakeMicrophone::Control>();
        Options options;
        options.Clock = clock;
        options.Models.Catalogue = smallCatalogue();
        options.LocalEngine = std::make_unique<FakeEngine>(engine_);
        options.Recorder = std::make_unique<FakeMicrophone>(mic);
        auto app = New("1.2.2", platform, std::move(options));
        ASSERT_TRUE(app);
        (*app)->SetDashboardURL("http://127.0.0.1:1/?token=t");

        platform.Events().RaiseTriggerDown();
        ASSERT_TRUE(platform.DrainEvents(kWait));
        clock->Advance(150ms);

        auto hud = platform.Calls("UpdateHud");
        ASSERT_GE(hud.size(), 2u);
        // The machine's cancel hides the HUD first; the message follows.
        EXPECT_EQ(hud[hud.size() - 2].args[0], "hidden");
        EXPECT_EQ(hud.back().args[0], "error");
        EXPECT_EQ(hud.back().args[1], c.title);
        EXPECT_EQ(platform.Calls("OpenDashboard").at(0).args[0], "http://127.0.0.1:1/?token=t");
        EXPECT_EQ(platform.Calls("RequestMicrophonePermission").size(), c.requestsPermission ? 1u : 0u);
        // The capture opened at the press closes with the refusal.
        EXPECT_TRUE(mic->WaitActive(false));
        EXPECT_EQ((*app)->RuntimeState().DictationState, "idle");

        clock->Advance(c.time - 1ms);
        EXPECT_EQ(platform.Calls("UpdateHud").size(), hud.size());
        clock->Advance(1ms);
        ASSERT_TRUE(platform.WaitForCalls("UpdateHud", hud.size() + 1, kWait));
        EXPECT_EQ(platform.Calls("UpdateHud").back().args[0], "hidden");
    }
}

TEST_F(SessionTest, BlockingVersionPolicyRefusesDictation) {
    orvane::testing::LoopbackServer policyServer;
    policyServer.server().Get("/policy.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"min_supported_version": "9.0.0"})", "application/json");
    });
    policyServer.Start();
    ScopedEnv policy(versioncheck::kPolicyURLEnv, policyServer.url("/policy.json"));
    Build();
    EventLog events(app_->Subscribe());
    EXPECT_TRUE(app_->VersionEnforcer().Check(base::Context::Background()).Blocking);
    auto status = events.Next("version_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["mode"], "hard_update");

    PressAndHold();
    EXPECT_EQ(HudCalls().back(), (Hud{"error", "Update required"}));
    EXPECT_EQ(platform_.Calls("OpenDashboard").size(), 1u);
    EXPECT_TRUE(mic_->devices.empty());
    const size_t before = HudCount();
    Advance(2199ms);
    EXPECT_EQ(HudCount(), before);
    Advance(1ms);
    ASSERT_TRUE(WaitHud("hidden", "", before));
}

TEST_F(SessionTest, ANewRecordingKeepsTheHudOfAnOlderMessage) {
    settings_.LocalModelID = "ggml-small.bin";
    Build();
    PressAndHold();  // refused: no model
    EXPECT_EQ(HudCalls().back(), (Hud{"error", "Download a voice model first"}));
    TriggerUp();
    InstallModel("ggml-small.bin");
    Advance(1s);
    PressAndHold();
    EXPECT_EQ(DictState(), "recording");
    const size_t before = HudCount();
    Advance(2s);  // past the old message's time
    const auto calls = HudCalls();
    for (size_t i = before; i < calls.size(); ++i) EXPECT_NE(calls[i].state, "hidden");
}

TEST_F(SessionTest, RecorderFailureShowsMicUnavailable) {
    Build();
    mic_->failNext = "failed to open microphone capture device (err=5)";
    PressAndHold();
    EXPECT_EQ(HudCalls().back(), (Hud{"error", "Mic unavailable"}));
    EXPECT_EQ(LastError(), "failed to open microphone capture device (err=5)");
    EXPECT_THAT(Cues(), ElementsAre("error"));
    EXPECT_TRUE(platform_.Calls("OpenDashboard").empty());
    EXPECT_EQ(DictState(), "idle");
    const size_t before = HudCount();
    Advance(2s);
    ASSERT_TRUE(WaitHud("hidden", "", before));

    // The next recording starts afresh and clears the error.
    PressAndHold();
    EXPECT_EQ(DictState(), "recording");
    EXPECT_EQ(LastError(), "");
}

TEST_F(SessionTest, ReleaseWhileTheRecorderOpensLeavesEverythingIdle) {
    Build();
    mic_->holdStarts = true;
    TriggerDown();
    std::thread holder([&] { Advance(150ms); });  // the hold timer starts the recording
    ASSERT_TRUE(mic_->WaitForHeldStart());        // the press's capture is opening
    ASSERT_TRUE(WaitDictState("recording"));      // and the recording waits for it
    TriggerUp();                                  // too short: the machine cancels while the device is still opening
    mic_->ReleaseStart();
    holder.join();

    EXPECT_FALSE(mic_->IsActive());
    EXPECT_EQ(DictState(), "idle");
    EXPECT_EQ(HudCalls().back().state, "hidden");
    EXPECT_TRUE(Cues().empty());
    // No ticker runs for the abandoned recording.
    const size_t before = HudCount();
    Advance(3s);
    EXPECT_EQ(HudCount(), before);
}

TEST_F(SessionTest, StopWithoutSamplesReturnsToIdleWithoutCue) {
    Build();
    mic_->samples.clear();
    PressAndHold();
    HoldAndRelease();
    EXPECT_EQ(DictState(), "idle");
    EXPECT_EQ(HudCalls().back().state, "hidden");
    EXPECT_THAT(Cues(), ElementsAre("start"));
    EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(SessionTest, CancelsDiscardTheRecording) {
    struct Case {
        const char* name;
        std::function<void(platform::HeadlessPlatform&)> cancel;
    };
    const Case cases[] = {
        // Only Escape is swallowed.
        {"escape", [](platform::HeadlessPlatform& p) { EXPECT_TRUE(p.Events().RaiseOtherKeyDown(true)); }},
        {"chord", [](platform::HeadlessPlatform& p) { EXPECT_FALSE(p.Events().RaiseOtherKeyDown(false)); }},
        {"mouse chord", [](platform::HeadlessPlatform& p) { p.Events().RaiseMouseDown(); }},
        {"too short", [](platform::HeadlessPlatform& p) { p.Events().RaiseTriggerUp(); }},
        {"hud cancel", [](platform::HeadlessPlatform& p) { p.Events().RaiseHudCancelClick(); }},
        {"sleep", [](platform::HeadlessPlatform& p) { p.Events().RaiseForceCancel("sleep"); }},
    };
    Build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PressAndHold();
        ASSERT_EQ(DictState(), "recording");
        const size_t shown = HudCount();
        c.cancel(platform_);
        ASSERT_TRUE(platform_.DrainEvents(kWait));
        // What a key press sets off runs on a worker once the key is answered.
        ASSERT_TRUE(WaitHud("hidden", "", shown));
        EXPECT_FALSE(mic_->IsActive());
        EXPECT_EQ(DictState(), "idle");
        EXPECT_EQ(HudCalls().back().state, "hidden");
        TriggerUp();  // whatever the key still does ends nothing
        Advance(1s);
    }
    EXPECT_TRUE(engine_->calls.empty());
    for (const auto& cue : Cues()) EXPECT_EQ(cue, "start");
}

// The microphone opens as the trigger goes down, so that what is said during the hold
// delay is kept: the recording takes over that capture instead of opening the
// microphone again, and shows its levels only from its start on.
TEST_F(SessionTest, TheRecordingKeepsTheCaptureOpenedAtThePress) {
    settings_.InputDeviceID = "abcd";
    Build();
    TriggerDown();
    ASSERT_TRUE(mic_->WaitActive(true));
    EXPECT_EQ(DictState(), "idle");
    ASSERT_TRUE(mic_->Emit(levels(0.5f)));
    EXPECT_EQ(HudCount(), 0u);
    Advance(150ms);
    EXPECT_EQ(DictState(), "recording");
    EXPECT_EQ(mic_->devices, std::vector<std::string>{"abcd"});
    ASSERT_TRUE(mic_->Emit(levels(0.25f)));
    EXPECT_EQ(HudCalls().back().bands, std::vector<float>(9, 0.25f));
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
    EXPECT_EQ(mic_->devices.size(), 1u);
    EXPECT_EQ(mic_->Stops(), 1);
}

// A hands-free recording keeps the capture of the double tap's second press.
TEST_F(SessionTest, AHandsFreeRecordingKeepsTheCaptureOfItsSecondPress) {
    Build();
    TriggerDown();
    ASSERT_TRUE(mic_->WaitActive(true));
    TriggerUp();
    ASSERT_TRUE(mic_->WaitActive(false));  // a tap that may stay one closes it
    TriggerDown();
    ASSERT_TRUE(mic_->WaitActive(true));
    TriggerUp();
    EXPECT_EQ(DictState(), "locked_recording");
    EXPECT_TRUE(mic_->IsActive());
    EXPECT_EQ(mic_->devices.size(), 2u);
}

// A press that does not become a recording closes the microphone it opened; nothing of
// what it heard is shown or kept.
TEST_F(SessionTest, APressGivenUpClosesTheMicrophone) {
    struct Case {
        const char* name;
        std::function<void(platform::HeadlessPlatform&)> giveUp;
    };
    const Case cases[] = {
        {"tap", [](platform::HeadlessPlatform& p) { p.Events().RaiseTriggerUp(); }},
        {"escape", [](platform::HeadlessPlatform& p) { EXPECT_FALSE(p.Events().RaiseOtherKeyDown(true)); }},
        {"key chord", [](platform::HeadlessPlatform& p) { EXPECT_FALSE(p.Events().RaiseOtherKeyDown(false)); }},
        {"mouse chord", [](platform::HeadlessPlatform& p) { p.Events().RaiseMouseDown(); }},
        {"sleep", [](platform::HeadlessPlatform& p) { p.Events().RaiseForceCancel("sleep"); }},
    };
    Build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TriggerDown();
        ASSERT_TRUE(mic_->WaitActive(true));
        c.giveUp(platform_);
        ASSERT_TRUE(platform_.DrainEvents(kWait));
        EXPECT_TRUE(mic_->WaitActive(false));
        TriggerUp();
        Advance(1s);  // past the hold delay and the double-tap window
        EXPECT_EQ(DictState(), "idle");
        EXPECT_FALSE(mic_->IsActive());
    }
    EXPECT_EQ(mic_->devices.size(), std::size(cases));
    for (const auto& call : HudCalls()) EXPECT_NE(call.state, "recording");
    EXPECT_TRUE(Cues().empty());
    EXPECT_TRUE(engine_->calls.empty());
}

// The hold delay's start waits for the press's capture while the sound server is slow,
// and keeps it once it is open.
TEST_F(SessionTest, TheRecordingWaitsForThePressCaptureToOpen) {
    Build();
    mic_->holdStarts = true;
    TriggerDown();  // returns while the stream is still opening: the trigger's thread never waits for it
    ASSERT_TRUE(mic_->WaitForHeldStart());
    std::thread holder([&] { Advance(150ms); });
    ASSERT_TRUE(WaitDictState("recording"));
    mic_->ReleaseStart();
    holder.join();
    EXPECT_TRUE(mic_->IsActive());
    EXPECT_EQ(mic_->devices.size(), 1u);
    EXPECT_THAT(Cues(), ElementsAre("start"));
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
}

TEST_F(SessionTest, HudCancelWhileIdleStillHidesTheHud) {
    Build();
    platform_.Events().RaiseHudCancelClick();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    EXPECT_EQ(HudCalls().back().state, "hidden");
    EXPECT_EQ(mic_->Stops(), 1);
}

TEST_F(SessionTest, ForceCancelReachesARecordingTheMachineDoesNotKnow) {
    Build();
    app_->OnStartRecording(false);
    ASSERT_EQ(DictState(), "recording");
    app_->ForceCancelRecording("wake");
    EXPECT_EQ(DictState(), "idle");
    EXPECT_FALSE(mic_->IsActive());
}

TEST_F(SessionTest, MaximumDurationEndsARecording) {
    settings_.MaxRecordSeconds = 30;
    Build();
    // Unknown to the machine: the fallback cancels it.
    app_->OnStartRecording(false);
    ASSERT_TRUE(AdvanceUntil([&] { return !mic_->IsActive(); }, 1s));
    EXPECT_GE(clock_->Elapsed(), 30s);
    ASSERT_TRUE(WaitHud("hidden", ""));
    EXPECT_EQ(DictState(), "idle");
    EXPECT_TRUE(engine_->calls.empty());

    // Hands-free: the recording is stopped and transcribed, once.
    TriggerDown();
    TriggerUp();
    TriggerDown();
    TriggerUp();
    ASSERT_EQ(DictState(), "locked_recording");
    ASSERT_TRUE(AdvanceUntil([&] { return !platform_.Calls("InjectText").empty(); }, 1s));
    EXPECT_THAT(Cues(), ElementsAre("start", "start", "stop"));
}

// The fallback leaves a recording to the machine only while the machine's own stop
// can still be on its way: one the machine never knew is cancelled even when a press
// too short to record moved the machine on in the meantime.
TEST_F(SessionTest, MaximumDurationEndsAnUnknownRecordingAfterAShortPress) {
    settings_.MaxRecordSeconds = 30;
    Build();
    app_->OnStartRecording(false);
    TriggerDown();
    TriggerUp();
    ASSERT_TRUE(AdvanceUntil([&] { return !mic_->IsActive() && DictState() == "idle"; }, 1s));
    EXPECT_GE(clock_->Elapsed(), 31s);  // the maximum, then the moment left for the machine's stop
    EXPECT_TRUE(engine_->calls.empty());
}

// The address space is capped at what is in use plus half a thread stack, so that the system
// refuses every new thread while the small allocations of the test still succeed.
void refuseNewThreads() {
    pthread_attr_t attr;
    size_t stack = 0;
    if (::pthread_getattr_default_np(&attr) != 0 || ::pthread_attr_getstacksize(&attr, &stack) != 0) std::_Exit(2);
    ::pthread_attr_destroy(&attr);
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + stack / 2;
    const rlimit cap{limit, limit};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
}

TEST_F(SessionTest, MaximumDurationFallbackWorksWhenNoThreadCanBeMade) {
#if defined(ORVANE_TEST_ASAN) || defined(ORVANE_TEST_TSAN)
    GTEST_SKIP() << "the sanitizers map address space of their own as they go";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings_.MaxRecordSeconds = 30;
    EXPECT_EXIT(
        {
            Build();
            app_->OnStartRecording(false);  // unknown to the machine: the fallback cancels it
            refuseNewThreads();
            // The recorder stops before the state turns idle: the end is both.
            std::_Exit(AdvanceUntil([&] { return !mic_->IsActive() && DictState() == "idle"; }, 1s) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionTest, CancelDuringTranscriptionDropsTheResult) {
    Build();
    engine_->holdTranscribe = true;
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(engine_->WaitForHeldTranscribe());
    platform_.Events().RaiseHudCancelClick();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    EXPECT_EQ(DictState(), "idle");
    engine_->ReleaseTranscribe();
    app_.reset();  // joins the job
    EXPECT_TRUE(Injected().empty());
    EXPECT_EQ(HudCalls().back().state, "hidden");
    auto history = history::NewStore((tmp_ / "history.json").string());
    ASSERT_TRUE(history);
    EXPECT_FALSE((*history)->Latest());
}

TEST_F(SessionTest, ANewRecordingDropsTheRunningJobsText) {
    Build();
    engine_->holdTranscribe = true;
    engine_->results.push_back(MakeResult("first", 7));
    engine_->results.push_back(MakeResult("second", 9));
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(engine_->WaitForHeldTranscribe());
    PressAndHold();  // the second dictation begins while the first transcribes
    EXPECT_EQ(DictState(), "recording");
    engine_->ReleaseTranscribe();
    HoldAndRelease();
    ASSERT_TRUE(engine_->WaitForHeldTranscribe());
    engine_->ReleaseTranscribe();
    ASSERT_TRUE(WaitHud("success", "Inserted · 9 ms"));
    app_.reset();
    EXPECT_THAT(Injected(), ElementsAre("second"));
    for (const auto& call : HudCalls()) EXPECT_NE(call.title, "Inserted · 7 ms");
    auto history = history::NewStore((tmp_ / "history.json").string());
    ASSERT_TRUE(history);
    EXPECT_EQ((*history)->List("").size(), 1u);
}

TEST_F(SessionTest, ARunningRecognitionNeverHoldsUpTheTrigger) {
    // The real local engine, its recognition waiting inside the engine's lock until let go.
    orvane::testing::WhisperScript script;
    script.segments = {"first words"};
    std::promise<void> entered;
    std::promise<void> release;
    std::future<void> pressed;
    std::future<bool> escaped;
    script.during_full = [&entered, released = release.get_future().share()] {
        entered.set_value();
        released.wait();
    };
    // However the test ends: let go, wait for the test's own calls, and end the App,
    // whose worker still runs the script, before the script and the promises go.
    struct ReleaseOnExit {
        std::promise<void>& release;
        std::future<void>& pressed;
        std::future<bool>& escaped;
        std::unique_ptr<App>& app;
        ~ReleaseOnExit() {
            release.set_value();
            if (pressed.valid()) pressed.wait();
            if (escaped.valid()) escaped.wait();
            app.reset();
        }
    } releaseOnExit{release, pressed, escaped, app_};
    options_.LocalEngine = std::make_unique<transcribe::LocalWhisperEngine>(
        std::make_unique<orvane::testing::ScriptedWhisperLibrary>(script));
    Build();
    PressAndHold();
    HoldAndRelease();
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    EventLog events(app_->Subscribe());  // the dashboard is open

    // The next dictation starts, and Escape cancels it, while the first is still recognised.
    pressed = std::async(std::launch::async, [&] { PressAndHold(); });
    ASSERT_EQ(pressed.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(mic_->IsActive());
    EXPECT_TRUE(events.Next("state", [](const nlohmann::json& s) { return s["dictation_state"] == "recording"; }));
    escaped = std::async(std::launch::async, [&] { return platform_.Events().RaiseOtherKeyDown(true); });
    ASSERT_EQ(escaped.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(escaped.get());
    EXPECT_TRUE(events.Next("state", [](const nlohmann::json& s) { return s["dictation_state"] == "idle"; }));
    EXPECT_FALSE(mic_->IsActive());
}

TEST_F(SessionTest, QuitDuringRecognitionInsertsNothingAndLeavesNoWorkBehind) {
    Build();
    engine_->holdTranscribe = true;
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(engine_->WaitForHeldTranscribe());
    auto quit = std::async(std::launch::async, [&] { app_->Shutdown(); });
    ASSERT_TRUE(engine_->WaitForCloses(1));  // quitting has reached the engine
    engine_->ReleaseTranscribe();
    ASSERT_EQ(quit.wait_for(kWait), std::future_status::ready);

    // What the App has done when Shutdown returns is all it ever does: the program
    // releases the instance lock next.
    const auto historyAtQuit = orvane::testing::ReadFile(tmp_ / "history.json");
    const size_t hudAtQuit = HudCount();
    app_.reset();
    EXPECT_TRUE(Injected().empty());
    EXPECT_EQ(platform_.Calls("Quit").size(), 1u);
    EXPECT_EQ(HudCount(), hudAtQuit);
    EXPECT_EQ(orvane::testing::ReadFile(tmp_ / "history.json"), historyAtQuit);
    auto history = history::NewStore((tmp_ / "history.json").string());
    ASSERT_TRUE(history);
    EXPECT_FALSE((*history)->Latest());
}

struct OutcomeCase {
    const char* name;
    std::function<void(config::Config&, FakeEngine::Control&, FakeMicrophone::Control&)> setup;
    platform::InjectResult inject;
    Hud hud;                         // the job's last HUD call
    std::chrono::milliseconds time;  // how long it stays; 0 for hidden
    const char* lastError;
    std::vector<std::string> cues;
    size_t inserted;
    size_t history;
};

class OutcomeTest : public AppFixture, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, JobEndsWithItsOutcome) {
    const OutcomeCase& c = GetParam();
    c.setup(settings_, *engine_, *mic_);
    auto answers = platform::HeadlessAnswers{};
    answers.permissions = {.MicrophoneGranted = true, .MicrophoneStatus = "authorized", .AccessibilityGranted = true};
    answers.injectResult = c.inject;
    platform_.SetAnswers(answers);
    Build();
    PressAndHold();
    const size_t before = HudCount();
    HoldAndRelease();
    ASSERT_TRUE(WaitHud(c.hud.state, c.hud.title, before));
    EXPECT_EQ(DictState(), "idle");
    EXPECT_EQ(LastError(), c.lastError);
    EXPECT_EQ(Cues(), c.cues);
    EXPECT_EQ(Injected().size(), c.inserted);
    EXPECT_EQ(app_->HistoryStore().List("").size(), c.history);
    if (c.history > 0) {
        EXPECT_EQ(app_->HistoryStore().Latest()->Injected, platform::IsInserted(c.inject));
    }
    if (c.time > 0ms) {
        const size_t shown = HudCount();
        ASSERT_TRUE(WaitArmed(c.time));
        Advance(c.time - 1ms);
        EXPECT_EQ(HudCount(), shown);
        Advance(1ms);
        ASSERT_TRUE(WaitHud("hidden", "", shown));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"silence_trimmed",
                    [](config::Config& cfg, FakeEngine::Control&, FakeMicrophone::Control& mic) {
                        cfg.TrimSilence = true;
                        mic.samples.assign(16'000, 0.0f);
                    },
                    platform::InjectPasted,
                    Hud{"hidden", ""},
                    0ms,
                    "",
                    {"start", "stop"},
                    0,
                    0},
        OutcomeCase{"transcription_error",
                    [](config::Config&, FakeEngine::Control& engine, FakeMicrophone::Control&) {
                        engine.results.push_back(base::Fail("whisper_full failed (code=3)"));
                    },
                    platform::InjectPasted,
                    Hud{"error", "Transcription failed"},
                    2200ms,
                    "whisper_full failed (code=3)",
                    {"start", "stop", "error"},
                    0,
                    0},
        OutcomeCase{"blank_after_cleanup",
                    [](config::Config&, FakeEngine::Control& engine, FakeMicrophone::Control&) {
                        engine.results.push_back(MakeResult("[BLANK_AUDIO]", 5));
                    },
                    platform::InjectPasted,
                    Hud{"hidden", ""},
                    0ms,
                    "",
                    {"start", "stop"},
                    0,
                    0},
        OutcomeCase{"copied_only",
                    [](config::Config& cfg, FakeEngine::Control&, FakeMicrophone::Control&) { cfg.AutoPaste = false; },
                    platform::InjectCopiedOnly,
                    Hud{"success", "Copied · 42 ms"},
                    1100ms,
                    "",
                    {"start", "stop"},
                    1,
                    1},
        OutcomeCase{"paste_failed",
                    [](config::Config&, FakeEngine::Control&, FakeMicrophone::Control&) {},
                    platform::InjectFailed,
                    Hud{"success", "Paste failed"},
                    1100ms,
                    "",
                    {"start", "stop"},
                    1,
                    1},
        OutcomeCase{"english_only_warning",
                    [](config::Config& cfg, FakeEngine::Control&, FakeMicrophone::Control&) { cfg.Language = "de"; },
                    platform::InjectPasted,
                    Hud{"success", "English-only model active (need Multilingual for DE)"},
                    2400ms,
                    "",
                    {"start", "stop"},
                    1,
                    1},
        OutcomeCase{
            "history_off",
            [](config::Config& cfg, FakeEngine::Control&, FakeMicrophone::Control&) { cfg.HistoryEnabled = false; },
            platform::InjectPasted,
            Hud{"success", "Inserted · 42 ms"},
            1100ms,
            "",
            {"start", "stop"},
            1,
            0},
        OutcomeCase{"groq_without_key",
                    [](config::Config& cfg, FakeEngine::Control&, FakeMicrophone::Control&) { cfg.Engine = "groq"; },
                    platform::InjectPasted,
                    Hud{"error", "Engine error"},
                    2200ms,
                    "Groq API key not configured",
                    {"start", "stop", "error"},
                    0,
                    0},
        OutcomeCase{"openai_without_key",
                    [](config::Config& cfg, FakeEngine::Control&, FakeMicrophone::Control&) {
                        cfg.Engine = "openai";
                        cfg.SoundEffects = false;
                    },
                    platform::InjectPasted,
                    Hud{"error", "Engine error"},
                    2200ms,
                    "OpenAI API key not configured",
                    {"start", "stop", "error"},
                    0,
                    0}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST_F(SessionTest, HistoryEventFollowsEachStoredDictationOnly) {
    settings_.HistoryEnabled = false;
    Build();
    EventLog events(app_->Subscribe());
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(WaitHud("success", "Inserted · 42 ms"));
    ASSERT_TRUE(events.Next("state", [](const auto& s) { return s["dictation_state"] == "idle"; }));
    for (const auto& event : events.Drain()) EXPECT_NE(event.Type, "history_added");
}

TEST_F(SessionTest, CloudEnginesAreResolvedPerDictation) {
    struct Case {
        const char* engine;
        const char* endpoint;
        const char* model;
        const char* key;
        transcribe::CloudConfig want;
        const char* historyModel;
    };
    const Case cases[] = {
        {"openai",
         "http://127.0.0.1:9/ignored",
         "  ",
         "sk-1",
         {"openai", kOpenAITranscriptionEndpoint, "whisper-1", "sk-1"},
         "whisper-1"},
        {"openai",
         "",
         " gpt-4o-transcribe ",
         "sk-1",
         {"openai", kOpenAITranscriptionEndpoint, " gpt-4o-transcribe ", "sk-1"},
         " gpt-4o-transcribe "},
        {"groq",
         "",
         "",
         "gsk",
         {"groq", kGroqTranscriptionEndpoint, "whisper-large-v3-turbo", "gsk"},
         "whisper-large-v3-turbo"},
        {"groq",
         "https://API.openai.com/v1/audio/transcriptions",
         "distil",
         "gsk",
         {"groq", kGroqTranscriptionEndpoint, "distil", "gsk"},
         "distil"},
        {"groq",
         "http://127.0.0.1:9/v1/audio/transcriptions",
         "m",
         "gsk",
         {"groq", "http://127.0.0.1:9/v1/audio/transcriptions", "m", "gsk"},
         "m"},
        {"custom", " http://127.0.0.1:9/stt ", " m ", "", {"custom", " http://127.0.0.1:9/stt ", " m ", ""}, " m "},
    };
    Build();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + c.endpoint);
        ASSERT_TRUE(secrets::Set(secrets::kCloudAPIKey, c.key));
        ASSERT_FALSE(app_->UpdateConfig([&](config::Config& cfg) {
                             cfg.Engine = c.engine;
                             cfg.CloudEndpoint = c.endpoint;
                             cfg.CloudModel = c.model;
                         })
                         .error);
        const size_t before = cloudConfigs_.size();
        PressAndHold();
        HoldAndRelease();
        ASSERT_TRUE(platform_.WaitFor(
            [&](const platform::HeadlessRecord&) { return app_->HistoryStore().List("").size() > before; }, kWait));
        ASSERT_EQ(cloudConfigs_.size(), before + 1);
        const auto& got = cloudConfigs_.back();
        EXPECT_EQ(got.Name, c.want.Name);
        EXPECT_EQ(got.Endpoint, c.want.Endpoint);
        EXPECT_EQ(got.Model, c.want.Model);
        EXPECT_EQ(got.APIKey, c.want.APIKey);
        EXPECT_EQ(app_->HistoryStore().Latest()->Model, c.historyModel);
        Advance(2s);
    }
    // The engine's own model name wins over the chosen one.
    cloud_->defaultResult = MakeResult("hi", 3, "custom", "served-model");
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(platform_.WaitFor(
        [&](const platform::HeadlessRecord&) { return app_->HistoryStore().Latest()->Model == "served-model"; },
        kWait));
}

TEST_F(SessionTest, FocusedFieldContextShapesTheDictation) {
    settings_.SmartMidSentenceCasing = true;
    settings_.CleanupMode = "clean";
    settings_.Dictionary = {{.ID = "1", .Spoken = "orvane", .Written = "Orvane"}};
    auto answers = platform::HeadlessAnswers{};
    answers.permissions = {.MicrophoneGranted = true, .MicrophoneStatus = "authorized", .AccessibilityGranted = true};
    answers.injectResult = platform::InjectPasted;
    answers.cursorContext = {.Available = true, .AppName = "Editor", .BeforeCursor = "We shipped it and"};
    platform_.SetAnswers(answers);
    engine_->defaultResult = MakeResult("Then we celebrated");
    Build();
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
    EXPECT_EQ(platform_.Calls("CursorContext").size(), 1u);
    EXPECT_EQ(engine_->calls.at(0).Prompt,
              postprocess::BuildWhisperPromptWithContext(settings_.Dictionary, "We shipped it and"));
    EXPECT_EQ(Injected().at(0), " then we celebrated");
}

TEST_F(SessionTest, WithoutSmartCasingNoContextIsCaptured) {
    settings_.Dictionary = {{.ID = "1", .Spoken = "orvane", .Written = "Orvane"}};
    Build();
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
    EXPECT_TRUE(platform_.Calls("CursorContext").empty());
    EXPECT_EQ(engine_->calls.at(0).Prompt, postprocess::BuildWhisperPrompt(settings_.Dictionary));
}

TEST_F(SessionTest, ADictationSoonAfterOneEndingMidSentenceContinuesIt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;
        const char* secondApp;
        const char* inserted;
    };
    const Case cases[] = {
        {"within_window", 15000ms, "Editor", " next part"},
        {"after_window", 15001ms, "Editor", "Next part"},
        {"other_app", 1000ms, "Mail", "Next part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        TempDir dir;
        ScopedEnv data("ORVANE_DATA_DIR", dir.path().string());
        writeModelFile(dir / "models" / "ggml-base.en.bin");
        platform::HeadlessPlatform platform({.executable = "", .recordCalls = true});
        platform::HeadlessAnswers answers;
        answers.permissions = {.MicrophoneGranted = true, .MicrophoneStatus = "authorized"};
        answers.injectResult = platform::InjectPasted;
        answers.cursorContext = {.Available = false};
        answers.activeAppName = " Editor ";
        platform.SetAnswers(answers);
        config::Config cfg = TestSettings();
        cfg.SmartMidSentenceCasing = true;
        ASSERT_TRUE(base::writeJSONAtomic((dir / "settings.json").string(), config::EncodeJSON(cfg)));
        auto engine = std::make_shared<FakeEngine::Control>();
        engine->results.push_back(MakeResult("so we agreed"));
        engine->defaultResult = MakeResult("next part");
        auto clock = std::make_shared<FakeClock>();
        Options options;
        options.Clock = clock;
        options.Models.Catalogue = smallCatalogue();
        options.LocalEngine = std::make_unique<FakeEngine>(engine);
        options.Recorder = std::make_unique<FakeMicrophone>(std::make_shared<FakeMicrophone::Control>());
        auto made = New("1.2.2", platform, std::move(options));
        ASSERT_TRUE(made);
        App& app = **made;

        // Returns once the job has shown its outcome, so it has noted the dictation.
        auto dictate = [&](size_t count) {
            app.OnStartRecording(false);
            app.OnStopAndTranscribe();
            ASSERT_TRUE(platform.WaitFor(
                [&](const platform::HeadlessRecord& r) {
                    return std::count_if(r.calls.begin(), r.calls.end(), [](const platform::RecordedCall& c) {
                               return c.name == "UpdateHud" && c.args[0] == "success";
                           }) >= static_cast<std::ptrdiff_t>(count);
                },
                kWait));
        };
        dictate(1);  // raw: inserted as "so we agreed", without closing punctuation
        ASSERT_FALSE(app.UpdateConfig([](config::Config& c) { c.CleanupMode = "clean"; }).error);
        clock->Advance(c.gap);
        answers.activeAppName = c.secondApp;
        platform.SetAnswers(answers);
        dictate(2);
        EXPECT_EQ(platform.Calls("InjectText").at(1).args[0].get<std::string>(), c.inserted);
    }
}

}  // namespace
}  // namespace orvane::app::testing
