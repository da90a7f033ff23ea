#include "audio/speech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::audio {
namespace {

constexpr int kRate = 16'000;
constexpr size_t kWindow = 320;  // 20 ms at 16 kHz

// A recording of `windows` 20 ms windows, silent except for windows first..last
// (inclusive), which hold a square wave of the given amplitude.
std::vector<float> recording(size_t windows, size_t first, size_t last, float amplitude) {
    std::vector<float> samples(windows * kWindow, 0.0f);
    for (size_t w = first; w <= last && w < windows; ++w) {
        for (size_t i = 0; i < kWindow; ++i) samples[w * kWindow + i] = (i % 2 == 0) ? amplitude : -amplitude;
    }
    return samples;
}

TEST(PrepareSpeechTest, DecidesWhetherThereIsSpeech) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        int rate;
        bool want;
    };
    const Case cases[] = {
        {"empty", {}, kRate, false},
        {"rate below 1", recording(50, 10, 30, 0.5f), 0, false},
        {"one second of silence", std::vector<float>(kRate, 0.0f), kRate, false},
        {"140 ms of loud speech", recording(50, 20, 26, 0.5f), kRate, false},
        {"160 ms of loud speech", recording(50, 20, 27, 0.5f), kRate, true},
        {"scattered voiced windows count",
         [] {
             std::vector<float> s(50 * kWindow, 0.0f);
             for (size_t w = 5; w < 45; w += 5) s[w * kWindow] = 0.5f;  // peak rule, 8 windows
             return s;
         }(),
         kRate, true},
        {"quiet but voiced through the RMS rule", std::vector<float>(kRate, 0.005f), kRate, true},
        {"below both thresholds", std::vector<float>(kRate, 0.004f), kRate, false},
        {"160 ms in all: shorter than 180 ms", recording(8, 0, 7, 0.5f), kRate, false},
        {"180 ms in all", recording(9, 0, 8, 0.5f), kRate, true},
    };
    for (const Case& tc : cases) {
        PreparedSpeech got = PrepareSpeech(tc.samples, tc.rate);
        EXPECT_EQ(got.SpeechFound, tc.want) << tc.name;
        if (!tc.want) {
            EXPECT_TRUE(got.Samples.empty()) << tc.name;
        }
    }
}

TEST(PrepareSpeechTest, CutsWithMargins) {
    struct Case {
        const char* name;
        size_t windows, first, last, tail_trim;
        size_t want_start, want_end;
    };
    const Case cases[] = {
        {"margin clamped at the start", 100, 3, 20, 0, 0, 29 * kWindow},
        {"margins on both sides", 100, 30, 50, 0, 22 * kWindow, 59 * kWindow},
        {"speech up to the last window", 100, 80, 99, 0, 72 * kWindow, 100 * kWindow},
        {"short last window", 100, 80, 99, 100, 72 * kWindow, 100 * kWindow - 100},
        {"end margin clipped", 100, 70, 95, 0, 62 * kWindow, 100 * kWindow},
    };
    for (const Case& tc : cases) {
        std::vector<float> samples = recording(tc.windows, tc.first, tc.last, 0.3f);
        samples.resize(samples.size() - tc.tail_trim);
        PreparedSpeech got = PrepareSpeech(samples, kRate);
        ASSERT_TRUE(got.SpeechFound) << tc.name;
        std::vector<float> want(samples.begin() + static_cast<long>(tc.want_start),
                                samples.begin() + static_cast<long>(tc.want_end));
        EXPECT_EQ(got.Samples, want) << tc.name;
    }
}

TEST(PrepareSpeechTest, WindowLengthFollowsTheRate) {
    // 8 kHz: 160-sample windows and a 1,440-sample minimum; a rate below 50 still
    // gets one-sample windows.
    std::vector<float> samples(100 * 160, 0.0f);
    for (size_t i = 40 * 160; i < 50 * 160; ++i) samples[i] = 0.2f;
    PreparedSpeech got = PrepareSpeech(samples, 8'000);
    ASSERT_TRUE(got.SpeechFound);
    EXPECT_EQ(got.Samples.size(), (58 - 32) * 160u);

    std::vector<float> tiny(20, 0.0f);
    for (size_t i = 5; i < 15; ++i) tiny[i] = 0.5f;
    got = PrepareSpeech(tiny, 10);
    ASSERT_TRUE(got.SpeechFound);
    EXPECT_EQ(got.Samples, tiny);  // margins reach both ends; 1 sample minimum (10 * 180 / 1000)
}

TEST(PrepareSpeechTest, LiftsQuietRecordingsOnly) {
    struct Case {
        const char* name;
        float peak;
        float want_gain;  // 0: left as recorded
    };
    const Case cases[] = {
        {"peak 0.05: gain 5 capped at 4", 0.05f, 4.0f},
        {"peak 0.07: gain 0.25 / 0.07", 0.07f, static_cast<float>(0.25 / static_cast<double>(0.07f))},
        {"peak 0.1: unchanged", 0.1f, 0},
        {"peak just above 0.08", 0.0801f, 0},
        {"peak just below 0.012: voiced by RMS only, not lifted", 0.0119f, 0},
    };
    for (const Case& tc : cases) {
        std::vector<float> samples = recording(60, 10, 40, tc.peak);
        // Some variety below the peak.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] *= (i % 7 == 0) ? 0.5f : 1.0f;
        PreparedSpeech got = PrepareSpeech(samples, kRate);
        ASSERT_TRUE(got.SpeechFound) << tc.name;
        ASSERT_EQ(got.Samples.size(), 47 * kWindow) << tc.name;
        for (size_t i = 0; i < got.Samples.size(); ++i) {
            float in = samples[2 * kWindow + i];
            float want = tc.want_gain == 0 ? in : in * tc.want_gain;
            ASSERT_EQ(got.Samples[i], want) << tc.name << " sample " << i;
            ASSERT_LE(std::abs(got.Samples[i]), tc.want_gain == 0 ? 1.0f : 0.98f);
        }
    }
}

// A recording of `windows` loud 20 ms windows with the given runs of windows
// (first, last inclusive) silent.
std::vector<float> speechWithPauses(size_t windows, std::initializer_list<std::pair<size_t, size_t>> pauses) {
    std::vector<float> samples = recording(windows, 0, windows - 1, 0.5f);
    for (const auto& [first, last] : pauses) {
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(first * kWindow),
                  samples.begin() + static_cast<std::ptrdiff_t>((last + 1) * kWindow), 0.0f);
    }
    return samples;
}

// Pieces follow each other from the first sample to the last, none longer than `most`.
void expectWholeInPieces(const std::vector<Piece>& pieces, size_t length, size_t most, const char* name) {
    size_t next = 0;
    for (const Piece& piece : pieces) {
        EXPECT_EQ(piece.Begin, next) << name;
        EXPECT_GT(piece.End, piece.Begin) << name;
        EXPECT_LE(piece.End - piece.Begin, most) << name;
        next = piece.End;
    }
    EXPECT_EQ(next, length) << name;
}

TEST(SplitAtPausesTest, CutsInTheLongestPauseOfTheRange) {
    constexpr size_t w = kWindow;
    struct Case {
        const char* name;
        std::vector<float> samples;
        size_t least;
        size_t most;
        std::vector<Piece> want;
    };
    const Case cases[] = {
        {"nothing", {}, 20 * w, 50 * w, {}},
        {"short enough for one piece", speechWithPauses(50, {}), 20 * w, 50 * w, {{0, 50 * w}}},
        {"one pause", speechWithPauses(80, {{30, 33}}), 20 * w, 50 * w, {{0, 32 * w}, {32 * w, 80 * w}}},
        {"the longer of two pauses",
         speechWithPauses(80, {{25, 26}, {40, 45}}),
         20 * w,
         50 * w,
         {{0, 43 * w}, {43 * w, 80 * w}}},
        {"the later of equal pauses",
         speechWithPauses(80, {{25, 26}, {40, 41}}),
         20 * w,
         50 * w,
         {{0, 41 * w}, {41 * w, 80 * w}}},
        {"a pause before the shortest piece is passed over",
         speechWithPauses(80, {{5, 15}, {35, 36}}),
         20 * w,
         50 * w,
         {{0, 36 * w}, {36 * w, 80 * w}}},
        {"a pause running past the longest piece counts up to it",
         speechWithPauses(80, {{45, 60}}),
         20 * w,
         50 * w,
         {{0, 95 * w / 2}, {95 * w / 2, 80 * w}}},
        {"without a pause, the quietest window",
         [] {
             auto samples = speechWithPauses(80, {});
             for (size_t i = 37 * w; i < 38 * w; ++i) samples[i] *= 0.2f;
             return samples;
         }(),
         20 * w,
         50 * w,
         {{0, 37 * w + w / 2}, {37 * w + w / 2, 80 * w}}},
        {"several pieces",
         speechWithPauses(150, {{30, 31}, {70, 73}, {110, 111}}),
         20 * w,
         50 * w,
         {{0, 31 * w}, {31 * w, 72 * w}, {72 * w, 111 * w}, {111 * w, 150 * w}}},
    };
    for (const Case& tc : cases) {
        const auto got = SplitAtPauses(tc.samples, kRate, tc.least, tc.most);
        EXPECT_EQ(got, tc.want) << tc.name;
        expectWholeInPieces(got, tc.samples.size(), tc.most, tc.name);
    }
}

// Five minutes of speech in 3 s phrases: 30 s pieces at most, each cut in a pause,
// nothing left out. Ranges narrower than a window, or a least above the most, still
// end every piece by the most.
TEST(SplitAtPausesTest, LongRecordingsComeWholeInPiecesCutInPauses) {
    std::vector<float> samples;
    while (samples.size() < 300u * kRate) {
        const auto phrase = recording(150, 0, 149 - 20, 0.3f);  // 2.6 s of speech, 0.4 s of pause
        samples.insert(samples.end(), phrase.begin(), phrase.end());
    }
    const size_t most = 30u * kRate;
    const auto pieces = SplitAtPauses(samples, kRate, 10u * kRate, most);
    expectWholeInPieces(pieces, samples.size(), most, "five minutes");
    EXPECT_GE(pieces.size(), 10u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_EQ(samples[pieces[i].End], 0.0f) << "cut " << i << " at " << pieces[i].End;
        EXPECT_EQ(samples[pieces[i].End - 1], 0.0f) << "cut " << i << " at " << pieces[i].End;
    }

    for (const auto& [narrowLeast, narrowMost] : {std::pair<size_t, size_t>{5, 5}, {kWindow * 3, kWindow}, {0, 1}}) {
        const auto narrow = SplitAtPauses(samples, kRate, narrowLeast, narrowMost);
        expectWholeInPieces(narrow, samples.size(), std::max(narrowMost, kWindow), "narrow");
    }
}

TEST(PhraseEndTest, EndsInTheLastPauseAfterSpeech) {
    constexpr size_t w = kWindow;
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::optional<size_t> want;
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt},
        {"speech without a pause", speechWithPauses(100, {}), std::nullopt},
        {"a pause too short", speechWithPauses(100, {{40, 53}}), std::nullopt},
        {"one pause: half its least length into it", speechWithPauses(100, {{40, 60}}), 40 * w + 15 * w / 2},
        {"the last of two", speechWithPauses(100, {{20, 40}, {70, 85}}), 70 * w + 15 * w / 2},
        {"a pause still going on at the end", speechWithPauses(100, {{80, 99}}), 80 * w + 15 * w / 2},
        {"silence before any speech is no phrase's end", speechWithPauses(100, {{0, 30}}), std::nullopt},
        {"after too little speech", recording(100, 30, 35, 0.5f), std::nullopt},
        {"the last window still filling does not count",
         [] {
             auto samples = speechWithPauses(100, {{86, 99}});
             samples.resize(samples.size() + w / 2, 0.0f);
             return samples;
         }(),
         std::nullopt},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(PhraseEnd(tc.samples, kRate, 15 * w), tc.want) << tc.name;
    }
}

uint32_t u32At(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16At(const std::string& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

TEST(EncodeWAVTest, HeaderAndSamples) {
    std::string wav = EncodeWAV16k(std::vector<float>{1.5f, -1.5f, 0.5f, 0.0f});
    ASSERT_EQ(wav.size(), 52u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32At(wav, 4), 44u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32At(wav, 16), 16u);
    EXPECT_EQ(u16At(wav, 20), 1u);
    EXPECT_EQ(u16At(wav, 22), 1u);
    EXPECT_EQ(u32At(wav, 24), 16'000u);
    EXPECT_EQ(u32At(wav, 28), 32'000u);
    EXPECT_EQ(u16At(wav, 32), 2u);
    EXPECT_EQ(u16At(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32At(wav, 40), 8u);
    const int16_t want[] = {32767, -32767, 16384, 0};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int16_t>(u16At(wav, 44 + 2 * i)), want[i]) << i;
}

TEST(EncodeWAVTest, RoundsHalvesAwayFromZero) {
    struct Case {
        float in;
        int16_t want;
    };
    const Case cases[] = {
        {0.5f, 16384},                   // 16383.5
        {-0.5f, -16384}, {0.25f, 8192},  // 8191.75
        {-0.25f, -8192}, {1.0f, 32767}, {-1.0f, -32767}, {-2.0f, -32767}, {0.00001f, 0},
    };
    for (const Case& tc : cases) {
        std::string wav = EncodeWAV(std::vector<float>{tc.in}, 8'000);
        EXPECT_EQ(static_cast<int16_t>(u16At(wav, 44)), tc.want) << tc.in;
    }
}

TEST(EncodeWAVTest, EmptyAndOtherRates) {
    std::string wav = EncodeWAV({}, 44'100);
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(u32At(wav, 4), 36u);
    EXPECT_EQ(u32At(wav, 40), 0u);
    EXPECT_EQ(u32At(wav, 24), 44'100u);
    EXPECT_EQ(u32At(wav, 28), 88'200u);
}

}  // namespace
}  // namespace orvane::audio
