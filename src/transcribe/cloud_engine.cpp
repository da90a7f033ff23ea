#include "transcribe/cloud_engine.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "audio/speech.h"
#include "base/utf8.h"

namespace orvane::transcribe {
namespace {

constexpr std::string_view kRedactedKey = "***";

struct Answer {
    std::string text;
    std::string language;  // empty when the answer names none
};

// A JSON object gives its "text" and "language"; anything else (a plain-text
// answer, or JSON of another shape) is taken as the transcript itself.
Answer readAnswer(const std::string& body) {
    const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    const auto stringField = [&](const char* key) -> std::optional<std::string> {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (json.is_object()) {
        auto text = stringField("text");
        auto language = stringField("language");
        if (text && language) return {base::TrimSpace(*text), std::move(*language)};
    }
    return {base::TrimSpace(body), ""};
}

}  // namespace

CloudEngine::CloudEngine(CloudConfig config, CloudTimeouts timeouts)
    : config_(std::move(config)), timeouts_(timeouts) {}

std::unique_ptr<CloudEngine> NewCloudEngine(CloudConfig config, CloudTimeouts timeouts) {
    return std::make_unique<CloudEngine>(std::move(config), timeouts);
}

base::Expected<void> CloudEngine::Close() {
    return base::Ok();
}

EngineStatus CloudEngine::Status() {
    return EngineStatus{
        .Available = !base::TrimSpace(config_.Endpoint).empty(),
        .EngineName = config_.Name,
        .Accelerated = "cloud service",
        .ModelLoaded = "",
    };
}

base::Expected<void> CloudEngine::Warmup(const base::ContextPtr&, Options) {
    return base::Ok();
}

std::string CloudEngine::model() const {
    std::string model = base::TrimSpace(config_.Model);
    return model.empty() ? kDefaultCloudModel : model;
}

std::string CloudEngine::redacted(std::string text) const {
    const std::string& key = config_.APIKey;
    if (key.empty()) return text;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kRedactedKey.size())) {
        text.replace(at, key.size(), kRedactedKey);
    }
    return text;
}

base::Expected<base::HttpRequest> CloudEngine::BuildRequest(std::span<const float> samples,
                                                            const Options& options) const {
    if (samples.empty()) return base::Fail("no audio samples");
    std::string endpoint = base::TrimSpace(config_.Endpoint);
    if (endpoint.empty()) return base::Fail("cloud transcription endpoint is empty");
    if (auto key = base::CheckAPIKey(config_.APIKey); !key) return base::Fail(key.error());

    base::HttpRequest request;
    request.method = "POST";
    request.url = std::move(endpoint);
    request.timeout = timeouts_.Client;
    request.max_body_bytes = kCloudMaxResponseBytes;
    if (!config_.APIKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + config_.APIKey);

    request.multipart.reserve(5);
    request.multipart.push_back({.name = "file",
                                 .data = audio::EncodeWAV16k(samples),
                                 .filename = "dictation.wav",
                                 .content_type = "application/octet-stream"});
    request.multipart.push_back({.name = "model", .data = model(), .filename = "", .content_type = ""});
    request.multipart.push_back({.name = "response_format", .data = "json", .filename = "", .content_type = ""});
    // Only the exact word "auto" means "let the service decide"; anything else is sent as given.
    if (!options.Language.empty() && options.Language != "auto") {
        request.multipart.push_back({.name = "language", .data = options.Language, .filename = "", .content_type = ""});
    }
    if (!options.Prompt.empty()) {
        request.multipart.push_back({.name = "prompt", .data = options.Prompt, .filename = "", .content_type = ""});
    }
    return request;
}

base::Expected<Result> CloudEngine::Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                               Options options) {
    auto request = BuildRequest(samples, options);
    if (!request) return base::Fail(request.error());

    auto [upload, cancel] = base::Context::WithTimeout(ctx, timeouts_.Upload);
    const auto start = std::chrono::steady_clock::now();
    auto sent = base::HttpDo(upload, *request);
    cancel();
    if (!sent.response) return base::Fail(redacted(sent.response.error().Message()));

    const base::HttpResponse& response = *sent.response;
    if (response.status < 200 || response.status > 299) {
        return base::Fail(
            redacted(base::Sprintf("transcription API HTTP %ld: ", response.status) + base::TrimSpace(response.body)));
    }
    Answer answer = readAnswer(response.body);
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return Result{
        .Text = std::move(answer.text),
        .Language = answer.language.empty() ? std::move(options.Language) : std::move(answer.language),
        .Engine = config_.Name,
        .Model = model(),
        .Latency = latency,
        .LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count(),
    };
}

}  // namespace orvane::transcribe
