// One engine of the speech benchmark (bench/transcribe/speech_bench.py) in a
// process of its own, so that its peak memory is its own:
//   speech_bench_engine local|bare|params:THREADS:WEIGHTS MODEL ROUNDS WAV...
// "local" is LocalWhisperEngine as the program runs it; "bare" is whisper.cpp with
// its own default parameters and the file's weights; "params:THREADS:WEIGHTS" is
// the engine's parameters (the fitted encoder window) with THREADS threads ("rule"
// for the engine's rule, or a count whatever the machine's load) and WEIGHTS
// "8bit", "stored" or "rule" (the engine's choice for this CPU), to weigh the
// engine's choices one by one. For each WAV file (16 kHz mono): one untimed run,
// then ROUNDS timed ones. Prints a JSON line per file, then the peak memory;
// "local" and "rule" first say which weights the engine chose.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_whisper.h"
#include "support/command.h"
#include "transcribe/local_whisper.h"
#include "transcribe/recognition_tuning.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s local|bare|params:THREADS:WEIGHTS MODEL ROUNDS WAV...\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const std::string model = argv[2];
    const int rounds = std::atoi(argv[3]);
    transcribe::SilenceWhisperLogs();

    auto local = transcribe::NewLocalWhisperEngine();
    std::unique_ptr<transcribe::WhisperModel> fixed;
    ov_whisper_ctx* bare = nullptr;
    std::function<std::string(const std::vector<float>&)> recognise;
    const auto engineWeights =
        transcribe::EngineWeights(transcribe::CPUFeatures(transcribe::BridgeWhisper()->SystemInfo()));
    const auto sayEngineWeights = [&] {
        const bool eightBit = engineWeights == transcribe::WeightFormat::EightBit;
        std::printf("%s\n", nlohmann::json{{"weights", eightBit ? "8-bit" : "16-bit"}}.dump().c_str());
    };
    if (kind == "local") {
        sayEngineWeights();
        recognise = [&](const std::vector<float>& samples) {
            transcribe::Options options;
            options.ModelPath = model;
            options.Language = "en";
            auto result = local->Transcribe(base::Context::Background(), samples, options);
            if (!result) fail(result.error().Message());
            return result->Text;
        };
    } else if (kind == "bare") {
        bare = ov_whisper_load(model.c_str(), OV_WHISPER_WEIGHTS_AS_STORED);
        if (bare == nullptr) fail("cannot load " + model);
        recognise = [&](const std::vector<float>& samples) {
            if (ov_whisper_full_library_defaults(bare, samples.data(), static_cast<int>(samples.size())) != 0) {
                fail("whisper_full failed");
            }
            std::string text;
            for (int i = 0; i < ov_whisper_n_segments(bare); ++i) text += ov_whisper_segment_text(bare, i);
            return text;
        };
    } else if (kind.starts_with("params:")) {
        const auto colon = kind.find(':', 7);
        if (colon == std::string::npos) fail("bad engine " + kind);
        const std::string threadsText = kind.substr(7, colon - 7);
        const std::string weights = kind.substr(colon + 1);
        const int threads = threadsText == "rule" ? 0 : std::atoi(threadsText.c_str());
        if (threadsText != "rule" && threads < 1) fail("bad thread count in " + kind);
        if (weights != "8bit" && weights != "stored" && weights != "rule") fail("bad weights in " + kind);
        if (weights == "rule") sayEngineWeights();
        const auto format = weights == "rule"   ? engineWeights
                            : weights == "8bit" ? transcribe::WeightFormat::EightBit
                                                : transcribe::WeightFormat::AsStored;
        fixed = transcribe::BridgeWhisper()->Load(model, format);
        if (fixed == nullptr) fail("cannot load " + model);
        recognise = [&, threads](const std::vector<float>& samples) {
            const int window = transcribe::EncoderWindow(samples.size(), false);
            const transcribe::WhisperParams params{.Threads = threads > 0 ? threads : transcribe::RecognitionThreads(),
                                                   .Language = "en",
                                                   .Prompt = std::nullopt,
                                                   .AudioCtx = window,
                                                   .KeepState = transcribe::KeepsStateAfter(window)};
            if (fixed->Full(samples, params) != 0) fail("whisper_full failed");
            std::string text;
            for (const auto& segment : fixed->SegmentTexts()) text += segment;
            return text;
        };
    } else {
        fail("unknown engine " + kind);
    }

    for (int i = 4; i < argc; ++i) {
        int rate = 0;
        const std::vector<float> samples = testing::readWAV(argv[i], rate);
        if (rate != 16'000 || samples.empty()) fail(std::string(argv[i]) + " is not 16 kHz speech");
        std::string text = recognise(samples);  // loads the model, warms the caches
        nlohmann::json times = nlohmann::json::array();
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            text = recognise(samples);
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::printf("%s\n", nlohmann::json{{"wav", argv[i]}, {"seconds", times}, {"text", text}}.dump().c_str());
    }
    ov_whisper_free(bare);
    fixed.reset();
    local.reset();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%s\n", nlohmann::json{{"peak_rss_kb", usage.ru_maxrss}}.dump().c_str());
    return 0;
}
