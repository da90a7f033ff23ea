#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base {
namespace {

TEST(Utf8Test, CountsCodePointsAndUtf16Units) {
    struct Case {
        std::string text;
        size_t code_points;
        size_t utf16;
    } cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"caf\xC3\xA9", 4, 4},   // é: two bytes, one unit
        {"\xE2\x82\xAC", 1, 1},  // €: three bytes, one unit
        {"a\xF0\x9F\x98\x80"
         "b",
         3, 4},  // emoji outside the BMP: a surrogate pair
        {"\xFF"
         "a",
         2, 2},  // invalid byte reads as U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodePointCount(c.text), c.code_points) << c.text;
        EXPECT_EQ(UTF16Length(c.text), c.utf16) << c.text;
    }
}

TEST(Utf8Test, RoundTripAndValidity) {
    std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x9F\x8E\x89";
    EXPECT_TRUE(IsValidUTF8(text));
    EXPECT_EQ(FromCodePoints(ToCodePoints(text)), text);
    EXPECT_FALSE(IsValidUTF8("\xC3"));
    EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_EQ(FromCodePoints(ToCodePoints("a\xC3")), "a\xEF\xBF\xBD");
}

TEST(Utf8Test, TrimSpaceHandlesUnicodeSpace) {
    EXPECT_EQ(TrimSpace("  \t hi there \n"), "hi there");
    EXPECT_EQ(TrimSpace("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
    EXPECT_EQ(TrimSpace(" \r\n "), "");
    EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8Test, CaseMappingWalksCodePoints) {
    struct Case {
        std::string text, lower, upper;
    };
    for (const auto& c : std::vector<Case>{
             {"PT", "pt", "PT"},
             {"Ünïcode ÉTÉ", "ünïcode été", "ÜNÏCODE ÉTÉ"},
             {"Русский", "русский", "РУССКИЙ"},
             {"日本語 42", "日本語 42", "日本語 42"},
             {"a\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},  // invalid bytes become U+FFFD
             {"", "", ""},
         }) {
        EXPECT_EQ(ToLower(c.text), c.lower) << c.text;
        EXPECT_EQ(ToUpper(c.text), c.upper) << c.text;
    }
}

TEST(Utf8Test, GraphemeStartsKeepEachCharacterWhole) {
    struct Case {
        std::string text;
        std::vector<size_t> starts;
    };
    for (const auto& c : std::vector<Case>{
             {"", {}},
             {"ab", {0, 1}},
             {"e\u0301x", {0, 3}},                                      // a combining accent stays with its letter
             {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {0, 8}},      // two flags, each two regional indicators
             {"a\U0001F44D\U0001F3FDb", {0, 1, 9}},                     // a thumb with its skin tone
             {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", {0, 18}},  // a family joined by ZWJ
             {"\r\nx", {0, 2}},
             {"\u65E5\u672C", {0, 3}},
             {"\xFF\xFE", {0, 1}},  // invalid bytes, one each
         }) {
        EXPECT_EQ(GraphemeStarts(c.text), c.starts) << c.text;
    }
}

}  // namespace
}  // namespace orvane::base
