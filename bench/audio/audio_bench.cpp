// Audio benchmarks, reported as multiples of real time: the capture data
// callback (copy into the growing buffer plus the level meter) fed 10 ms
// fragments of a 15-minute recording, and speech preparation of that recording.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "audio/capture_state.h"
#include "audio/speech.h"

namespace {

using orvane::audio::CaptureState;

// Builds one synthetic recording and runs two bodies over it, each three times with the fastest
// run kept. The first feeds the recording to captureSamples in consecutive fragments, with a new
// CaptureState per run; the second passes it whole to PrepareSpeech. Dividing the recording's
// length by the measured time gives the real-time factor.
constexpr int kRate = 16'000;
constexpr size_t kFragment = 160;
constexpr double kSeconds = 15 * 60;

// Speech-like test audio: noise under a syllable envelope, with pauses.
std::vector<float> recording() {
    std::vector<float> samples(static_cast<size_t>(kSeconds * kRate));
    // The fixed seed gives the same samples in every run of the program.
    uint32_t seed = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 lie in [0, 1); doubling and subtracting 1 moves them
        // to [-1, 1).
        float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2 - 1;
        double t = static_cast<double>(i) / kRate;
        // The negative half of a 4 Hz sine is cut to zero: 125 ms of sound, then 125 ms of
        // silence.
        double syllables = std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t));
        double phrases = std::fmod(t, 6.0) < 4.5 ? 1.0 : 0.0;
        samples[i] = static_cast<float>(0.3 * syllables * phrases) * noise;
    }
    return samples;
}

// Keeps the minimum because interference from the rest of the system only adds time.
template <class F>
double bestSeconds(int runs, F body) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void noLevels(uintptr_t, const float*, int32_t, float) {}

}  // namespace

int main() {
    const std::vector<float> samples = recording();
    const size_t fragments = samples.size() / kFragment;

    double capture = bestSeconds(3, [&] {
        CaptureState state;
        state.capacity = orvane::audio::kInitialCapacity;
        state.samples = static_cast<float*>(std::malloc(state.capacity * sizeof(float)));
        state.callback = noLevels;
        for (size_t f = 0; f < fragments; ++f) {
            orvane::audio::captureSamples(state, samples.data() + f * kFragment, kFragment);
        }
        // The sum works out because 14,400,000 samples are exactly 90,000 fragments of 160, with
        // no remainder left unfed.
        if (state.written != samples.size()) std::fprintf(stderr, "capture lost samples\n");
        // Frees the pointer held in state, not the one first allocated, because the buffer may
        // have been replaced while growing.
        std::free(state.samples);
    });
    std::printf("capture callback: %.0f ns per 10 ms fragment, %.0fx real time (15 min, %zu fragments)\n",
                capture / static_cast<double>(fragments) * 1e9, kSeconds / capture, fragments);

    size_t kept = 0;
    double prepare = bestSeconds(3, [&] { kept = orvane::audio::PrepareSpeech(samples, kRate).Samples.size(); });
    std::printf("PrepareSpeech: %.1f ms for 15 min, %.0fx real time (kept %.1f s)\n", prepare * 1e3, kSeconds / prepare,
                static_cast<double>(kept) / kRate);
    return 0;
}
