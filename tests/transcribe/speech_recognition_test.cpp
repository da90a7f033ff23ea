// Recognition of real speech: everyday sentences spoken by espeak-ng, recognised
// by the local engine on the real Whisper tiny.en model that the test command
// provides (ORVANE_TEST_WHISPER_MODEL). The synthetic voice costs the model some
// words; the bounds below are set from what it measurably gets right.
//
// The sentence set is spoken and recognised once, by one engine, for the whole
// suite (the executable runs as one process); the test cases judge the results.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
using Seconds = std::chrono::duration<double>;

// Measured: 19 word errors in 206 words (9.2 %) with the fitted window and the
// engine's weights (16-bit and 8-bit ones hear the same), 24 (11.7 %) with the full
// window. The bound leaves room for a sentence or two going differently on another
// CPU's arithmetic, not for a model or a window that hears worse.
constexpr double kWordErrorRateBound = 0.13;
// Measured over the joined dictations: 21 word errors in 206 words (10.2 %), with
// the same room.
constexpr double kJoinedWordErrorRateBound = 0.13;

// One recording of the set, spoken and recognised by the engine.
struct Heard {
    std::string reference;
    std::vector<float> samples;
    std::string text;
    WordErrors errors;
    Seconds time{0};
};

// Longer dictations, joined from the spoken sentences with a pause between them:
// their windows are fitted with the margin after the speech, where a single
// sentence gets the smallest window. Each is a run of sentences of the set.
struct Joined {
    size_t first;
    size_t count;
};
constexpr Joined kDictations[] = {{0, 3}, {3, 3}, {6, 3}, {9, 3}, {12, 6}, {18, 6}};
constexpr size_t kPauseSamples = 6'400;  // 0.4 s

class SpeechRecognitionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!RealWhisperModel()) return;
        SilenceWhisperLogs();
        heard_ = new std::vector<Heard>();
        dictations_ = new std::vector<Heard>();
        failure_ = new std::string();
        auto engine = NewLocalWhisperEngine();
        const Options options{
            .ModelPath = RealWhisperModel()->string(), .Language = "en", .Prompt = "", .UseGPU = false};
        // Loaded before the clock runs, so that each time is the recognition's alone.
        if (auto loaded = engine->Warmup(base::Context::Background(), options); !loaded) {
            *failure_ = loaded.error().Message();
            return;
        }
        const auto hear = [&](std::string reference, std::vector<float> samples) -> std::optional<Heard> {
            const auto start = std::chrono::steady_clock::now();
            const auto result = engine->Transcribe(base::Context::Background(), samples, options);
            const Seconds time = std::chrono::steady_clock::now() - start;
            if (!result) {
                *failure_ = reference + ": " + result.error().Message();
                return std::nullopt;
            }
            WordErrors errors = CountWordErrors(reference, result->Text);
            return Heard{.reference = std::move(reference),
                         .samples = std::move(samples),
                         .text = result->Text,
                         .errors = errors,
                         .time = time};
        };
        for (const auto& sentence : SpokenSentences()) {
            auto samples = orvane::testing::SpeakSamples(sentence);
            if (!samples) {
                *failure_ = samples.error().Message();
                return;
            }
            auto heard = hear(sentence.text, std::move(*samples));
            if (!heard) return;
            heard_->push_back(std::move(*heard));
        }
        for (const auto& joined : kDictations) {
            std::string reference;
            std::vector<float> samples;
            for (size_t i = joined.first; i < joined.first + joined.count; ++i) {
                reference += (reference.empty() ? "" : " ") + (*heard_)[i].reference;
                samples.insert(samples.end(), (*heard_)[i].samples.begin(), (*heard_)[i].samples.end());
                samples.resize(samples.size() + kPauseSamples, 0.0f);
            }
            auto heard = hear(std::move(reference), std::move(samples));
            if (!heard) return;
            dictations_->push_back(std::move(*heard));
        }
    }
    static void TearDownTestSuite() {
        delete heard_;
        heard_ = nullptr;
        delete dictations_;
        dictations_ = nullptr;
        delete failure_;
        failure_ = nullptr;
    }

    void SetUp() override {
        ORVANE_REQUIRE_REAL_WHISPER_MODEL();
        ASSERT_TRUE(std::filesystem::is_regular_file(*RealWhisperModel()))
            << "ORVANE_TEST_WHISPER_MODEL names no model file: " << *RealWhisperModel();
        ASSERT_NE(heard_, nullptr);
        ASSERT_EQ(*failure_, "");
        ASSERT_EQ(heard_->size(), SpokenSentences().size());
        ASSERT_EQ(dictations_->size(), std::size(kDictations));
    }

    static std::vector<Heard>* heard_;       // the sentences, in the order of the set
    static std::vector<Heard>* dictations_;  // the joined dictations, in the order of kDictations
    static std::string* failure_;            // why the set could not be recognised; empty when it was
};

std::vector<Heard>* SpeechRecognitionTest::heard_ = nullptr;
std::vector<Heard>* SpeechRecognitionTest::dictations_ = nullptr;
std::string* SpeechRecognitionTest::failure_ = nullptr;

TEST_F(SpeechRecognitionTest, SpokenSentencesBecomeTheirWords) {
    WordErrors total;
    for (size_t i = 0; i < heard_->size(); ++i) {
        const auto& sentence = SpokenSentences()[i];
        const auto& heard = (*heard_)[i];
        total += heard.errors;
        std::printf("%2d/%-2d %-6s %3d wpm %s\n      heard: %s\n", heard.errors.errors, heard.errors.words,
                    sentence.voice, sentence.wordsPerMinute, sentence.text, heard.text.c_str());
        if (sentence.recognisedExactly) {
            EXPECT_EQ(ComparableWords(heard.text), ComparableWords(sentence.text))
                << sentence.text << " (" << sentence.voice << ", " << sentence.wordsPerMinute << " wpm)";
        }
    }
    std::printf("word error rate over %zu sentences: %.1f %% (%d of %d words)\n", heard_->size(), 100.0 * total.Rate(),
                total.errors, total.words);
    RecordProperty("word_error_rate_percent", std::to_string(100.0 * total.Rate()));
    EXPECT_LE(total.Rate(), kWordErrorRateBound);

    WordErrors joined;
    for (const auto& dictation : *dictations_) {
        joined += dictation.errors;
        std::printf("%2d/%-2d %4.1f s dictation\n      heard: %s\n", dictation.errors.errors, dictation.errors.words,
                    static_cast<double>(dictation.samples.size()) / 16'000, dictation.text.c_str());
    }
    std::printf("word error rate over %zu joined dictations: %.1f %% (%d of %d words)\n", dictations_->size(),
                100.0 * joined.Rate(), joined.errors, joined.words);
    EXPECT_LE(joined.Rate(), kJoinedWordErrorRateBound);
}

// A recording gives the same text however often it is heard and whatever was heard
// before it. When a recording is hard to decode, whisper.cpp decodes it again at
// rising temperatures, sampling with a random generator; a generator carried over
// from earlier recordings made the text depend on them. German speech is such a
// recording for the English model (it falls back to the highest temperature). A
// second engine hears it first, then again after each of the sentences the model
// finds hard and one it hears right, twice over, those in the opposite order to
// the suite's engine.
TEST_F(SpeechRecognitionTest, SameRecordingGivesTheSameTextWhateverCameBefore) {
    const orvane::testing::SpokenSentence german{"Wir treffen uns morgen früh vor dem Bahnhof.", "de", 160, false};
    const auto foreign = orvane::testing::SpeakSamples(german);
    ASSERT_TRUE(foreign) << foreign.error().Message();
    std::vector<size_t> chosen;
    bool oneHeardRight = false;
    for (size_t i = heard_->size(); i-- > 0;) {
        const bool heardRight = SpokenSentences()[i].recognisedExactly;
        if (heardRight && oneHeardRight) continue;
        oneHeardRight = oneHeardRight || heardRight;
        chosen.push_back(i);
    }

    auto engine = NewLocalWhisperEngine();
    const Options options{.ModelPath = RealWhisperModel()->string(), .Language = "en", .Prompt = "", .UseGPU = false};
    const auto hear = [&](std::span<const float> samples) {
        const auto result = engine->Transcribe(base::Context::Background(), samples, options);
        EXPECT_TRUE(result) << result.error().Message();
        return result ? result->Text : std::string();
    };
    const std::string foreignFirst = hear(*foreign);
    for (int round = 1; round <= 2; ++round) {
        for (const size_t i : chosen) {
            EXPECT_EQ(hear((*heard_)[i].samples), (*heard_)[i].text)
                << SpokenSentences()[i].text << ", round " << round;
            EXPECT_EQ(hear(*foreign), foreignFirst)
                << "German speech after " << SpokenSentences()[i].text << ", round " << round;
        }
    }
}

// The engine (a window fitted to each recording, its own weights) makes no more word
// errors over the sentences and the joined dictations than whisper.cpp's full
// window on the file's 16-bit weights (it is several times faster on these
// recordings). The full window cannot beat the fitted one on a recording the fitted
// window heard without error, so it first runs only on the others; the rest are
// needed only when those alone leave the fitted window behind.
TEST_F(SpeechRecognitionTest, FittedWindowMakesNoMoreWordErrorsThanTheFullWindow) {
    auto model = BridgeWhisper()->Load(RealWhisperModel()->string(), WeightFormat::AsStored);
    ASSERT_NE(model, nullptr);
    std::vector<const Heard*> recordings;
    for (const auto& heard : *heard_) recordings.push_back(&heard);
    for (const auto& heard : *dictations_) recordings.push_back(&heard);
    WordErrors fitted, full;
    Seconds fittedTime{0}, fullTime{0};
    size_t compared = 0;
    const auto compare = [&](bool withErrors) {
        for (const Heard* heard : recordings) {
            if ((heard->errors.errors > 0) != withErrors) continue;
            const WhisperParams params{
                .Threads = RecognitionThreads(), .Language = "en", .Prompt = std::nullopt, .AudioCtx = 0};
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(model->Full(heard->samples, params), 0);
            fullTime += std::chrono::steady_clock::now() - start;
            std::string text;
            for (const auto& segment : model->SegmentTexts()) text += segment;
            full += CountWordErrors(heard->reference, text);
            fitted += heard->errors;
            fittedTime += heard->time;
            ++compared;
        }
    };
    ASSERT_NO_FATAL_FAILURE(compare(true));
    if (fitted.errors > full.errors) {
        ASSERT_NO_FATAL_FAILURE(compare(false));
    }
    std::printf(
        "word errors: fitted window %d, full window %d, over the %zu recordings compared (%d words; %.1f s "
        "against %.1f s)\n",
        fitted.errors, full.errors, compared, full.words, fittedTime.count(), fullTime.count());
    EXPECT_LE(fitted.errors, full.errors);
}

// A long dictation: the sentences of the set after one another with a pause between
// them, `across` (one the model hears word for word) spoken with its middle at the
// model's 30 s window, and more of them until the dictation lasts `seconds`.
struct LongDictation {
    std::vector<float> samples;
    std::string reference;
};
LongDictation SpeakLong(const std::vector<Heard>& heard, size_t across, size_t seconds) {
    constexpr size_t kMark = 30 * 16'000;
    LongDictation dictation;
    const auto add = [&](const Heard& sentence) {
        dictation.reference += (dictation.reference.empty() ? "" : " ") + sentence.reference;
        dictation.samples.insert(dictation.samples.end(), sentence.samples.begin(), sentence.samples.end());
        dictation.samples.resize(dictation.samples.size() + kPauseSamples, 0.0f);
    };
    const size_t half = heard[across].samples.size() / 2;
    size_t next = 0;
    for (;; next = (next + 1) % heard.size()) {
        if (next == across) continue;
        if (dictation.samples.size() + heard[next].samples.size() + kPauseSamples + half > kMark) break;
        add(heard[next]);
    }
    // A longer pause brings the sentence's middle to the mark.
    dictation.samples.resize(kMark - half, 0.0f);
    add(heard[across]);
    for (; dictation.samples.size() < seconds * 16'000; next = (next + 1) % heard.size()) {
        if (next != across) add(heard[next]);
    }
    return dictation;
}

// Whether `part`'s words come in `whole`, one after the other.
bool HasWordsInOrder(const std::string& whole, const std::string& part) {
    const auto words = ComparableWords(whole);
    const auto wanted = ComparableWords(part);
    return std::ranges::search(words, wanted).begin() != words.end();
}

// A dictation of 45 s whose sentence crosses 30 s, where whisper.cpp would end one
// window and begin the next, keeps every word of that sentence; five minutes, the
// longest dictation, come back whole.
TEST_F(SpeechRecognitionTest, LongDictationsKeepEveryWordAcrossTheModelsWindow) {
    size_t across = heard_->size();
    for (size_t i = 0; i < heard_->size() && across == heard_->size(); ++i) {
        if (SpokenSentences()[i].recognisedExactly && (*heard_)[i].samples.size() >= 32'000) across = i;
    }
    ASSERT_LT(across, heard_->size());

    auto engine = NewLocalWhisperEngine();
    const Options options{.ModelPath = RealWhisperModel()->string(), .Language = "en", .Prompt = "", .UseGPU = false};
    for (const size_t seconds : {45, 300}) {
        const LongDictation dictation = SpeakLong(*heard_, across, seconds);
        const auto start = std::chrono::steady_clock::now();
        const auto result = engine->Transcribe(base::Context::Background(), dictation.samples, options);
        const Seconds time = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(result) << result.error().Message();
        const WordErrors errors = CountWordErrors(dictation.reference, result->Text);
        std::printf("%2d/%-3d %5.1f s dictation in %.2f s\n      heard: %s\n", errors.errors, errors.words,
                    static_cast<double>(dictation.samples.size()) / 16'000, time.count(), result->Text.c_str());
        EXPECT_TRUE(HasWordsInOrder(result->Text, (*heard_)[across].reference))
            << seconds << " s: " << (*heard_)[across].reference << "\nheard: " << result->Text;
        EXPECT_LE(errors.Rate(), kJoinedWordErrorRateBound) << seconds << " s";
    }
}

}  // namespace
}  // namespace orvane::transcribe
