// The encoder window and thread rules of the local engine.
#include "transcribe/recognition_tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane::transcribe {
namespace {

constexpr size_t kSecond = 16'000;

TEST(EncoderWindowTest, FitsTheRecordingWithAMarginAndABound) {
    struct Case {
        size_t samples;
        int window;
    };
    const Case cases[] = {
        {0, kEncoderWindowMinimum},
        {kSecond, kEncoderWindowMinimum},               // 50 positions
        {5 * kSecond, kEncoderWindowMinimum},           // a typical dictation: 250 positions and the margin
        {10 * kSecond, 576},                            // 564, rounded up
        {(576 - kEncoderWindowMargin) * 320, 576},      // a whole step needs no rounding
        {(576 - kEncoderWindowMargin) * 320 + 1, 592},  // a started position counts
        {(1184 - kEncoderWindowMargin) * 320, 1184},    // the largest fitted window
        {(1184 - kEncoderWindowMargin) * 320 + 1, 0},   // from here on the full window
        {30 * kSecond, 0},
        {90 * kSecond, 0},  // longer than one window
    };
    for (const auto& c : cases) EXPECT_EQ(EncoderWindow(c.samples), c.window) << c.samples << " samples";
}

TEST(EncoderWindowTest, AWindowAlwaysHoldsTheWholeRecordingInWholeSteps) {
    // whisper.cpp skips whatever lies beyond the window.
    for (size_t samples = 0; samples <= 31 * kSecond; samples += 997) {
        const int window = EncoderWindow(samples);
        if (window == 0) continue;
        EXPECT_GE(static_cast<size_t>(window - kEncoderWindowMargin) * 320, samples) << samples << " samples";
        EXPECT_EQ(window % kEncoderWindowStep, 0) << samples << " samples";
        EXPECT_LT(window, 1500);
    }
}

TEST(RecognitionThreadsTest, OneThreadPerIdleCPU) {
    struct Case {
        int cpus;
        double loadAverage;
        int threads;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {2, 0.0, 2},  {2, 0.4, 2},   {2, 0.6, 1},   // a quiet two-core machine, and one core in use
        {2, 18.0, 1},                               // a busy one: never less than one
        {4, 0.2, 4},  {8, 0.0, 4},   {16, 0.0, 4},  // at most four
        {8, 5.3, 3},  {16, 14.0, 2},                // what the load leaves of many CPUs
        {1, 0.0, 1},  {0, 0.0, 1},                  // an unknown CPU count gives one
        {4, nan, 4},  {4, -1.0, 4},  {8, nan, 4},   // no usable load figure: every CPU, up to four
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecognitionThreads(c.cpus, c.loadAverage), c.threads)
            << c.cpus << " CPUs, load average " << c.loadAverage;
    }
    const int now = RecognitionThreads();
    EXPECT_GE(now, 1);
    EXPECT_LE(now, kRecognitionThreadsMost);
}

TEST(KeptStateTest, OnlyAfterFittedWindowsUpToTheBound) {
    EXPECT_TRUE(KeepsStateAfter(kEncoderWindowMinimum));
    EXPECT_TRUE(KeepsStateAfter(kKeptStateWindowMost));
    EXPECT_FALSE(KeepsStateAfter(kKeptStateWindowMost + kEncoderWindowStep));
    EXPECT_FALSE(KeepsStateAfter(0));  // the full window
    // A 14 s dictation still keeps it, a 15 s one no longer.
    EXPECT_TRUE(KeepsStateAfter(EncoderWindow(14 * kSecond)));
    EXPECT_FALSE(KeepsStateAfter(EncoderWindow(15 * kSecond)));
}

TEST(EngineWeightsTest, SixteenBitOnlyWhereWideVectorsLackByteDotProducts) {
    struct Case {
        std::vector<std::string> features;
        WeightFormat weights;
    };
    const Case cases[] = {
        {{"SSE3", "AVX", "AVX2", "F16C", "FMA", "AVX512", "LLAMAFILE"}, WeightFormat::AsStored},
        {{"AVX2", "AVX512", "AVX512_VNNI"}, WeightFormat::EightBit},
        {{"AVX2", "AVX_VNNI", "AVX512"}, WeightFormat::EightBit},
        {{"AVX2", "F16C", "FMA"}, WeightFormat::EightBit},
        {{"NEON", "ARM_FMA", "DOTPROD"}, WeightFormat::EightBit},
        {{}, WeightFormat::EightBit},
        {{"AVX512_VBMI"}, WeightFormat::EightBit},  // names are matched whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineWeights(c.features), c.weights) << ::testing::PrintToString(c.features);
    }
}

}  // namespace
}  // namespace orvane::transcribe
