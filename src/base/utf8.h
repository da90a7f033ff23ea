// UTF-8 helpers. Text is UTF-8 throughout the program; processing walks code
// points, while offsets reported by the desktop are counted in UTF-16 units.
// Invalid bytes decode as U+FFFD, one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at pos and advances pos past it.
char32_t DecodeRune(std::string_view text, size_t& pos);
// Appends the UTF-8 encoding of cp (surrogates and out-of-range values as U+FFFD).
void AppendRune(std::string& out, char32_t cp);

std::u32string ToCodePoints(std::string_view text);
std::string FromCodePoints(std::u32string_view cps);

size_t CodePointCount(std::string_view text);
// Length in UTF-16 code units (code points above U+FFFF count twice).
size_t UTF16Length(std::string_view text);
bool IsValidUTF8(std::string_view text);
// The text with each byte that belongs to no valid UTF-8 sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string ToValidUTF8(std::string_view text);

// Unicode white space, as the trimming of settings and texts understands it.
bool IsSpace(char32_t cp);
// Removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view text);

// The byte offsets at which the text's grapheme clusters (the characters a reader
// sees: a letter with its accents, an emoji with its modifiers and joined parts, a
// flag) begin, in order; none for the empty text. Cutting the text at one of them
// never splits a character. An invalid byte is a cluster of its own.
std::vector<size_t> GraphemeStarts(std::string_view text);

// Every code point case-mapped by its simple mapping (invalid bytes become U+FFFD).
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

}  // namespace orvane::base
