// Tiny Whisper models for tests: files in the GGML format that whisper.cpp loads
// (magic, hyper-parameters, mel filters, vocabulary, every tensor), with random
// weights drawn from a fixed seed. Recognition on them runs every code path of
// whisper.cpp for real; the text it yields is printable but meaningless.
// Plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace orvane::testing {

struct TinyWhisperModelOptions {
    // English-only models have 51864 tokens; multilingual ones 51865 (one per
    // language after the start token), which is how whisper.cpp tells them apart.
    bool multilingual = false;
    // Large weights stored as 16-bit floats, as in the published models; otherwise 32-bit.
    bool f16 = true;
    // With f16: the weight matrices in ggml's 8-bit format instead (blocks of 32
    // weights after one 16-bit scale), as whisper.cpp's quantiser writes them.
    bool q8_0 = false;
    uint32_t seed = 1;
    // When the file would be smaller, it is made to take at least this many bytes
    // (by lengthening vocabulary words that are never decoded), so that it passes
    // for a published model of about twice that size. The text it yields is the same.
    int64_t minimumBytes = 0;
};

inline constexpr int32_t kTinyWhisperEnglishVocab = 51864;
inline constexpr int32_t kTinyWhisperMultilingualVocab = 51865;

// Writes the model to path (replacing a file there); the error names the path.
base::Expected<void> WriteTinyWhisperModel(const std::filesystem::path& path, const TinyWhisperModelOptions& options);

// A sine tone of the given length and frequency, mono 16 kHz, amplitude 0.5.
std::vector<float> ToneSamples(double seconds, double hz = 440.0);

}  // namespace orvane::testing
