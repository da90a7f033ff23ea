// The user dictionary, voice snippets and the recognition prompt.
#include <re2/re2.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "postprocess/runes.h"

namespace orvane::postprocess {

namespace {

// This class goes into a pattern unescaped, in place of each apostrophe, so it must stay a valid
// RE2 character class.
constexpr std::string_view kApostropheClass = "['’‘]";
constexpr std::string_view kWordBoundary = "\\b";
// RE2 has no lookaround, so a guard has to consume the neighbouring character. Each guard is
// therefore a capture group of its own, and a start guard pushes the phrase from group 1 to group
// 2. The ^ and $ branches let a phrase match at the very start or end of the text.
constexpr std::string_view kStartGuardPunct = "(^|[\\s(\\[{\"'])";
constexpr std::string_view kStartGuardWord = "(^|[^\\p{L}\\p{N}_])";
constexpr std::string_view kEndGuardPunct = "($|[\\s.,!?;:)\\]}\"'])";
constexpr std::string_view kEndGuardWord = "($|[^\\p{L}\\p{N}_])";

constexpr size_t kMaxPromptTerms = 32;
constexpr size_t kPromptContextWords = 15;

// Enough for any realistic dictionary, so a dictation never recompiles its
// patterns; the least recently used pattern goes when a new one does not fit.
constexpr size_t kPatternCacheCapacity = 1024;

// Mirrors what RE2's \b treats as a word character, which is ASCII only. A phrase edge such as "é"
// returns false here and gets an explicit guard instead.
bool isASCIIWordRune(char32_t cp) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
}

// A cache of compiled patterns shared by all threads. The lock covers only the
// lookup and the insertion; compiling happens outside it.
class PatternCache {
public:
    // Returns null for a phrase that does not compile. The shared pointer keeps a pattern alive
    // for a caller still matching with it, even if another thread evicts the entry meanwhile.
    std::shared_ptr<const DictionaryPattern> get(std::string_view phrase, bool caseSensitive) {
        // The leading digit separates the two patterns one phrase can have: "1Foo" is
        // case-sensitive, "0Foo" is not.
        std::string key = (caseSensitive ? "1" : "0") + std::string(phrase);
        {
            std::lock_guard lock(mu_);
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                // Splicing moves the node without invalidating iterators, so the position stored
                // in the slot stays correct.
                order_.splice(order_.begin(), order_, it->second.position);
                return it->second.pattern;
            }
        }
        std::shared_ptr<const DictionaryPattern> pattern;
        if (auto built = buildDictionaryRegex(phrase, caseSensitive)) {
            pattern = std::make_shared<const DictionaryPattern>(std::move(*built));
        }
        std::lock_guard lock(mu_);
        // Another thread may have added the same key while this one was compiling. Pushing it
        // again would put a second copy in the list without a matching map entry, and the two
        // containers would drift apart.
        if (entries_.contains(key)) return pattern;
        order_.push_front(key);
        entries_.emplace(std::move(key), Slot{pattern, order_.begin()});
        // One insertion can exceed the limit by one entry at most, so a single removal is enough.
        // The map entry goes first because its key is read from the list's last node.
        if (entries_.size() > kPatternCacheCapacity) {
            entries_.erase(order_.back());
            order_.pop_back();
        }
        return pattern;
    }

private:
    struct Slot {
        // Null when the phrase does not compile, so it is not retried per dictation.
        std::shared_ptr<const DictionaryPattern> pattern;
        std::list<std::string>::iterator position;
    };

    std::mutex mu_;
    std::list<std::string> order_;  // most recently used first
    std::unordered_map<std::string, Slot> entries_;
};

// Closing punctuation and surrounding blanks are not part of a snippet trigger;
// blanks after the punctuation (" Sign off. ") are trimmed first as well.
std::string snippetKey(std::string_view text) {
    // Evaluated from the inside out: " Sign off. " becomes "Sign off.", then "Sign off", then
    // "sign off". The outer trim handles a blank before the punctuation, as in "sign off !". Text
    // made only of such punctuation gives an empty key.
    return toLowerString(trimSpaceView(trimRightChars(trimSpaceView(text), ".!?,;:")));
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.append(separator);
        out += part;
    }
    return out;
}

}  // namespace

bool isWordRune(char32_t cp) {
    return isLetter(cp) || isDigit(cp) || cp == U'_';
}

// Builds optional flag, left edge, phrase group and right edge, in that order. "C++" without case
// sensitivity becomes (?i)\b(C\+\+) followed by the punctuation end guard, because "+" is no word
// character and \b would not hold between it and a blank. Fails with RE2's message when the
// pattern is rejected.
base::Expected<DictionaryPattern> buildDictionaryRegex(std::string_view phrase, bool caseSensitive) {
    // Any of the three apostrophes in the text matches any of them in the phrase.
    std::string normalized(phrase);
    replaceAll(normalized, "\u2019", "'");
    replaceAll(normalized, "\u2018", "'");
    std::string escaped;
    size_t pieceStart = 0;
    // The pieces between apostrophes are quoted one by one, since quoting the whole would also
    // escape the class. "don't" gives "don", the class, then "t"; the text after the last
    // apostrophe is added below the loop.
    for (size_t quote; (quote = normalized.find('\'', pieceStart)) != std::string::npos; pieceStart = quote + 1) {
        escaped += RE2::QuoteMeta(std::string_view(normalized).substr(pieceStart, quote - pieceStart));
        escaped += kApostropheClass;
    }
    escaped += RE2::QuoteMeta(std::string_view(normalized).substr(pieceStart));

    DictionaryPattern result;
    std::string pattern = caseSensitive ? "" : "(?i)";
    char32_t first = firstRune(normalized).cp;
    if (isASCIIWordRune(first)) {
        pattern += kWordBoundary;
    } else {
        result.hasStartGroup = true;
        // A non-ASCII letter needs a neighbour that is no letter, number or underscore. A symbol
        // instead needs a blank, an opening bracket, a quote or the start of the text before it.
        pattern += isWordRune(first) ? kStartGuardWord : kStartGuardPunct;
    }
    pattern += "(" + escaped + ")";
    char32_t last = lastRune(normalized).cp;
    if (isASCIIWordRune(last)) {
        pattern += kWordBoundary;
    } else {
        result.hasEndGroup = true;
        pattern += isWordRune(last) ? kEndGuardWord : kEndGuardPunct;
    }

    RE2::Options options;
    // RE2 logs pattern errors by default; here the error travels back in the result instead.
    options.set_log_errors(false);
    result.re = std::make_unique<RE2>(pattern, options);
    if (!result.re->ok()) return base::Fail(result.re->error());
    return result;
}

std::shared_ptr<const DictionaryPattern> cachedDictionaryPattern(std::string_view phrase, bool caseSensitive) {
    // Created on first use, which the language makes thread-safe, and shared by all callers.
    static PatternCache cache;
    return cache.get(phrase, caseSensitive);
}

// Entries are applied one after another to the same text, so a later entry sees what earlier ones
// wrote. The order of the passes therefore affects the result.
std::string applyDictionary(std::string_view text, const std::vector<config::DictionaryEntry>& entries) {
    if (entries.empty()) return std::string(text);

    // Longer spoken forms first, so a phrase is replaced as a whole before its
    // parts are looked at; entries without a spoken form come last.
    std::vector<std::pair<size_t, const config::DictionaryEntry*>> order;
    order.reserve(entries.size());
    for (const auto& entry : entries) order.emplace_back(base::CodePointCount(trimSpaceView(entry.Spoken)), &entry);
    // The stable sort keeps the list order for entries of equal length, so ties resolve the same
    // way each time.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::string current(text);
    for (const auto& [length, entry] : order) {
        std::string_view phrase = trimSpaceView(entry->Spoken);
        // Without a spoken form the entry matches its own written form. If it ignores case, this
        // corrects capitals: "json" becomes "JSON".
        if (phrase.empty()) phrase = trimSpaceView(entry->Written);
        if (phrase.empty() || entry->Written.empty()) continue;
        auto pattern = cachedDictionaryPattern(phrase, entry->CaseSensitive);
        if (!pattern) continue;

        const RE2& re = *pattern->re;
        const int group = pattern->phraseGroup();
        // Slots for the whole match, a possible start guard and the phrase. The end guard's group
        // comes after the phrase and is not requested.
        re2::StringPiece match[3];
        // The input and the match pieces point into the current text, so it must not change until
        // the loop is done; replacements collect in a separate string.
        const re2::StringPiece input(current);
        std::string rebuilt;
        size_t copied = 0;
        size_t searchFrom = 0;
        bool replaced = false;
        // Matches never overlap; only the phrase group is replaced, so the
        // characters a guard matched stay in the text.
        while (searchFrom <= current.size() &&
               re.Match(input, searchFrom, current.size(), RE2::UNANCHORED, match, group + 1)) {
            size_t groupStart = static_cast<size_t>(match[group].data() - input.data());
            rebuilt.append(current, copied, groupStart - copied);
            rebuilt += entry->Written;
            copied = groupStart + match[group].size();
            replaced = true;
            // Resumes after the whole match, guards included. The phrase is never empty, so each
            // round moves forward and the loop ends.
            searchFrom = static_cast<size_t>(match[0].data() - input.data()) + match[0].size();
        }
        if (!replaced) continue;
        rebuilt.append(current, copied, std::string::npos);
        current = std::move(rebuilt);
    }
    return current;
}

// The whole dictation has to equal a trigger; a trigger inside a longer sentence does not count.
// When two snippets share a key, the first in the list wins.
std::optional<std::string> matchSnippet(std::string_view text, const std::vector<config::SnippetEntry>& snippets) {
    if (snippets.empty()) return std::nullopt;
    std::string key = snippetKey(text);
    if (key.empty()) return std::nullopt;
    for (const auto& snippet : snippets) {
        std::string trigger = snippetKey(snippet.Trigger);
        if (!trigger.empty() && trigger == key) return snippet.Expansion;
    }
    return std::nullopt;
}

// Gathers up to 32 distinct written forms in dictionary order. Blank entries and repeats do not
// use up the limit, and forms that differ only in case count as distinct.
std::vector<std::string> collectDictionaryTerms(const std::vector<config::DictionaryEntry>& dictionary) {
    std::vector<std::string> terms;
    std::unordered_set<std::string> taken;
    for (const auto& entry : dictionary) {
        if (terms.size() == kMaxPromptTerms) break;
        std::string term(trimSpaceView(entry.Written));
        // The set stores its own copy, so the term can still be moved into the result afterwards.
        if (term.empty() || !taken.insert(term).second) continue;
        terms.push_back(std::move(term));
    }
    return terms;
}

std::string BuildWhisperPrompt(const std::vector<config::DictionaryEntry>& dictionary) {
    std::vector<std::string> terms = collectDictionaryTerms(dictionary);
    if (terms.empty()) return {};
    return joinStrings(terms, ", ") + ".";
}

// Puts the terms first and the last 15 words before the cursor after them. Terms "Foo" and "Bar"
// with the context "we met" give "Foo, Bar. we met". Either part is left out when it is empty.
std::string BuildWhisperPromptWithContext(const std::vector<config::DictionaryEntry>& dictionary,
                                          std::string_view beforeCursor) {
    std::vector<std::string_view> words = fields(beforeCursor);
    if (words.empty()) return BuildWhisperPrompt(dictionary);
    // Taking the smaller of the two counts keeps the start iterator inside the list when fewer
    // than 15 words exist.
    std::vector<std::string> tail(words.end() - static_cast<ptrdiff_t>(std::min(words.size(), kPromptContextWords)),
                                  words.end());
    std::vector<std::string> terms = collectDictionaryTerms(dictionary);
    if (terms.empty()) return joinStrings(tail, " ");
    return joinStrings(terms, ", ") + ". " + joinStrings(tail, " ");
}

}  // namespace orvane::postprocess
