#include "audio/capture_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvane::audio {
namespace {

void grow(CaptureState& state, uint64_t n) {
    uint64_t needed = state.written + n;
    if (needed <= state.capacity || state.capacity >= kGrowthCeiling) return;
    uint64_t capacity = state.capacity * 2;
    if (capacity < needed) capacity = needed + kGrowthSlack;
    // A failed reallocation keeps the old buffer; what does not fit is dropped.
    void* grown = std::realloc(state.samples, capacity * sizeof(float));
    if (grown == nullptr) return;
    state.samples = static_cast<float*>(grown);
    state.capacity = capacity;
}

void meter(CaptureState& state, const float* input, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        // The meter reads a sample as the WAV encoder writes it: NaN as silence and
        // anything beyond full scale as full scale. A broken source's NaN or infinity
        // would otherwise stick the bands at NaN for the rest of the recording.
        const float x = std::isnan(input[i]) ? 0.0f : std::clamp(input[i], -1.0f, 1.0f);
        state.window_sum += x * x;
        if (++state.window_fill < kWindowSamples) continue;

        float rms = std::sqrt(state.window_sum / static_cast<float>(kWindowSamples));
        float level = std::min(std::pow(6.5f * rms, 0.72f), 1.0f);
        // One band per window gets a lift, travelling left to right, so that a
        // steady sound still shimmers.
        auto lifted = static_cast<int>(state.window_counter % kLevelBands);
        for (int j = 0; j < kLevelBands; ++j) {
            float v = level * (1.0f - 0.14f * static_cast<float>(std::abs(j - 4)));
            if (j == lifted) v = std::min(1.18f * v, 1.0f);
            state.bands[j] = 0.55f * state.bands[j] + 0.45f * v;
        }
        ++state.window_counter;
        state.window_sum = 0;
        state.window_fill = 0;
        if (state.callback != nullptr) state.callback(state.user, state.bands.data(), kLevelBands, rms);
    }
}

}  // namespace

void captureSamples(CaptureState& state, const float* input, uint64_t n) {
    if (input == nullptr || n == 0) return;
    grow(state, n);
    uint64_t room = state.capacity - state.written;
    uint64_t copied = std::min(n, room);
    if (copied > 0) {
        std::memcpy(state.samples + state.written, input, copied * sizeof(float));
        state.written += copied;
    }
    meter(state, input, n);
}

}  // namespace orvane::audio
