// Speech preparation and WAV encoding: pure functions on a recording's mono
// samples (nominally -1..1). Neither keeps state nor changes its input; both may
// run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::audio {

struct PreparedSpeech {
    std::vector<float> Samples;  // empty when no speech was found
    bool SpeechFound = false;
};

// Decides whether the recording holds speech (at least 160 ms of voiced 20 ms
// windows), cuts leading and trailing silence leaving 160 ms of margin, and
// lifts quiet recordings (overall peak between 0.012 and 0.08) towards 0.25.
PreparedSpeech PrepareSpeech(std::span<const float> samples, int rate);

// One part of a recording, as sample offsets: [Begin, End).
struct Piece {
    size_t Begin = 0;
    size_t End = 0;
    bool operator==(const Piece&) const = default;
};

// Splits a recording into consecutive pieces of at most `most` samples that together
// hold every sample, cutting in pauses: each cut lies in the middle of the longest
// run of unvoiced 20 ms windows (voiced as PrepareSpeech decides) that leaves the
// piece before it at least `least` samples long, the later one of equally long runs;
// without a pause there, at the quietest window. A recording of at most `most`
// samples is one piece; none gives no pieces. `least` is capped at `most`.
std::vector<Piece> SplitAtPauses(std::span<const float> samples, int rate, size_t least, size_t most);

// Where the phrase heard so far ends: in the last pause of at least `pause` samples
// (unvoiced 20 ms windows) that follows at least 160 ms of voiced windows, half that
// length into the pause, so that both sides keep some silence. nullopt when there is
// no such pause yet.
std::optional<size_t> PhraseEnd(std::span<const float> samples, int rate, size_t pause);

// A complete mono 16-bit PCM WAV file: a 44-byte header and the samples.
std::string EncodeWAV(std::span<const float> samples, int rate);
std::string EncodeWAV16k(std::span<const float> samples);

}  // namespace orvane::audio
