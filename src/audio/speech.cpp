#include "audio/speech.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvane::audio {
namespace {

constexpr double kVoicedRMS = 0.0045;
constexpr double kVoicedPeak = 0.015;
constexpr int64_t kMinVoicedWindows = 8;  // 160 ms of 20 ms windows
constexpr int64_t kMarginWindows = 8;
constexpr int64_t kMinSpeechMs = 180;
constexpr double kQuietPeakLow = 0.012;
constexpr double kQuietPeakHigh = 0.08;
constexpr double kTargetPeak = 0.25;
constexpr double kMaxGain = 4;
constexpr float kGainClamp = 0.98f;

void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

void putU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

// The level of each 20 ms window: the windows tile the samples from the start, the
// last one may be shorter.
struct WindowStats {
    std::vector<double> rms;
    std::vector<double> peak;
    double overallPeak = 0;

    bool voiced(int64_t w) const {
        return rms[static_cast<size_t>(w)] >= kVoicedRMS || peak[static_cast<size_t>(w)] >= kVoicedPeak;
    }
};

int64_t windowLength(int rate) {
    return std::max(rate / 50, 1);
}

WindowStats measureWindows(std::span<const float> samples, int64_t window) {
    const auto length = static_cast<int64_t>(samples.size());
    const int64_t windows = (length + window - 1) / window;
    WindowStats stats;
    stats.rms.resize(static_cast<size_t>(windows));
    stats.peak.resize(static_cast<size_t>(windows));
    for (int64_t w = 0; w < windows; ++w) {
        int64_t begin = w * window;
        int64_t end = std::min(begin + window, length);
        double sum = 0;
        double top = 0;
        for (int64_t i = begin; i < end; ++i) {
            double x = samples[static_cast<size_t>(i)];
            sum += x * x;
            top = std::max(top, std::abs(x));
        }
        stats.rms[static_cast<size_t>(w)] = std::sqrt(sum / static_cast<double>(end - begin));
        stats.peak[static_cast<size_t>(w)] = top;
        stats.overallPeak = std::max(stats.overallPeak, top);
    }
    return stats;
}

// Where to end the piece that starts at `begin`: in the middle of the longest run of
// unvoiced windows lying wholly between begin + least and begin + most (the later of
// equal runs), else in the middle of the quietest window there.
int64_t pauseCut(const WindowStats& stats, int64_t window, int64_t begin, int64_t least, int64_t most) {
    const int64_t first = (begin + least + window - 1) / window;
    const int64_t last = (begin + most) / window - 1;
    if (first > last) return begin + most;
    int64_t bestStart = -1;
    int64_t bestLength = 0;
    int64_t runStart = -1;
    int64_t quietest = first;
    for (int64_t w = first; w <= last; ++w) {
        if (stats.rms[static_cast<size_t>(w)] <= stats.rms[static_cast<size_t>(quietest)]) quietest = w;
        if (stats.voiced(w)) {
            runStart = -1;
            continue;
        }
        if (runStart < 0) runStart = w;
        if (w - runStart + 1 >= bestLength) {
            bestStart = runStart;
            bestLength = w - runStart + 1;
        }
    }
    if (bestStart < 0) return quietest * window + window / 2;
    return (2 * bestStart + bestLength) * window / 2;
}

}  // namespace

PreparedSpeech PrepareSpeech(std::span<const float> samples, int rate) {
    if (samples.empty() || rate < 1) return {};
    const auto length = static_cast<int64_t>(samples.size());
    const int64_t window = windowLength(rate);
    const WindowStats stats = measureWindows(samples, window);
    const auto windows = static_cast<int64_t>(stats.rms.size());

    int64_t voiced = 0;
    int64_t first = -1;
    int64_t last = -1;
    for (int64_t w = 0; w < windows; ++w) {
        if (stats.voiced(w)) {
            ++voiced;
            if (first < 0) first = w;
            last = w;
        }
    }
    if (voiced < kMinVoicedWindows) return {};

    const int64_t start = std::max(first - kMarginWindows, int64_t{0}) * window;
    const int64_t end = std::min(std::min(last + kMarginWindows + 1, windows) * window, length);
    if (end - start < int64_t{rate} * kMinSpeechMs / 1000) return {};

    PreparedSpeech result;
    result.SpeechFound = true;
    result.Samples.assign(samples.begin() + start, samples.begin() + end);
    if (stats.overallPeak > kQuietPeakLow && stats.overallPeak < kQuietPeakHigh) {
        auto gain = static_cast<float>(std::min(kTargetPeak / stats.overallPeak, kMaxGain));
        for (float& x : result.Samples) x = std::clamp(x * gain, -kGainClamp, kGainClamp);
    }
    return result;
}

std::vector<Piece> SplitAtPauses(std::span<const float> samples, int rate, size_t least, size_t most) {
    if (samples.empty() || rate < 1) return {};
    const auto length = static_cast<int64_t>(samples.size());
    const int64_t window = windowLength(rate);
    // Every piece but the last is at least a window long, so each cut moves on.
    const int64_t longest = std::max(static_cast<int64_t>(std::min<size_t>(most, INT64_MAX)), window);
    const int64_t shortest = std::clamp(static_cast<int64_t>(std::min<size_t>(least, INT64_MAX)), window, longest);
    const WindowStats stats = measureWindows(samples, window);
    std::vector<Piece> pieces;
    int64_t begin = 0;
    while (length - begin > longest) {
        const int64_t cut = pauseCut(stats, window, begin, shortest, longest);
        pieces.push_back({static_cast<size_t>(begin), static_cast<size_t>(cut)});
        begin = cut;
    }
    pieces.push_back({static_cast<size_t>(begin), static_cast<size_t>(length)});
    return pieces;
}

std::optional<size_t> PhraseEnd(std::span<const float> samples, int rate, size_t pause) {
    if (samples.empty() || rate < 1) return std::nullopt;
    const int64_t window = windowLength(rate);
    const int64_t pauseWindows =
        std::max<int64_t>(static_cast<int64_t>(std::min<size_t>(pause, INT64_MAX)) / window, 1);
    const WindowStats stats = measureWindows(samples, window);
    // Only whole windows count: the last may still be filling.
    const auto windows = static_cast<int64_t>(samples.size()) / window;
    int64_t voiced = 0;
    int64_t runStart = -1;
    std::optional<size_t> end;
    for (int64_t w = 0; w < windows; ++w) {
        if (stats.voiced(w)) {
            ++voiced;
            runStart = -1;
            continue;
        }
        if (runStart < 0) runStart = w;
        if (voiced >= kMinVoicedWindows && w - runStart + 1 == pauseWindows) {
            end = static_cast<size_t>(runStart * window + pauseWindows * window / 2);
        }
    }
    return end;
}

std::string EncodeWAV(std::span<const float> samples, int rate) {
    const auto data_size = static_cast<uint32_t>(2 * samples.size());
    const auto sample_rate = static_cast<uint32_t>(rate);
    std::string out;
    out.reserve(44 + data_size);
    out += "RIFF";
    putU32(out, 36 + data_size);
    out += "WAVEfmt ";
    putU32(out, 16);
    putU16(out, 1);  // PCM
    putU16(out, 1);  // mono
    putU32(out, sample_rate);
    putU32(out, sample_rate * 2);
    putU16(out, 2);
    putU16(out, 16);
    out += "data";
    putU32(out, data_size);
    for (float x : samples) {
        // NaN carries no level; it becomes silence rather than an undefined conversion.
        double v = std::isnan(x) ? 0.0 : static_cast<double>(std::clamp(x, -1.0f, 1.0f));
        auto pcm = static_cast<int16_t>(std::round(v * 32767.0));
        putU16(out, static_cast<uint16_t>(pcm));
    }
    return out;
}

std::string EncodeWAV16k(std::span<const float> samples) {
    return EncodeWAV(samples, 16'000);
}

}  // namespace orvane::audio
