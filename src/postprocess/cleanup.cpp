// The cleanup pipeline: Process and its steps, and the cursor-context tests.
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "postprocess/runes.h"

namespace orvane::postprocess {

namespace {

using WordSet = std::unordered_set<std::string_view>;

// Every pattern is compiled once, on first use, and only read afterwards.
struct Patterns {
    RE2 marker{
        "(?i)(\\[[A-Z0-9_ \\-]{2,32}\\]|\\((music|applause|laughter|sighs?|silence|coughing|breathing|inaudible|"
        "background noise|foreign|speaking [a-z]+)\\)|♪[^♪]*♪|\\*[a-zA-Z ]{2,20}\\*)"};
    RE2 fillerBetweenCommas{"(?i),\\s*\\b(?:um+|uh+m*|erm+|er+|hm+m*|mhm+|ah+)\\b\\s*,"};
    RE2 fillerAfterComma{"(?i)(,\\s*)\\b(?:um+|uh+m*|erm+|er+|hm+m*|mhm+|ah+)\\b(?:\\s+|$)"};
    RE2 fillerWord{"(?i)(?:^|\\s)\\b(?:um+|uh+m*|erm+|er+|hm+m*|mhm+|ah+)\\b[,;]?(?:\\s|$)"};
    RE2 spaceBeforePunct{"[ \\t]+([,.;:!?])([ \\t]+|$|[)\\]}\"'])"};
    RE2 doubledPunct{"([,;:])[ \\t]*([,.;:!?])"};
    RE2 blanks{"[ \\t]+"};
    RE2 listMarker{"^(?:[-*•>]+|\\d+[.)]|#{1,6})$"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Whole texts that recognisers produce from silence or noise in short recordings.
const WordSet& phantomPhrases() {
    static const WordSet set = {
        "thank you",
        "thank you.",
        "thank you!",
        "thank you so much.",
        "thank you for watching.",
        "thanks for watching.",
        "thanks for watching!",
        "you",
        "bye",
        "bye.",
        "bye-bye.",
        "ご視聴ありがとうございました",
        "ご視聴ありがとうございました。",
        "sous-titres réalisés par",
        // Credit lines of volunteer subtitles that recognisers learned from video.
        "subtitles by the amara.org community",
        "amara.org",
        "시청해주셔서 감사합니다.",
        "untertitel der amara.org-community",
    };
    return set;
}

const WordSet& abbreviations() {
    static const WordSet set = {
        "e.g", "i.e", "etc",    "vs",   "dr",  "mr",  "mrs",  "ms",  "prof", "sr",  "jr",  "st",
        "fig", "no",  "approx", "dept", "inc", "ltd", "corp", "jan", "feb",  "mar", "apr", "jun",
        "jul", "aug", "sep",    "sept", "oct", "nov", "dec",  "u.s", "u.k",  "a.m", "p.m",
    };
    return set;
}

// Words that lose a capital after a comma or when continuing a sentence.
const WordSet& commonWords() {
    static const WordSet set = {
        "the",         "a",       "an",        "and",      "or",        "but",      "so",      "yet",     "for",
        "nor",         "since",   "because",   "although", "though",    "while",    "whereas", "unless",  "until",
        "when",        "where",   "which",     "that",     "this",      "these",    "those",   "with",    "from",
        "into",        "onto",    "about",     "after",    "before",    "during",   "without", "within",  "through",
        "between",     "however", "therefore", "also",     "just",      "then",     "than",    "still",   "even",
        "only",        "very",    "really",    "actually", "basically", "probably", "maybe",   "already", "always",
        "never",       "often",   "sometimes", "usually",  "here",      "there",    "now",     "today",   "tomorrow",
        "yesterday",   "please",  "thanks",    "yes",      "no",        "not",      "is",      "are",     "was",
        "were",        "be",      "been",      "being",    "have",      "has",      "had",     "do",      "does",
        "did",         "will",    "would",     "shall",    "should",    "can",      "could",   "may",     "might",
        "must",        "he",      "she",       "it",       "we",        "they",     "you",     "my",      "your",
        "his",         "her",     "its",       "our",      "their",     "me",       "him",     "us",      "them",
        "capitalized", "started", "speaking",  "speech",   "sentence",  "word",     "first",   "second",  "third",
        "next",        "last",    "other",     "another",  "some",      "any",      "all",     "both",    "each",
        "every",       "many",    "much",      "more",     "most",      "few",      "several",
    };
    return set;
}

// Capitalised words that keep their capital (exact case).
const WordSet& properNouns() {
    static const WordSet set = {
        "Monday",  "Tuesday", "Wednesday", "Thursday", "Friday",     "Saturday", "Sunday",   "January",  "February",
        "April",   "June",    "July",      "August",   "September",  "October",  "November", "December", "English",
        "Spanish", "French",  "German",    "Italian",  "Portuguese", "Japanese", "Chinese",  "Korean",   "Russian",
        "Arabic",  "Hebrew",  "Hindi",     "American", "European",   "British",
    };
    return set;
}

constexpr std::string_view kWordEndPunct = ".,!?;:)]}\"'";
constexpr std::string_view kStutterPunct = ",.;:!?\"'";
constexpr std::string_view kSentenceMarks = ",.;:!?";

bool containsAny(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

bool endsWithAny(std::string_view text, std::string_view chars) {
    return !text.empty() && chars.find(text.back()) != std::string_view::npos;
}

std::string collapseBlanks(std::string text) {
    RE2::GlobalReplace(&text, patterns().blanks, " ");
    return text;
}

std::string stutterCore(std::string_view word) {
    return toLowerString(trimRightChars(trimLeftChars(word, kStutterPunct), kStutterPunct));
}

// A word ends at a space, tab, CR or LF.
bool isWordBreak(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimTrailingBlanks(std::string_view text) {
    return trimRightChars(text, " \t");
}

}  // namespace

std::string stripArtifacts(std::string_view text) {
    std::string s(text);
    RE2::GlobalReplace(&s, patterns().marker, " ");
    replaceAll(s, "\r\n", "\n");
    replaceAll(s, "\u200B", "");
    return std::string(trimSpaceView(collapseBlanks(std::move(s))));
}

bool isLikelyHallucination(std::string_view text, std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero() || duration > std::chrono::milliseconds(1800)) return false;
    return phantomPhrases().contains(toLowerString(trimSpaceView(text)));
}

std::string removeFillers(std::string_view text) {
    const Patterns& p = patterns();
    std::string s(text);
    RE2::GlobalReplace(&s, p.fillerBetweenCommas, ", ");
    RE2::GlobalReplace(&s, p.fillerAfterComma, "\\1");
    // Adjacent fillers share the blank between them, so one pass removes only
    // every other one.
    for (int pass = 0; pass < 4; ++pass) {
        std::string before = s;
        RE2::GlobalReplace(&s, p.fillerWord, " ");
        if (s == before) break;
    }
    s = std::string(trimSpaceView(collapseBlanks(std::move(s))));
    return std::string(trimSpaceView(trimLeftChars(s, ",;: ")));
}

std::string collapseStutters(std::string_view text, const std::vector<config::DictionaryEntry>& dictionary) {
    std::vector<std::string_view> words = fields(text);
    if (words.size() < 2) return std::string(text);

    // A dictionary phrase that doubles a word keeps that word doubled.
    std::unordered_set<std::string> protectedWords;
    for (const auto& entry : dictionary) {
        std::string spoken = toLowerString(entry.Spoken);
        std::vector<std::string_view> parts = fields(spoken);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i] == parts[i + 1]) protectedWords.emplace(parts[i]);
        }
    }

    std::vector<std::string_view> kept;
    for (std::string_view word : words) {
        if (!kept.empty()) {
            std::string core = stutterCore(word);
            bool exempt = core.empty() || core == "had" || core == "that" || core == "slash" || core == "dot" ||
                          protectedWords.contains(core);
            if (!exempt && core == stutterCore(kept.back())) {
                // The repetition's punctuation survives.
                if (!endsWithAny(kept.back(), kSentenceMarks) && endsWithAny(word, kSentenceMarks)) {
                    kept.back() = word;
                }
                continue;
            }
        }
        kept.push_back(word);
    }

    std::string out;
    for (std::string_view word : kept) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

std::string capitalizeSentences(std::string_view text, bool capitalizeFirst) {
    std::string out;
    out.reserve(text.size());
    bool capitalizeNext = capitalizeFirst;
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t cp = base::DecodeRune(text, pos);
        if (capitalizeNext && isLetter(cp)) {
            base::AppendRune(out, toUpper(cp));
            capitalizeNext = false;
        } else {
            // A sentence that begins with a number is not capitalised further on.
            if (isLetter(cp) || isDigit(cp)) capitalizeNext = false;
            out.append(text.substr(start, pos - start));
        }
        if (cp == U'.' || cp == U'!' || cp == U'?') {
            size_t next = pos;
            if (pos == text.size() || base::IsSpace(base::DecodeRune(text, next))) capitalizeNext = true;
        }
    }
    return out;
}

std::string cleanPunctuationAndCase(std::string_view text, bool capitalizeFirst) {
    const Patterns& p = patterns();
    std::string s(text);
    RE2::GlobalReplace(&s, p.doubledPunct, "\\2");
    RE2::GlobalReplace(&s, p.spaceBeforePunct, "\\1\\2");
    s = std::string(trimSpaceView(collapseBlanks(std::move(s))));
    if (s.empty()) return s;
    return capitalizeSentences(s, capitalizeFirst);
}

bool shouldPreserveCapital(std::string_view word, const std::vector<config::DictionaryEntry>& dictionary,
                           const ProperNounTest& isProperNoun) {
    std::string_view w = trimRightChars(word, kWordEndPunct);
    if (w.empty()) return true;
    Rune first = firstRune(w);
    if (!isUpper(first.cp)) return true;
    if (containsAny(w, "/\\_+#@:")) return true;
    for (size_t pos = first.size; pos < w.size();) {
        char32_t cp = base::DecodeRune(w, pos);
        if (isUpper(cp) || isDigit(cp)) return true;
    }

    std::string apostrophes(w);
    replaceAll(apostrophes, "\u2019", "'");
    replaceAll(apostrophes, "\u2018", "'");
    if (apostrophes == "I" || apostrophes == "I'd" || apostrophes == "I'm" || apostrophes == "I'll" ||
        apostrophes == "I've") {
        return true;
    }

    for (const auto& entry : dictionary) {
        for (std::string_view written : fields(entry.Written)) {
            if (trimRightChars(written, kWordEndPunct) == w) return true;
        }
    }

    std::string lower = toLowerString(w);
    if (commonWords().contains(lower)) return false;
    if (properNouns().contains(w)) return true;
    if (!isProperNoun) return false;
    return isProperNoun(std::string(w));
}

std::string lowercaseFirstRune(std::string_view word) {
    if (!isUpper(firstRune(word).cp)) return std::string(word);
    return mapFirstRune(word, toLower);
}

std::string lowercaseLeadingWordIfSafe(std::string_view text, const std::vector<config::DictionaryEntry>& dictionary,
                                       const ProperNounTest& isProperNoun) {
    if (text.empty() || !isUpper(firstRune(text).cp)) return std::string(text);
    size_t end = 0;
    while (end < text.size() && !isWordBreak(text[end])) ++end;
    std::string_view word = text.substr(0, end);
    if (shouldPreserveCapital(word, dictionary, isProperNoun)) return std::string(text);
    return lowercaseFirstRune(word) + std::string(text.substr(end));
}

std::string fixCommaCapitals(std::string_view text, const std::vector<config::DictionaryEntry>& dictionary,
                             const ProperNounTest& isProperNoun) {
    if (text.find(',') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, comma + 1 - pos));
        size_t wordStart = comma + 1;
        while (wordStart < text.size() && (text[wordStart] == ' ' || text[wordStart] == '\t')) ++wordStart;
        out.append(text.substr(comma + 1, wordStart - comma - 1));
        pos = wordStart;
        // A comma with no blank after it (a thousands separator) is left alone.
        if (wordStart == comma + 1 || wordStart == text.size() || !isUpper(firstRune(text.substr(wordStart)).cp)) {
            continue;
        }
        size_t wordEnd = wordStart;
        while (wordEnd < text.size() && text[wordEnd] != ',' && !isWordBreak(text[wordEnd])) ++wordEnd;
        std::string_view word = text.substr(wordStart, wordEnd - wordStart);
        if (shouldPreserveCapital(word, dictionary, isProperNoun)) {
            out.append(word);
        } else {
            out += lowercaseFirstRune(word);
        }
        pos = wordEnd;
    }
    return out;
}

std::string maybePrependSpace(std::string_view text, bool leadingSpace) {
    if (!leadingSpace || text.empty()) return std::string(text);
    char32_t first = firstRune(text).cp;
    if (base::IsSpace(first) || std::u32string_view(U",.!?;:)]}").find(first) != std::u32string_view::npos) {
        return std::string(text);
    }
    return " " + std::string(text);
}

std::string Process(const base::ContextPtr& ctx, std::string_view raw, const ProcessOptions& opts) {
    const config::Config& cfg = opts.Config;
    std::string text = stripArtifacts(raw);
    if (text.empty() || isLikelyHallucination(text, opts.AudioDuration)) return {};
    if (cfg.CleanupMode == "raw") return text;

    const bool midCasing = opts.MidSentence && cfg.SmartMidSentenceCasing;
    const bool leadingSpace = opts.NeedsLeadingSpace && cfg.SmartMidSentenceCasing;

    if (cfg.RemoveFillers) text = removeFillers(text);
    text = collapseStutters(text, cfg.Dictionary);
    text = cleanPunctuationAndCase(text, !midCasing);
    if (text.empty()) return {};
    text = applySpokenFormatting(text);
    if (text.empty()) return {};
    if (midCasing) text = lowercaseLeadingWordIfSafe(text, cfg.Dictionary, opts.IsProperNoun);
    if (cfg.SmartMidSentenceCasing) text = fixCommaCapitals(text, cfg.Dictionary, opts.IsProperNoun);
    text = applyDictionary(text, cfg.Dictionary);

    if (auto expansion = matchSnippet(text, cfg.Snippets)) return maybePrependSpace(*expansion, leadingSpace);

    if (cfg.CleanupMode == "ai_polish" && opts.Polish) {
        if (cfg.SmartMidSentenceCasing && (midCasing || !trimSpaceView(opts.BeforeCursor).empty())) {
            text = opts.Polish(ctx, text, opts.AIKey, opts.BeforeCursor, !midCasing, cfg);
        } else {
            text = opts.Polish(ctx, text, opts.AIKey, std::string(), true, cfg);
        }
    }
    return maybePrependSpace(trimSpaceView(text), leadingSpace);
}

bool EndsWithSentencePunctuation(std::string_view text) {
    if (text.empty()) return true;
    text = trimTrailingBlanks(text);
    if (text.empty() || text.back() == '\n' || text.back() == '\r') return true;

    size_t lineStart = text.find_last_of("\r\n");
    std::string_view line = trimSpaceView(lineStart == std::string_view::npos ? text : text.substr(lineStart + 1));
    if (line.empty() || RE2::FullMatch(line, patterns().listMarker)) return true;

    auto trimClosers = [](std::string_view s) {
        while (!s.empty()) {
            Rune last = lastRune(s);
            if (std::u32string_view(U")]}\u201D\u2019").find(last.cp) == std::u32string_view::npos) break;
            s.remove_suffix(last.size);
        }
        return s;
    };
    line = trimClosers(line);
    if (line.empty()) return true;
    while (!line.empty() && (line.back() == '"' || line.back() == '\'')) {
        char32_t before = lastRune(line.substr(0, line.size() - 1)).cp;
        if (before != U'.' && before != U'!' && before != U'?' && before != U'…') break;
        line = trimClosers(line.substr(0, line.size() - 1));
    }
    if (line.empty()) return true;

    char32_t last = lastRune(line).cp;
    if (last == U'!' || last == U'?' || last == U'…') return true;
    if (last != U'.') return false;

    // The word before the final period decides: an abbreviation or an initial
    // does not end a sentence.
    std::string_view rest = line.substr(0, line.size() - 1);
    size_t runStart = rest.size();
    while (runStart > 0) {
        Rune r = lastRune(rest.substr(0, runStart));
        if (r.cp != U'.' && !isLetter(r.cp)) break;
        runStart -= r.size;
    }
    std::string run = toLowerString(rest.substr(runStart));
    if (run.empty()) return true;
    if (abbreviations().contains(run)) return false;
    if (run.size() == 1 && run[0] >= 'a' && run[0] <= 'z') return false;
    return true;
}

CursorContext AnalyzeCursorContext(std::string_view beforeCursor) {
    std::string_view trimmed = trimTrailingBlanks(beforeCursor);
    if (trimmed.empty() || trimmed.back() == '\n' || trimmed.back() == '\r') return {};
    CursorContext result;
    result.MidSentence = !EndsWithSentencePunctuation(beforeCursor);
    char32_t last = lastRune(beforeCursor).cp;
    result.NeedsLeadingSpace =
        !base::IsSpace(last) && std::u32string_view(U"([{\"'`/-_@#$~").find(last) == std::u32string_view::npos;
    return result;
}

}  // namespace orvane::postprocess
