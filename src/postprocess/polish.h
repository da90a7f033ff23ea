// Language-model polishing of a cleaned dictation through an OpenAI-compatible
// chat-completion endpoint (typically a local Ollama server), and the listing of
// an Ollama server's models for the dashboard's model picker.
//
// Both functions keep no shared state and may run on any thread, concurrently.
// The API key travels only in the Authorization header; nothing is logged.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace orvane::postprocess {

// Sends text to cfg.AIEndpoint with model cfg.AIModel and returns the model's
// answer, with any echo of the text before the cursor removed. Never fails: when
// polishing is not configured, the text is blank, the call takes longer than
// 2.5 s (or ctx ends) or anything goes wrong, the text comes back unchanged.
// beforeCursor may be empty; sentenceStart is false when the dictation continues
// a sentence. Fits ProcessOptions::Polish.
std::string PolishWithAIContext(const base::ContextPtr& ctx, const std::string& text, const std::string& apiKey,
                                const std::string& beforeCursor, bool sentenceStart, const config::Config& cfg);

// The non-empty model names an Ollama server reports at /api/tags, in its order.
// endpoint may be empty or any URL on the server (such as the chat endpoint);
// without a usable scheme and host the local default server is asked. Bounded by
// 1.5 s; fails with the transport error, the context's error or the decoding error.
base::Expected<std::vector<std::string>> ListOllamaModels(const base::ContextPtr& ctx, const std::string& endpoint);

}  // namespace orvane::postprocess
