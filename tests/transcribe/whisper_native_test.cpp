/*
 * Checks how whisper.cpp's system information text becomes a readable label and a list of CPU
 * features. Both functions take that text as an argument, so written samples can stand for many
 * builds, and only the last test asks the library itself.
 */
#include "transcribe/whisper_native.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::transcribe {
namespace {

TEST(AcceleratedLabelTest, ListsEachBackEndWithItsPresentFeatures) {
    struct Case {
        const char* info;
        const char* label;
    };
    // An entry is listed only when its value is 1, so ARCHS = 890 is dropped from CUDA while
    // FORCE_MMQ = 1 stays. OPENVINO = 1 in the WHISPER section becomes a back end of its own.
    const Case cases[] = {
        {"WHISPER : COREML = 0 | OPENVINO = 0 | CPU : SSE3 = 1 | SSSE3 = 1 | AVX = 1 | AVX2 = 1 | F16C = 1 | "
         "FMA = 1 | AVX512 = 0 | OPENMP = 1 | REPACK = 1 | ",
         "CPU (SSE3, SSSE3, AVX, AVX2, F16C, FMA, OPENMP, REPACK)"},
        {"WHISPER : COREML = 0 | OPENVINO = 0 | CPU : NEON = 1 | ARM_FMA = 1 | ", "CPU (NEON, ARM_FMA)"},
        {"WHISPER : COREML = 0 | OPENVINO = 0 | CPU : AVX = 0 | ", "CPU"},
        {"WHISPER : COREML = 0 | OPENVINO = 1 | CPU : AVX2 = 1 | ", "OPENVINO + CPU (AVX2)"},
        {"WHISPER : COREML = 0 | CPU : AVX2 = 1 | CUDA : ARCHS = 890 | FORCE_MMQ = 1 | ",
         "CPU (AVX2) + CUDA (FORCE_MMQ)"},
        {"", "CPU"},
        {"garbage without structure", "CPU"},
    };
    for (const auto& c : cases) EXPECT_EQ(AcceleratedLabel(c.info), c.label) << c.info;
}

TEST(CPUFeaturesTest, AreThePresentEntriesOfTheCPUSection) {
    using Features = std::vector<std::string>;
    // OPENVINO and FORCE_MMQ are 1 but belong to other sections, and AVX512_VNNI is 0.
    EXPECT_EQ(CPUFeatures("WHISPER : COREML = 0 | OPENVINO = 1 | CPU : SSE3 = 1 | AVX512 = 1 | AVX512_VNNI = 0 | "
                          "REPACK = 1 | CUDA : FORCE_MMQ = 1 | "),
              (Features{"SSE3", "AVX512", "REPACK"}));
    EXPECT_EQ(CPUFeatures("WHISPER : COREML = 0 | "), Features{});
    EXPECT_EQ(CPUFeatures(""), Features{});
    EXPECT_EQ(CPUFeatures("AVX2 = 1 | FMA = 1"), Features{});  // outside any section
}

TEST(AcceleratedLabelTest, ThisBuildReportsItsCPUFeatures) {
    const std::string label = AcceleratedLabel(BridgeWhisper()->SystemInfo());
    // The features that follow vary with the build, so only the start is fixed.
    EXPECT_TRUE(label.starts_with("CPU")) << label;
}

}  // namespace
}  // namespace orvane::transcribe
