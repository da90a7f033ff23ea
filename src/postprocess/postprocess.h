// The cleanup pipeline between the recogniser and the focused field: non-speech
// markers, phantom phrases, fillers, stutters, punctuation and capitals, spoken
// formatting, casing that continues the text before the caret, the user
// dictionary and snippets, optional polishing, and the leading space.
//
// Every function here is pure text processing and may run on any thread,
// concurrently with itself; patterns are compiled once and only read afterwards.
// Nothing fails: an empty result means there is nothing to insert.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"

namespace orvane::postprocess {

// Language-model polishing: (context, cleaned text, API key, text before the
// cursor, sentence start, settings) -> the polished text, or the text unchanged
// whenever polishing is not configured, too slow or fails.
using PolishFunc =
    std::function<std::string(const base::ContextPtr& ctx, const std::string& text, const std::string& apiKey,
                              const std::string& beforeCursor, bool sentenceStart, const config::Config& cfg)>;

// The platform's proper-noun test for a single word.
using ProperNounTest = std::function<bool(const std::string& word)>;

// The per-dictation input of Process; a plain value the finisher builds and owns.
struct ProcessOptions {
    // A copy of the settings; CleanupMode, RemoveFillers, SmartMidSentenceCasing,
    // Dictionary and Snippets are read here, the AI fields by Polish.
    config::Config Config;
    // Length of the recording; phantom phrases only count for short ones.
    std::chrono::nanoseconds AudioDuration{0};
    // Key for the polishing service; empty when none or not "ai_polish".
    std::string AIKey;
    // The dictation continues a sentence already in the field.
    bool MidSentence = false;
    // Text before the cursor in the focused field; may be empty.
    std::string BeforeCursor;
    // A space should separate the new text from the text before the cursor.
    bool NeedsLeadingSpace = false;
    // May be empty: then only the built-in proper nouns keep their capital.
    ProperNounTest IsProperNoun;
    // The "ai_polish" step; may be empty, in which case the cleaned text is kept.
    PolishFunc Polish;
};

// Turns a raw recognition result into the text to insert; ctx is only handed to
// Polish. An empty result means nothing to insert.
std::string Process(const base::ContextPtr& ctx, std::string_view raw, const ProcessOptions& opts);

// True when a new sentence would start after text (also for the empty text, a
// text ending in a line break, or a last line that is only a list marker).
bool EndsWithSentencePunctuation(std::string_view text);

// From the text before the cursor: whether the dictation continues a sentence,
// and whether a space must separate it from that text.
struct CursorContext {
    bool MidSentence = false;
    bool NeedsLeadingSpace = false;

    bool operator==(const CursorContext&) const = default;
};
CursorContext AnalyzeCursorContext(std::string_view beforeCursor);

// The recognition prompt priming the recogniser with the dictionary's written
// forms (at most 32, first occurrences): "A, B." or empty without terms.
std::string BuildWhisperPrompt(const std::vector<config::DictionaryEntry>& dictionary);
// As BuildWhisperPrompt, followed by the last 15 words before the cursor.
std::string BuildWhisperPromptWithContext(const std::vector<config::DictionaryEntry>& dictionary,
                                          std::string_view beforeCursor);

}  // namespace orvane::postprocess
