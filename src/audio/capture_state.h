// The part of a capture that runs on the audio thread: the growing sample buffer
// and the nine-band level meter. Kept apart from the PulseAudio plumbing so that
// its arithmetic can be fed and checked directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

inline constexpr int kLevelBands = 9;
inline constexpr uint64_t kWindowSamples = 160;         // 10 ms at 16 kHz
inline constexpr uint64_t kInitialCapacity = 480'000;   // 30 s at 16 kHz
inline constexpr uint64_t kGrowthCeiling = 19'200'000;  // no doubling from here on
inline constexpr uint64_t kGrowthSlack = 160'000;       // added when doubling is not enough

// Called once per 10 ms window with the nine band values and the window's RMS.
using LevelCallback = void (*)(uintptr_t user, const float* bands, int32_t count, float rms);

// Buffer and meter of one recording. Owned by the capture record; touched only by
// the audio thread while the capture runs and by its owner before and after.
// The buffer is malloc'ed so that it can be handed over as it is.
struct CaptureState {
    float* samples = nullptr;
    uint64_t written = 0;
    uint64_t capacity = 0;

    LevelCallback callback = nullptr;
    uintptr_t user = 0;

    std::array<float, kLevelBands> bands{};
    float window_sum = 0;
    uint64_t window_fill = 0;
    uint64_t window_counter = 0;
};

// The data callback: appends n mono samples (growing the buffer by doubling up
// to the ceiling, dropping what does not fit) and runs the level meter over them,
// calling the level callback after every completed window. The meter counts NaN
// as silence and clamps samples to -1..1, so its bands and RMS stay in range.
void captureSamples(CaptureState& state, const float* input, uint64_t n);

}  // namespace orvane::audio
