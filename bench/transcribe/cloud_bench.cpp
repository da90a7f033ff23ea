// Cost of preparing one cloud upload: CloudEngine::BuildRequest (WAV encoding plus
// the multipart parts) for a 60 s recording, against the bare WAV encoding of the
// same samples, in alternating rounds so that both see the same machine load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <numeric>
#include <vector>

#include "audio/speech.h"
#include "transcribe/cloud_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kRounds = 30;
constexpr int kSeconds = 60;
constexpr int kRate = 16'000;

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace

int main() {
    using namespace orvane;
    std::vector<float> samples(static_cast<size_t>(kSeconds) * kRate);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        samples[i] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) * std::sin(std::numbers::pi * t));
    }
    const transcribe::CloudEngine engine({.Name = "custom",
                                          .Endpoint = "http://127.0.0.1:9/v1/audio/transcriptions",
                                          .Model = "",
                                          .APIKey = "sk-bench"});
    const transcribe::Options options{
        .ModelPath = "", .Language = "en", .Prompt = "Orvane, Kubernetes", .UseGPU = false};

    std::vector<double> wav_ms, build_ms;
    size_t body_bytes = 0;
    // The first round warms caches and allocations and is not counted.
    for (int round = 0; round <= kRounds; ++round) {
        auto start = Clock::now();
        const std::string wav = audio::EncodeWAV16k(samples);
        const double wav_time = Millis(Clock::now() - start).count();

        start = Clock::now();
        auto request = engine.BuildRequest(samples, options);
        const double build_time = Millis(Clock::now() - start).count();
        if (!request) {
            std::fprintf(stderr, "%s\n", request.error().Message().c_str());
            return 1;
        }
        body_bytes = 0;
        for (const auto& part : request->multipart) body_bytes += part.data.size();
        if (round > 0) {
            wav_ms.push_back(wav_time);
            build_ms.push_back(build_time);
        }
    }

    std::printf("cloud_bench: %d s recording at 16 kHz, %zu bytes of form data, %d rounds\n", kSeconds, body_bytes,
                kRounds);
    std::printf("  EncodeWAV16k                median %8.3f ms  mean %8.3f ms\n", median(wav_ms), mean(wav_ms));
    std::printf("  CloudEngine::BuildRequest   median %8.3f ms  mean %8.3f ms\n", median(build_ms), mean(build_ms));
    std::printf("  overhead ratio (build / encode, medians) %.3f\n", median(build_ms) / median(wav_ms));
    return 0;
}
