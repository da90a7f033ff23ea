/*
 * Pins the JSON form of a transcription result and of the engine's status by comparing whole
 * dumped strings, so a renamed, reordered or extra key fails the test. The strings are built
 * through ordered_json, which keeps the order in which keys were inserted.
 */
#include "transcribe/engine.h"

#include <gtest/gtest.h>

namespace orvane::transcribe {
namespace {

using namespace std::chrono_literals;

TEST(EngineJSONTest, ResultKeysInOrderWithLatencyInNanoseconds) {
    const Result result{.Text = "Hello there",
                        .Language = "en",
                        .Engine = "local_whisper",
                        .Model = "ggml-base.en.bin",
                        .Latency = 1'234'567'891ns,
                        .LatencyMs = 1234};
    EXPECT_EQ(nlohmann::ordered_json(result).dump(),
              R"j({"text":"Hello there","language":"en","engine":"local_whisper","model":"ggml-base.en.bin",)j"
              R"j("latency":1234567891,"latency_ms":1234})j");
    // Plain json sorts its keys, so the value is looked up by name. It is read as 64 bits because
    // nanosecond counts pass the 32-bit signed limit after about 2.1 seconds.
    const nlohmann::json plain = result;
    EXPECT_EQ(plain.at("latency").get<int64_t>(), 1'234'567'891);
}

TEST(EngineJSONTest, StatusOmitsAnEmptyModel) {
    // With no model loaded the key is left out altogether, not written as an empty string.
    EngineStatus status{
        .Available = true, .EngineName = "local_whisper", .Accelerated = "CPU (AVX2)", .ModelLoaded = ""};
    EXPECT_EQ(nlohmann::ordered_json(status).dump(),
              R"j({"available":true,"engine_name":"local_whisper","accelerated":"CPU (AVX2)"})j");
    status.ModelLoaded = "ggml-small.bin";
    EXPECT_EQ(nlohmann::ordered_json(status).dump(),
              R"j({"available":true,"engine_name":"local_whisper","accelerated":"CPU (AVX2)",)j"
              R"j("model_loaded":"ggml-small.bin"})j");
    EXPECT_EQ(nlohmann::json(status).at("model_loaded"), "ggml-small.bin");
}

}  // namespace
}  // namespace orvane::transcribe
