// Recorded samples as a sound server might deliver them: any 32-bit floats (NaN,
// infinities and denormals included) at any rate. The level meter, the speech trim
// and the WAV encoder must keep their output in range whatever comes in.
//
// Input layout: a 32-bit rate, a byte giving the size of the blocks the meter is
// fed in, then the samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/capture_state.h"
#include "audio/speech.h"
#include "support/fuzz_check.h"

using namespace orvane;

namespace {

uint32_t readU32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return v;
}

void onLevels(uintptr_t, const float* bands, int32_t count, float rms) {
    FUZZ_CHECK(count == audio::kLevelBands);
    FUZZ_CHECK(rms >= 0 && std::isfinite(rms));
    for (int i = 0; i < count; ++i) FUZZ_CHECK(bands[i] >= 0 && bands[i] <= 1);
}

void checkMeter(const std::vector<float>& samples, size_t block) {
    audio::CaptureState state;
    state.capacity = samples.size() / 2 + 1;
    state.samples = static_cast<float*>(std::malloc(state.capacity * sizeof(float)));
    state.callback = onLevels;
    for (size_t at = 0; at < samples.size(); at += block) {
        audio::captureSamples(state, samples.data() + at, std::min(block, samples.size() - at));
    }
    FUZZ_CHECK(state.written == samples.size());
    FUZZ_CHECK(samples.empty() || std::memcmp(state.samples, samples.data(), samples.size() * sizeof(float)) == 0);
    std::free(state.samples);
}

void checkWAV(const std::vector<float>& samples, int rate) {
    const std::string wav = audio::EncodeWAV(samples, rate);
    FUZZ_CHECK(wav.size() == 44 + 2 * samples.size());
    FUZZ_CHECK(wav.starts_with("RIFF") && wav.compare(8, 8, "WAVEfmt ") == 0 && wav.compare(36, 4, "data") == 0);
    FUZZ_CHECK(readU32(wav, 4) == 36 + 2 * samples.size() && readU32(wav, 40) == 2 * samples.size());
    FUZZ_CHECK(readU32(wav, 24) == static_cast<uint32_t>(rate));
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto pcm = static_cast<int16_t>(
            static_cast<uint16_t>(static_cast<uint8_t>(wav[44 + 2 * i]) | static_cast<uint8_t>(wav[45 + 2 * i]) << 8));
        FUZZ_CHECK(pcm != -32768);
        const float x = samples[i];
        if (std::isnan(x)) FUZZ_CHECK(pcm == 0);
        if (x >= 1) FUZZ_CHECK(pcm == 32767);
        if (x <= -1) FUZZ_CHECK(pcm == -32767);
    }
}

void checkSpeech(const std::vector<float>& samples, int rate) {
    const audio::PreparedSpeech speech = audio::PrepareSpeech(samples, rate);
    if (!speech.SpeechFound) {
        FUZZ_CHECK(speech.Samples.empty());
        return;
    }
    FUZZ_CHECK(rate >= 1 && !speech.Samples.empty() && speech.Samples.size() <= samples.size());
    FUZZ_CHECK(static_cast<int64_t>(speech.Samples.size()) >= int64_t{rate} * 180 / 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Rates far above any device's would only make the trim's windows huge.
    const int rate = static_cast<int>(static_cast<int32_t>(readU32(bytes, 0)) % 400'000);
    const size_t block = static_cast<uint8_t>(bytes[4]) + 1;
    std::vector<float> samples((size - 5) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data + 5, samples.size() * sizeof(float));

    checkMeter(samples, block);
    checkWAV(samples, rate);
    checkSpeech(samples, rate);
    return 0;
}
