// The engine that sends a recording to an OpenAI-compatible speech-to-text HTTP
// endpoint as a 16 kHz WAV file and reads the text back.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/http_client.h"
#include "transcribe/engine.h"

namespace orvane::transcribe {

inline constexpr const char* kDefaultCloudModel = "whisper-large-v3-turbo";
// Larger answers are cut here; a transcript never comes near it.
inline constexpr size_t kCloudMaxResponseBytes = 1 << 20;

// Which service to use, filled by the controller for each dictation.
struct CloudConfig {
    std::string Name;      // provider name reported as Result::Engine: "openai", "groq" or "custom"
    std::string Endpoint;  // full URL of the transcription endpoint; used trimmed, otherwise unchanged
    std::string Model;     // model sent with the request; blank means kDefaultCloudModel
    std::string APIKey;    // bearer token; empty sends no Authorization header
};

// The two limits on one upload. Production uses the defaults; tests shorten them.
struct CloudTimeouts {
    std::chrono::milliseconds Upload{18'000};  // deadline derived from the caller's context
    std::chrono::milliseconds Client{20'000};  // overall timeout of the HTTP request
};

// Built per dictation and used by one worker thread; holds only its configuration.
// The API key goes into the request's Authorization header and nowhere else: an
// answer that echoes it has it masked before the text becomes an error.
// Errors: "no audio samples", "cloud transcription endpoint is empty", "API key must
// not contain line breaks or other control characters" (base::CheckAPIKey), the HTTP
// layer's own text (bad URL, connection failure, deadline, timeout), and
// "transcription API HTTP %d: %s" (status, trimmed body) for a non-2xx answer.
class CloudEngine final : public Engine {
public:
    explicit CloudEngine(CloudConfig config, CloudTimeouts timeouts = {});

    // Nothing to release.
    base::Expected<void> Close() override;
    // Available when an endpoint is set; the engine name is the provider's name.
    EngineStatus Status() override;
    // Uploads the samples and returns the service's text. ModelPath and UseGPU are ignored.
    base::Expected<Result> Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                      Options options) override;
    // Nothing to prepare ahead of time.
    base::Expected<void> Warmup(const base::ContextPtr& ctx, Options options) override;

    // The POST that Transcribe sends: the WAV file and the form fields in order,
    // the bearer header when a key is set, the client timeout and the body cap.
    base::Expected<base::HttpRequest> BuildRequest(std::span<const float> samples, const Options& options) const;

private:
    // The model actually sent: the trimmed setting or the default.
    std::string model() const;
    // The text with every occurrence of the API key masked.
    std::string redacted(std::string text) const;

    const CloudConfig config_;
    const CloudTimeouts timeouts_;
};

std::unique_ptr<CloudEngine> NewCloudEngine(CloudConfig config, CloudTimeouts timeouts = {});

}  // namespace orvane::transcribe
