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

}  // namespace

PreparedSpeech PrepareSpeech(std::span<const float> samples, int rate) {
    if (samples.empty() || rate < 1) return {};
    const auto length = static_cast<int64_t>(samples.size());
    const int64_t window = std::max(rate / 50, 1);
    const int64_t windows = (length + window - 1) / window;

    std::vector<double> rms(static_cast<size_t>(windows));
    std::vector<double> peak(static_cast<size_t>(windows));
    double overall_peak = 0;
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
        rms[static_cast<size_t>(w)] = std::sqrt(sum / static_cast<double>(end - begin));
        peak[static_cast<size_t>(w)] = top;
        overall_peak = std::max(overall_peak, top);
    }

    int64_t voiced = 0;
    int64_t first = -1;
    int64_t last = -1;
    for (int64_t w = 0; w < windows; ++w) {
        if (rms[static_cast<size_t>(w)] >= kVoicedRMS || peak[static_cast<size_t>(w)] >= kVoicedPeak) {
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
    if (overall_peak > kQuietPeakLow && overall_peak < kQuietPeakHigh) {
        auto gain = static_cast<float>(std::min(kTargetPeak / overall_peak, kMaxGain));
        for (float& x : result.Samples) x = std::clamp(x * gain, -kGainClamp, kGainClamp);
    }
    return result;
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
