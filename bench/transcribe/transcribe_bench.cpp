// Cost of the local engine around whisper.cpp: LocalWhisperEngine::Transcribe
// against the bare bridge call, on the same generated model and audio, in
// alternating rounds so that both see the same machine load.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "ov_whisper.h"
#include "support/tiny_whisper_model.h"
#include "transcribe/local_whisper.h"
#include "transcribe/recognition_tuning.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kRounds = 20;

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

int run(const std::filesystem::path& model) {
    using namespace orvane;
    if (auto written = testing::WriteTinyWhisperModel(model, {.multilingual = false}); !written) {
        std::fprintf(stderr, "%s\n", written.error().Message().c_str());
        return 1;
    }
    const auto samples = testing::ToneSamples(1.0);
    const int threads = transcribe::RecognitionThreads();

    // The engine's weights, so that only the engine's own work differs.
    const auto weights = transcribe::EngineWeights(transcribe::CPUFeatures(transcribe::BridgeWhisper()->SystemInfo()));
    ov_whisper_ctx* bare =
        ov_whisper_load(model.c_str(), weights == transcribe::WeightFormat::EightBit ? OV_WHISPER_WEIGHTS_8BIT
                                                                                     : OV_WHISPER_WEIGHTS_AS_STORED);
    if (!bare) {
        std::fprintf(stderr, "cannot load %s\n", model.c_str());
        return 1;
    }
    const int window = transcribe::EncoderWindow(samples.size(), false);
    const ov_whisper_params params{threads, "en", nullptr, window, transcribe::KeepsStateAfter(window) ? 1 : 0, 0};
    auto engine = transcribe::NewLocalWhisperEngine();
    transcribe::Options options;
    options.ModelPath = model.string();
    options.Language = "en";
    const auto ctx = base::Context::Background();

    std::vector<double> bare_ms, engine_ms;
    // The first round of each warms caches and allocations and is not counted.
    for (int round = 0; round <= kRounds; ++round) {
        auto start = Clock::now();
        if (ov_whisper_full(bare, samples.data(), static_cast<int>(samples.size()), &params) != 0) {
            std::fprintf(stderr, "ov_whisper_full failed\n");
            return 1;
        }
        const double bare_time = Millis(Clock::now() - start).count();

        start = Clock::now();
        if (auto result = engine->Transcribe(ctx, samples, options); !result) {
            std::fprintf(stderr, "%s\n", result.error().Message().c_str());
            return 1;
        }
        const double engine_time = Millis(Clock::now() - start).count();
        if (round > 0) {
            bare_ms.push_back(bare_time);
            engine_ms.push_back(engine_time);
        }
    }
    ov_whisper_free(bare);

    std::printf("transcribe_bench: 1 s of audio, tiny English model, %d threads, %d rounds\n", threads, kRounds);
    std::printf("  bare ov_whisper_full            median %8.2f ms  mean %8.2f ms\n", median(bare_ms), mean(bare_ms));
    std::printf("  LocalWhisperEngine::Transcribe  median %8.2f ms  mean %8.2f ms\n", median(engine_ms),
                mean(engine_ms));
    std::printf("  overhead ratio (engine / bare, medians) %.3f\n", median(engine_ms) / median(bare_ms));
    return 0;
}

}  // namespace

int main() {
    orvane::transcribe::SilenceWhisperLogs();
    std::string dir = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const int status = run(std::filesystem::path(dir) / "tiny-en.bin");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
