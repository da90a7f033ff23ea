// Code-point helpers shared by the cleanup steps. Letters, digits and case come
// from utf8proc; invalid bytes read as U+FFFD, one byte at a time, and are copied
// through unchanged wherever a step does not rewrite them. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::postprocess {

// Unicode letter (categories Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t cp);
// Upper-case letter (category Lu).
bool isUpper(char32_t cp);
// Decimal digit (category Nd).
bool isDigit(char32_t cp);
char32_t toUpper(char32_t cp);
char32_t toLower(char32_t cp);

// Every code point lower-cased by its simple mapping.
std::string toLowerString(std::string_view text);

// The maximal runs of non-white-space code points, in order.
std::vector<std::string_view> fields(std::string_view text);

// The first code point and its length in bytes; (0, 0) for the empty text.
struct Rune {
    char32_t cp = 0;
    size_t size = 0;
};
Rune firstRune(std::string_view text);
// The last code point and its length in bytes; (0, 0) for the empty text.
Rune lastRune(std::string_view text);

// The text with its first code point replaced by map(first code point).
std::string mapFirstRune(std::string_view text, char32_t (*map)(char32_t));

// Trimming of the ASCII characters in set.
std::string_view trimLeftChars(std::string_view text, std::string_view set);
std::string_view trimRightChars(std::string_view text, std::string_view set);
// Trimming of Unicode white space.
std::string_view trimSpaceView(std::string_view text);
std::string_view trimRightSpaceView(std::string_view text);

void replaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace orvane::postprocess
