#include "platform/linux/proper_nouns.h"

#include <utf8proc.h>
#include <hunspell/hunspell.hxx>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

// Words that are never proper nouns, however they are written.
const std::unordered_set<std::string_view>& stopWords() {
    static const std::unordered_set<std::string_view> words{
        "the",    "a",     "an",    "and",  "or",    "but",   "since", "because", "which",       "that",
        "this",   "these", "those", "is",   "are",   "was",   "were",  "be",      "been",        "being",
        "have",   "has",   "had",   "do",   "does",  "did",   "will",  "would",   "can",         "could",
        "should", "may",   "might", "must", "if",    "when",  "while", "where",   "who",         "whom",
        "whose",  "what",  "why",   "how",  "to",    "of",    "in",    "on",      "at",          "by",
        "for",    "with",  "from",  "as",   "into",  "about", "than",  "then",    "so",          "not",
        "no",     "yes",   "just",  "also", "only",  "still", "even",  "very",    "more",        "most",
        "some",   "any",   "all",   "each", "every", "here",  "there", "now",     "capitalized",
    };
    return words;
}

// Words that always are: days, months (but not "march"; "may" is a stop word) and
// language names.
const std::unordered_set<std::string_view>& alwaysProper() {
    static const std::unordered_set<std::string_view> words{
        "monday",   "tuesday", "wednesday", "thursday", "friday", "saturday",  "sunday",     "january",
        "february", "april",   "june",      "july",     "august", "september", "october",    "november",
        "december", "english", "spanish",   "french",   "german", "italian",   "portuguese", "japanese",
        "chinese",  "korean",  "russian",   "hebrew",   "arabic",
    };
    return words;
}

bool isAlphanumeric(char32_t cp) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string lowerCase(std::string_view text) {
    std::u32string cps = base::ToCodePoints(text);
    for (auto& cp : cps) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    return base::FromCodePoints(cps);
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string TrimToToken(std::string_view word) {
    const std::u32string cps = base::ToCodePoints(word);
    size_t begin = 0, end = cps.size();
    while (begin < end && !isAlphanumeric(cps[begin])) ++begin;
    while (end > begin && !isAlphanumeric(cps[end - 1])) --end;
    return base::FromCodePoints(std::u32string_view(cps).substr(begin, end - begin));
}

ProperNouns::ProperNouns(const std::string& dictionaryDir) {
    const std::filesystem::path dir(dictionaryDir);
    const auto aff = dir / "en_US.aff";
    const auto dic = dir / "en_US.dic";
    std::error_code ec;
    if (std::filesystem::exists(aff, ec) && std::filesystem::exists(dic, ec)) {
        speller_ = std::make_unique<Hunspell>(aff.c_str(), dic.c_str());
    }
}

ProperNouns::~ProperNouns() = default;

bool ProperNouns::IsProperNoun(std::string_view word) {
    if (word.empty()) return false;
    std::lock_guard lock(mu_);
    const std::string token = TrimToToken(word);
    if (token.empty()) return false;
    const std::string key = lowerCase(token);
    if (stopWords().contains(key)) return false;
    if (alwaysProper().contains(key)) return true;
    // Known only capitalized: a name.
    if (speller_ && isASCII(token)) return !speller_->spell(key) && speller_->spell(token);
    return false;
}

}  // namespace orvane::platform::desktop
