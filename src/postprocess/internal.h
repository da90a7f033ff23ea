// The individual steps of the cleanup pipeline, exposed for the pipeline's own
// sources and its tests. Pure functions, safe on any thread; nothing fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "config/config.h"
#include "postprocess/postprocess.h"

namespace orvane::postprocess {

// --- Cleanup steps ---

// Non-speech markers become a space; CR LF becomes LF; zero-width spaces go;
// runs of blanks become one space; white space is trimmed at both ends.
std::string stripArtifacts(std::string_view text);
// A short recording (more than 0, at most 1.8 s) whose whole text is a phantom phrase.
bool isLikelyHallucination(std::string_view text, std::chrono::nanoseconds duration);
std::string removeFillers(std::string_view text);
std::string collapseStutters(std::string_view text, const std::vector<config::DictionaryEntry>& dictionary);
std::string cleanPunctuationAndCase(std::string_view text, bool capitalizeFirst);
std::string capitalizeSentences(std::string_view text, bool capitalizeFirst);
bool shouldPreserveCapital(std::string_view word, const std::vector<config::DictionaryEntry>& dictionary,
                           const ProperNounTest& isProperNoun);
std::string lowercaseFirstRune(std::string_view word);
std::string lowercaseLeadingWordIfSafe(std::string_view text, const std::vector<config::DictionaryEntry>& dictionary,
                                       const ProperNounTest& isProperNoun);
std::string fixCommaCapitals(std::string_view text, const std::vector<config::DictionaryEntry>& dictionary,
                             const ProperNounTest& isProperNoun);
std::string maybePrependSpace(std::string_view text, bool leadingSpace);

// --- Dictionary and snippets ---

// One compiled dictionary pattern; the phrase is group 2 behind a start guard
// group, else group 1.
struct DictionaryPattern {
    std::unique_ptr<RE2> re;
    bool hasStartGroup = false;
    bool hasEndGroup = false;

    int phraseGroup() const { return hasStartGroup ? 2 : 1; }
};

// A letter, a decimal digit or "_".
bool isWordRune(char32_t cp);
// Fails with RE2's message when the phrase cannot be compiled (invalid UTF-8, too large).
base::Expected<DictionaryPattern> buildDictionaryRegex(std::string_view phrase, bool caseSensitive);
// buildDictionaryRegex through a bounded, thread-safe cache keyed by phrase and
// case flag; null when the phrase does not compile.
std::shared_ptr<const DictionaryPattern> cachedDictionaryPattern(std::string_view phrase, bool caseSensitive);
std::string applyDictionary(std::string_view text, const std::vector<config::DictionaryEntry>& entries);
// The expansion of the first snippet whose trigger equals the whole text,
// ignoring case, closing punctuation and surrounding blanks.
std::optional<std::string> matchSnippet(std::string_view text, const std::vector<config::SnippetEntry>& snippets);
std::vector<std::string> collectDictionaryTerms(const std::vector<config::DictionaryEntry>& dictionary);

// --- Spoken formatting ---

// A token split into leading punctuation, core and trailing punctuation.
struct TokenParts {
    std::string_view lead;
    std::string_view core;
    std::string_view trail;
};
TokenParts splitTokenPunct(std::string_view token);
bool isValidPathSeg(std::string_view core);
std::string uppercaseFirstLetter(std::string_view token);
std::string formatSpokenSlashesAndURLs(std::string_view line);
std::string formatSpokenNewlines(std::string_view text);
std::string applySpokenFormatting(std::string_view text);

// --- AI polish ---

// The last count code points of text (all of it when shorter; empty for count <= 0).
std::string_view trailingRunes(std::string_view text, int count);
// The answer without a leading copy of the trimmed context, when the copy is
// followed by white space or punctuation; otherwise the answer unchanged.
std::string stripEchoedContextPrefix(std::string_view answer, std::string_view context);
// text as a double-quoted string: quotes, backslashes, control and non-printable
// characters and invalid bytes written as backslash escapes.
std::string quoteText(std::string_view text);
// Scheme, host and port of endpoint, or the local default server's address when
// endpoint is empty or has no scheme or host.
std::string ollamaBaseURL(std::string_view endpoint);

}  // namespace orvane::postprocess
