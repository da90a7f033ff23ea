#include "base/utf8.h"

#include <utf8proc.h>

namespace orvane::base {

char32_t DecodeRune(std::string_view text, size_t& pos) {
    utf8proc_int32_t cp = 0;
    auto rest = text.substr(pos);
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                              static_cast<utf8proc_ssize_t>(rest.size()), &cp);
    if (n <= 0) {
        pos += 1;
        return kReplacementChar;
    }
    pos += static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

void AppendRune(std::string& out, char32_t cp) {
    if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) cp = kReplacementChar;
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::u32string ToCodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) out.push_back(DecodeRune(text, pos));
    return out;
}

std::string FromCodePoints(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) AppendRune(out, cp);
    return out;
}

size_t CodePointCount(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) DecodeRune(text, pos);
    return count;
}

size_t UTF16Length(std::string_view text) {
    size_t units = 0;
    for (size_t pos = 0; pos < text.size();) units += DecodeRune(text, pos) > 0xFFFF ? 2 : 1;
    return units;
}

bool IsValidUTF8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        utf8proc_int32_t cp = 0;
        auto rest = text.substr(pos);
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                                  static_cast<utf8proc_ssize_t>(rest.size()), &cp);
        if (n <= 0) return false;
        pos += static_cast<size_t>(n);
    }
    return true;
}

std::string ToValidUTF8(std::string_view text) {
    if (IsValidUTF8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t pos = 0; pos < text.size();) AppendRune(out, DecodeRune(text, pos));
    return out;
}

bool IsSpace(char32_t cp) {
    switch (cp) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
            return true;
        default:
            break;
    }
    if (cp < 0x80) return false;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string TrimSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t next = start;
        if (!IsSpace(DecodeRune(text, next))) break;
        start = next;
    }
    size_t end = start;
    for (size_t pos = start; pos < text.size();) {
        bool space = IsSpace(DecodeRune(text, pos));
        if (!space) end = pos;
    }
    return std::string(text.substr(start, end - start));
}

std::vector<size_t> GraphemeStarts(std::string_view text) {
    std::vector<size_t> starts;
    utf8proc_int32_t state = 0;
    char32_t previous = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t at = pos;
        const char32_t cp = DecodeRune(text, pos);
        // The state carries what the rules need beyond the pair (flags in twos, emoji joined by ZWJ).
        if (at == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                        static_cast<utf8proc_int32_t>(cp), &state)) {
            starts.push_back(at);
        }
        previous = cp;
    }
    return starts;
}

namespace {

template <class Map>
std::string mapRunes(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        AppendRune(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(DecodeRune(text, pos)))));
    }
    return out;
}

}  // namespace

std::string ToLower(std::string_view text) {
    return mapRunes(text, utf8proc_tolower);
}

std::string ToUpper(std::string_view text) {
    return mapRunes(text, utf8proc_toupper);
}

}  // namespace orvane::base
