// Feeds arbitrary bytes through the cleanup pipeline and its text steps. Nothing
// may crash, hang or read out of bounds, and valid UTF-8 must stay valid.
//
// Input layout: byte 0 selects the switches, byte 1 the recording length; the
// rest is split at NUL bytes into the dictated text, the text before the cursor,
// and (spoken, written) pairs of dictionary entries, the first pair doubling as
// a snippet.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "config/config.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"

namespace {

using namespace orvane;

void requireValid(bool inputValid, std::string_view output) {
    if (inputValid && !base::IsValidUTF8(output)) std::abort();
}

std::vector<std::string> splitParts(std::string_view rest) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t nul; (nul = rest.find('\0', start)) != std::string_view::npos; start = nul + 1) {
        parts.emplace_back(rest.substr(start, nul - start));
    }
    parts.emplace_back(rest.substr(start));
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const uint8_t length = data[1];
    std::vector<std::string> parts = splitParts(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));

    const std::string& text = parts[0];
    const std::string beforeCursor = parts.size() > 1 ? parts[1] : std::string();
    bool valid = base::IsValidUTF8(text) && base::IsValidUTF8(beforeCursor);

    postprocess::ProcessOptions opts;
    config::Config& cfg = opts.Config;
    static const char* const kModes[] = {"clean", "raw", "ai_polish", "other"};
    cfg.CleanupMode = kModes[flags & 3];
    cfg.RemoveFillers = flags & 4;
    cfg.SmartMidSentenceCasing = flags & 8;
    opts.MidSentence = flags & 16;
    opts.NeedsLeadingSpace = flags & 32;
    opts.BeforeCursor = beforeCursor;
    opts.AudioDuration = std::chrono::milliseconds(length * 20);
    if (flags & 64) opts.IsProperNoun = [](const std::string& word) { return word.size() % 2 == 0; };
    opts.Polish = [](const base::ContextPtr&, const std::string& t, const std::string&, const std::string& before, bool,
                     const config::Config&) { return before + t; };

    for (size_t i = 2; i + 1 < parts.size() && cfg.Dictionary.size() < 8; i += 2) {
        cfg.Dictionary.push_back({"id", parts[i], parts[i + 1], (flags & 128) != 0});
        valid = valid && base::IsValidUTF8(parts[i]) && base::IsValidUTF8(parts[i + 1]);
    }
    if (!cfg.Dictionary.empty()) {
        cfg.Snippets.push_back({"id", cfg.Dictionary[0].Spoken, cfg.Dictionary[0].Written});
    }

    requireValid(valid, postprocess::Process(nullptr, text, opts));
    requireValid(valid, postprocess::applySpokenFormatting(text));
    requireValid(valid, postprocess::applyDictionary(text, cfg.Dictionary));
    requireValid(valid, postprocess::BuildWhisperPromptWithContext(cfg.Dictionary, beforeCursor));
    postprocess::EndsWithSentencePunctuation(text);
    postprocess::AnalyzeCursorContext(beforeCursor);
    return 0;
}
