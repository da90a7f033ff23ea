// The words recognised while the user speaks, on the HUD: each phrase the local
// engine recognises during the recording reaches the HUD's subtitle with its next
// refresh, in order; the recording's end and a cancel take them away, a phrase
// recognised after a cancel never shows, and with the setting off none show.
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"

namespace orvane::app::testing {
namespace {

// Seconds of loud sound followed by seconds of silence: a phrase and its pause.
std::vector<float> sound(double loud, double quiet) {
    std::vector<float> samples(static_cast<size_t>((loud + quiet) * 16'000), 0.0f);
    for (size_t i = 0; i < static_cast<size_t>(loud * 16'000); ++i) samples[i] = i % 2 == 0 ? 0.3f : -0.3f;
    return samples;
}

const audio::Levels kLevels{.Bands = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, .RMS = 0.1f};
constexpr auto kPoll = 200ms;
// Longer than the recordings here: the ticker arms no timer while a test waits for
// the phrases' worker to arm its next look.
constexpr auto kTick = 30s;

class WordsWhileSpeakingTest : public AppFixture {
protected:
    WordsWhileSpeakingTest() {
        options_.PhrasePoll = kPoll;
        options_.HudTick = kTick;
        std::lock_guard lock(engine_->mu);
        engine_->holdTranscribe = true;
    }

    // Waits until a timer is armed beyond the first `after`: with the ticker quiet and
    // no trigger events, the phrases' worker arming its next look, which it does
    // once it has dealt with a recognised phrase.
    bool WaitNextLook(size_t after) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (clock_->Armed().size() <= after) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Says one phrase with its pause and lets the engine recognise it: the clock moves
    // on until the phrase's recognition is under way, which is then let go. Returns
    // once the recognition's result has been taken (its worker looks at the recording
    // again) and one level report has followed it.
    void Say(int phrase) {
        mic_->Hear(sound(3, 0.5));
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                std::lock_guard lock(engine_->mu);
                return engine_->waiting >= phrase;
            },
            kPoll));
        const size_t armed = clock_->Armed().size();
        engine_->ReleaseTranscribe();
        ASSERT_TRUE(WaitNextLook(armed));
        ASSERT_TRUE(mic_->Emit(kLevels));
    }

    // The words as the HUD was sent them, a change at a time, with the state they came with.
    std::vector<std::pair<std::string, std::string>> shownWords(size_t from = 0) const {
        std::vector<std::pair<std::string, std::string>> out;
        const std::vector<Hud> calls = HudCalls();
        for (size_t i = from; i < calls.size(); ++i) {
            if (!out.empty() && out.back().second == calls[i].subtitle) continue;
            out.emplace_back(calls[i].state, calls[i].subtitle);
        }
        return out;
    }

    void LetTranscriptionsGo() {
        {
            std::lock_guard lock(engine_->mu);
            engine_->holdTranscribe = false;
        }
        engine_->ReleaseTranscribe();
    }
};

TEST_F(WordsWhileSpeakingTest, PhrasesRecognisedWhileRecordingReachTheHudInOrder) {
    engine_->results = {MakeResult("Hello there."), MakeResult("General Kenobi.")};
    Build();
    PressAndHold();
    ASSERT_EQ(DictState(), "recording");
    ASSERT_NO_FATAL_FAILURE(Say(1));
    EXPECT_EQ(HudCalls().back().subtitle, "Hello there.");
    ASSERT_NO_FATAL_FAILURE(Say(2));
    EXPECT_EQ(HudCalls().back().subtitle, "Hello there. General Kenobi.");
    // The HUD ticker carries them too.
    const size_t before = HudCount();
    ASSERT_TRUE(AdvanceUntil([&] { return HudCount() > before; }, 1s));
    EXPECT_EQ(HudCalls().back().subtitle, "Hello there. General Kenobi.");

    LetTranscriptionsGo();
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
    using Shown = std::vector<std::pair<std::string, std::string>>;
    const Shown shown = shownWords();
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(Shown(shown.begin(), shown.begin() + 4), (Shown{{"recording", ""},
                                                              {"recording", "Hello there."},
                                                              {"recording", "Hello there. General Kenobi."},
                                                              {"transcribing", ""}}));
    // Nothing after the recording shows words.
    for (const Hud& hud : HudCalls()) {
        if (hud.state != "recording") {
            EXPECT_EQ(hud.subtitle, "") << hud.state;
        }
    }
}

TEST_F(WordsWhileSpeakingTest, ACancelledDictationShowsNothingMore) {
    engine_->results = {MakeResult("Hello there."), MakeResult("General Kenobi.")};
    Build();
    PressAndHold();
    ASSERT_NO_FATAL_FAILURE(Say(1));
    EXPECT_EQ(HudCalls().back().subtitle, "Hello there.");

    // The second phrase is being recognised when the HUD's cancel button is pressed.
    mic_->Hear(sound(3, 0.5));
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            std::lock_guard lock(engine_->mu);
            return engine_->waiting >= 2;
        },
        kPoll));
    platform_.Events().RaiseHudCancelClick();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    ASSERT_TRUE(WaitDictState("idle"));
    const size_t cancelled = HudCount();
    EXPECT_EQ(HudCalls().back(), (Hud{"hidden", ""}));
    // The next recording begins, and only then does the cancelled one's recognition end.
    const size_t before = clock_->Armed().size();
    PressAndHold();
    ASSERT_EQ(DictState(), "recording");
    // The new recording's ticker and phrases have armed their first timers.
    ASSERT_TRUE(WaitArmed(kTick, before));
    ASSERT_TRUE(WaitArmed(kPoll, before));
    const size_t armed = clock_->Armed().size();
    LetTranscriptionsGo();
    ASSERT_TRUE(WaitNextLook(armed));
    ASSERT_TRUE(mic_->Emit(kLevels));
    app_.reset();  // every worker has ended

    const std::vector<Hud> calls = HudCalls();
    ASSERT_GT(calls.size(), cancelled);
    for (size_t i = cancelled; i < calls.size(); ++i) EXPECT_EQ(calls[i].subtitle, "") << i << " " << calls[i].state;
    std::lock_guard lock(engine_->mu);
    EXPECT_GE(engine_->calls.size(), 2u) << "the second phrase was recognised";
}

TEST_F(WordsWhileSpeakingTest, WithTheSettingOffNoWordsShow) {
    settings_.HudLiveWords = false;
    engine_->results = {MakeResult("Hello there."), MakeResult("General Kenobi.")};
    Build();
    PressAndHold();
    ASSERT_NO_FATAL_FAILURE(Say(1));
    ASSERT_NO_FATAL_FAILURE(Say(2));
    LetTranscriptionsGo();
    HoldAndRelease();
    ASSERT_TRUE(WaitInjected(1));
    // The phrases were heard: the text of the dictation begins with them.
    EXPECT_EQ(Injected().at(0).rfind("Hello there. General Kenobi.", 0), 0u) << Injected().at(0);
    for (const Hud& hud : HudCalls()) EXPECT_EQ(hud.subtitle, "") << hud.state;
}

}  // namespace
}  // namespace orvane::app::testing
