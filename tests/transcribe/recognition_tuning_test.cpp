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
        bool primed;
        int window;
    };
    const Case cases[] = {
        {0, false, kEncoderWindowMinimum},
        {kSecond, false, kEncoderWindowMinimum},               // 50 positions
        {5 * kSecond, false, kEncoderWindowMinimum},           // a typical dictation: 250 positions and the margin
        {10 * kSecond, false, 576},                            // 564, rounded up
        {(576 - kEncoderWindowMargin) * 320, false, 576},      // a whole step needs no rounding
        {(576 - kEncoderWindowMargin) * 320 + 1, false, 592},  // a started position counts
        {(1184 - kEncoderWindowMargin) * 320, false, 1184},    // the largest fitted window
        {(1184 - kEncoderWindowMargin) * 320 + 1, false, 0},   // from here on the full window
        {30 * kSecond, false, 0},
        {90 * kSecond, false, 0},  // longer than one window
        // With a prompt, short recordings get the larger smallest window; longer ones
        // are fitted as without.
        {0, true, kEncoderWindowPrimedMinimum},
        {3 * kSecond, true, kEncoderWindowPrimedMinimum},
        {10 * kSecond, true, kEncoderWindowPrimedMinimum},
        {(656 - kEncoderWindowMargin) * 320, true, 656},
        {20 * kSecond, true, 1072},
        {30 * kSecond, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncoderWindow(c.samples, c.primed), c.window) << c.samples << " samples, primed " << c.primed;
    }
}

TEST(EncoderWindowTest, AWindowAlwaysHoldsTheWholeRecordingInWholeSteps) {
    // whisper.cpp skips whatever lies beyond the window.
    for (size_t samples = 0; samples <= 31 * kSecond; samples += 997) {
        const int window = EncoderWindow(samples, samples % 2 == 0);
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
        int runnableNow;
        int threads;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // A quiet two-core machine, and one core in use; a busy one: never less than one.
        {2, 0.0, 1, 2},
        {2, 0.4, 1, 2},
        {2, 0.6, 1, 1},
        {2, 18.0, 1, 1},
        // At most four.
        {4, 0.2, 1, 4},
        {8, 0.0, 1, 4},
        {16, 0.0, 1, 4},
        // What the load leaves of many CPUs.
        {8, 5.3, 1, 3},
        {16, 14.0, 1, 2},
        // An unknown CPU count gives one.
        {1, 0.0, 1, 1},
        {0, 0.0, 1, 1},
        // A load that has just begun: the average still shows idle CPUs, the runnable
        // threads (the caller among them) do not.
        {15, 2.0, 20, 1},
        {15, 0.5, 14, 2},
        {4, 0.0, 4, 1},
        // A load that has just ended still counts while the average remembers it.
        {15, 14.0, 1, 1},
        // No load average: the runnable threads alone.
        {4, nan, 1, 4},
        {4, -1.0, 2, 3},
        {4, nan, 5, 1},
        // Neither figure: every CPU, up to four; no runnable count: the average alone.
        {4, nan, -1, 4},
        {8, -1.0, 0, 4},
        {8, 5.3, -1, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecognitionThreads(c.cpus, c.loadAverage, c.runnableNow), c.threads)
            << c.cpus << " CPUs, load average " << c.loadAverage << ", " << c.runnableNow << " runnable";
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
    EXPECT_TRUE(KeepsStateAfter(EncoderWindow(14 * kSecond, false)));
    EXPECT_FALSE(KeepsStateAfter(EncoderWindow(15 * kSecond, false)));
    EXPECT_TRUE(KeepsStateAfter(EncoderWindow(3 * kSecond, true)));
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
