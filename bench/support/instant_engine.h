// A recognition engine that answers at once with a fixed text, for the benchmarks
// of everything around recognition.
#pragma once

#include <string>
#include <utility>

#include "transcribe/engine.h"

namespace orvane::bench {

class InstantEngine final : public transcribe::Engine {
public:
    explicit InstantEngine(std::string text) : text_(std::move(text)) {}

    base::Expected<void> Close() override { return base::Ok(); }
    transcribe::EngineStatus Status() override { return {true, "local_whisper", "CPU", ""}; }
    base::Expected<transcribe::Result> Transcribe(const base::ContextPtr&, std::span<const float>,
                                                  transcribe::Options) override {
        transcribe::Result result;
        result.Text = text_;
        result.Engine = "local_whisper";
        return result;
    }
    base::Expected<void> Warmup(const base::ContextPtr&, transcribe::Options) override { return base::Ok(); }

private:
    const std::string text_;
};

}  // namespace orvane::bench
