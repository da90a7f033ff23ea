// Recognition of real speech: everyday sentences spoken by espeak-ng, recognised
// by the local engine on the real Whisper tiny.en model that the test command
// provides (ORVANE_TEST_WHISPER_MODEL). The synthetic voice costs the model some
// words; the bounds below are set from what it measurably gets right.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "support/spoken.h"
#include "transcribe/local_whisper.h"
#include "transcribe/recognition_tuning.h"

namespace orvane::transcribe {
namespace {

using orvane::testing::ComparableWords;
using orvane::testing::CountWordErrors;
using orvane::testing::RealWhisperModel;
using orvane::testing::SpokenSentences;
using orvane::testing::WordErrors;

// Measured: 19 word errors in 206 words (9.2 %) with the fitted window, 24 (11.7 %)
// with the full one. The bound leaves room for a sentence or two going differently
// on another CPU's arithmetic, not for a model or a window that hears worse.
constexpr double kWordErrorRateBound = 0.13;

class SpeechRecognitionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!RealWhisperModel()) return;
        SilenceWhisperLogs();
        speech_ = new std::vector<std::vector<float>>();
        for (const auto& sentence : SpokenSentences()) {
            auto samples = orvane::testing::SpeakSamples(sentence);
            ASSERT_TRUE(samples) << samples.error().Message();
            speech_->push_back(std::move(*samples));
        }
    }
    static void TearDownTestSuite() {
        delete speech_;
        speech_ = nullptr;
    }

    void SetUp() override {
        ORVANE_REQUIRE_REAL_WHISPER_MODEL();
        ASSERT_TRUE(std::filesystem::is_regular_file(*RealWhisperModel()))
            << "ORVANE_TEST_WHISPER_MODEL names no model file: " << *RealWhisperModel();
        ASSERT_NE(speech_, nullptr);
    }

    static std::vector<std::vector<float>>* speech_;
};

std::vector<std::vector<float>>* SpeechRecognitionTest::speech_ = nullptr;

TEST_F(SpeechRecognitionTest, SpokenSentencesBecomeTheirWords) {
    auto engine = NewLocalWhisperEngine();
    const Options options{.ModelPath = RealWhisperModel()->string(), .Language = "en", .Prompt = "", .UseGPU = false};
    WordErrors total;
    for (size_t i = 0; i < speech_->size(); ++i) {
        const auto& sentence = SpokenSentences()[i];
        const auto result = engine->Transcribe(base::Context::Background(), (*speech_)[i], options);
        ASSERT_TRUE(result) << result.error().Message();
        const WordErrors errors = CountWordErrors(sentence.text, result->Text);
        total += errors;
        std::printf("%2d/%-2d %-11s %s\n      heard: %s\n", errors.errors, errors.words, sentence.voice, sentence.text,
                    result->Text.c_str());
        if (sentence.recognisedExactly) {
            EXPECT_EQ(ComparableWords(result->Text), ComparableWords(sentence.text))
                << sentence.text << " (" << sentence.voice << ", " << sentence.wordsPerMinute << " wpm)";
        }
    }
    std::printf("word error rate over %zu sentences: %.1f %% (%d of %d words)\n", speech_->size(), 100.0 * total.Rate(),
                total.errors, total.words);
    RecordProperty("word_error_rate_percent", std::to_string(100.0 * total.Rate()));
    EXPECT_LE(total.Rate(), kWordErrorRateBound);
}

// The window fitted to each recording loses nothing against whisper.cpp's full
// window over the whole set (it is several times faster on these recordings).
TEST_F(SpeechRecognitionTest, FittedWindowMakesNoMoreWordErrorsThanTheFullWindow) {
    auto model = BridgeWhisper()->Load(RealWhisperModel()->string());
    ASSERT_NE(model, nullptr);
    WordErrors fitted, full;
    std::chrono::duration<double> fittedTime{0}, fullTime{0};
    for (size_t i = 0; i < speech_->size(); ++i) {
        const auto& samples = (*speech_)[i];
        const char* reference = SpokenSentences()[i].text;
        for (const int window : {EncoderWindow(samples.size()), 0}) {
            const WhisperParams params{
                .Threads = RecognitionThreads(), .Language = "en", .Prompt = std::nullopt, .AudioCtx = window};
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(model->Full(samples, params), 0);
            (window == 0 ? fullTime : fittedTime) += std::chrono::steady_clock::now() - start;
            std::string text;
            for (const auto& segment : model->SegmentTexts()) text += segment;
            (window == 0 ? full : fitted) += CountWordErrors(reference, text);
        }
    }
    std::printf("word errors: fitted window %d, full window %d, of %d words (%.1f s against %.1f s)\n", fitted.errors,
                full.errors, full.words, fittedTime.count(), fullTime.count());
    EXPECT_LE(fitted.errors, full.errors);
}

}  // namespace
}  // namespace orvane::transcribe
