/*
 * Unicode helpers for the cleanup steps: character classes and case mapping come from utf8proc,
 * while decoding and the white space test come from base. The string functions walk UTF-8 one code
 * point at a time and keep invalid bytes as they are. Functions that return views give slices of
 * their argument, so the caller must keep that text alive.
 */
#include "postprocess/runes.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace orvane::postprocess {

namespace {

utf8proc_category_t category(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace

bool isLetter(char32_t cp) {
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

// Title-case letters such as U+01C5 count as letters but not as upper case.
bool isUpper(char32_t cp) {
    return category(cp) == UTF8PROC_CATEGORY_LU;
}

// Decimal digits only; superscripts and Roman numeral characters belong to other categories.
bool isDigit(char32_t cp) {
    return category(cp) == UTF8PROC_CATEGORY_ND;
}

// Maps one code point to one code point, so a mapping that needs several characters is not
// expanded.
char32_t toUpper(char32_t cp) {
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

char32_t toLower(char32_t cp) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::string toLowerString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t cp = base::DecodeRune(text, pos);
        char32_t lower = toLower(cp);
        // Copying the source bytes keeps an invalid byte intact; appending its decoded U+FFFD
        // would replace it. A changed letter may differ in length, as the Kelvin sign shrinks from
        // three bytes to one, so offsets into text do not carry over.
        if (lower == cp) {
            out.append(text.substr(start, pos - start));
        } else {
            base::AppendRune(out, lower);
        }
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    // npos means that the scan is between words, so runs of blanks produce no empty entries.
    size_t wordStart = std::string_view::npos;
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        bool space = base::IsSpace(base::DecodeRune(text, pos));
        if (space && wordStart != std::string_view::npos) {
            out.push_back(text.substr(wordStart, start - wordStart));
            wordStart = std::string_view::npos;
        } else if (!space && wordStart == std::string_view::npos) {
            wordStart = start;
        }
    }
    // A word that reaches the end of the text has no blank after it to close it.
    if (wordStart != std::string_view::npos) out.push_back(text.substr(wordStart));
    return out;
}

Rune firstRune(std::string_view text) {
    if (text.empty()) return {};
    size_t pos = 0;
    char32_t cp = base::DecodeRune(text, pos);
    return {cp, pos};
}

Rune lastRune(std::string_view text) {
    if (text.empty()) return {};
    // Step back over at most three continuation bytes to the lead byte; when the
    // bytes from there do not decode to exactly the tail, the last byte stands alone.
    size_t start = text.size() - 1;
    for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i) --start;
    size_t pos = start;
    char32_t cp = base::DecodeRune(text, pos);
    // For "é" (C3 A9) the scan steps back to C3 and decodes both bytes. For "a" followed by a
    // stray 80, decoding from "a" stops short of the end, so the stray byte is returned alone with
    // size 1.
    if (pos == text.size()) return {cp, text.size() - start};
    return {base::kReplacementChar, 1};
}

std::string mapFirstRune(std::string_view text, char32_t (*map)(char32_t)) {
    Rune first = firstRune(text);
    if (first.size == 0) return std::string(text);
    char32_t mapped = map(first.cp);
    if (mapped == first.cp) return std::string(text);
    std::string out;
    base::AppendRune(out, mapped);
    out.append(text.substr(first.size));
    return out;
}

// Compares single bytes, so set should hold ASCII characters only.
std::string_view trimLeftChars(std::string_view text, std::string_view set) {
    size_t start = text.find_first_not_of(set);
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view trimRightChars(std::string_view text, std::string_view set) {
    size_t end = text.find_last_not_of(set);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view trimRightSpaceView(std::string_view text) {
    while (!text.empty()) {
        Rune last = lastRune(text);
        if (!base::IsSpace(last.cp)) break;
        text.remove_suffix(last.size);
    }
    return text;
}

std::string_view trimSpaceView(std::string_view text) {
    while (!text.empty()) {
        Rune first = firstRune(text);
        if (!base::IsSpace(first.cp)) break;
        text.remove_prefix(first.size);
    }
    return trimRightSpaceView(text);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern would match at the same position forever.
    if (from.empty()) return;
    std::string out;
    size_t pos = 0;
    // Matches are taken from left to right and inserted text is not searched again: replacing "aa"
    // by "a" in "aaa" gives "aa".
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    // With a non-empty pattern, pos is still 0 only when nothing matched.
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

}  // namespace orvane::postprocess
