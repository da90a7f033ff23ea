// Phrases of real speech on the real Whisper tiny.en model that the test command
// provides (ORVANE_TEST_WHISPER_MODEL): the sentences of the speech set spoken one
// after another, each followed by a pause, in a recording that grows by a look's worth
// of audio before each look of the phrase work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/fakes.h"
#include "app/phrases.h"
#include "audio/speech.h"
#include "support/fake_clock.h"
#include "support/spoken.h"
#include "transcribe/local_whisper.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 200ms;
constexpr size_t kPollSamples = 3'200;   // the audio of one look, 0.2 s
constexpr size_t kPauseSamples = 6'400;  // 0.4 s after each sentence
constexpr int kSampleRate = 16'000;

// Waits until the phrase work has finished its look and waits for the next one.
bool waitForLook(const orvane::testing::FakeClock& clock) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (clock.Pending() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Every sentence is heard once: the phrases, each primed with the text of the ones
// before it, make no more word errors than the sentences heard one by one without
// it. In the smallest window the primed phrases made the model repeat them: "The
// children played in the park until dark." came back three times, "The coffee
// machine on the top floor is broken." twice (35 word errors against 19). The whole
// recording heard at once is printed beside them: it knows what follows each
// sentence too, which no phrase can.
TEST(PhrasesSpeechTest, EverySentenceIsHeardOnceAndNoWorseThanAlone) {
    ORVANE_REQUIRE_REAL_WHISPER_MODEL();
    transcribe::SilenceWhisperLogs();
    auto engine = transcribe::NewLocalWhisperEngine();
    const transcribe::Options options{
        .ModelPath = orvane::testing::RealWhisperModel()->string(), .Language = "en", .Prompt = "", .UseGPU = false};
    std::vector<float> recording;
    std::string reference;
    orvane::testing::WordErrors alone;
    for (const auto& sentence : orvane::testing::SpokenSentences()) {
        const auto spoken = orvane::testing::SpeakSamples(sentence);
        ASSERT_TRUE(spoken) << spoken.error().Message();
        const auto heard = engine->Transcribe(base::Context::Background(), *spoken, options);
        ASSERT_TRUE(heard) << heard.error().Message();
        alone += orvane::testing::CountWordErrors(sentence.text, heard->Text);
        recording.insert(recording.end(), spoken->begin(), spoken->end());
        recording.resize(recording.size() + kPauseSamples, 0.0f);
        reference += (reference.empty() ? "" : " ") + std::string(sentence.text);
    }

    testing::GrowingMicrophone mic;
    orvane::testing::FakeClock clock;
    auto phrases = std::make_shared<Phrases>(mic, *engine, options, true);
    std::stop_source stop;
    std::jthread worker(phrases->Work(clock, kPoll, base::Context::Background(), stop.get_token(), {}));
    const std::span<const float> all(recording);
    for (size_t at = 0; at < all.size(); at += kPollSamples) {
        ASSERT_TRUE(waitForLook(clock));
        mic.Hear(all.subspan(at, std::min(kPollSamples, all.size() - at)));
        clock.Advance(kPoll);
    }
    ASSERT_TRUE(waitForLook(clock));
    stop.request_stop();
    const Phrases::Heard heard = phrases->Wait();
    std::string text = heard.Text;
    // What no phrase took is heard as the release hears it.
    const auto rest = audio::PrepareSpeech(all.subspan(std::min(heard.End, all.size())), kSampleRate);
    if (rest.SpeechFound && !rest.Samples.empty()) {
        const auto last = engine->Transcribe(base::Context::Background(), rest.Samples, options);
        ASSERT_TRUE(last) << last.error().Message();
        text += " " + last->Text;
    }

    const auto whole =
        engine->Transcribe(base::Context::Background(), audio::PrepareSpeech(recording, kSampleRate).Samples, options);
    ASSERT_TRUE(whole) << whole.error().Message();
    const auto phraseErrors = orvane::testing::CountWordErrors(reference, text);
    std::printf("word errors in %d words: phrase by phrase %d, each sentence alone %d, the whole recording %d\n",
                phraseErrors.words, phraseErrors.errors, alone.errors,
                orvane::testing::CountWordErrors(reference, whole->Text).errors);
    EXPECT_LE(phraseErrors.errors, alone.errors) << "phrase by phrase: " << text;
}

}  // namespace
}  // namespace orvane::app
