#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"

namespace orvane::postprocess {
namespace {

using config::DictionaryEntry;
using config::SnippetEntry;

DictionaryEntry entry(std::string spoken, std::string written, bool caseSensitive = false) {
    return {"id", std::move(spoken), std::move(written), caseSensitive};
}

TEST(ApplyDictionaryTest, Examples) {
    struct Case {
        std::vector<DictionaryEntry> dict;
        std::string input;
        std::string want;
    } cases[] = {
        {{entry("chat gpt", "ChatGPT")}, "I asked Chat GPT.", "I asked ChatGPT."},
        {{entry("Jira", "JIRA", true)}, "the Jira board", "the JIRA board"},
        {{entry("Jira", "JIRA", true)}, "the jira board", "the jira board"},
        {{entry("", "iPhone")}, "my iphone", "my iPhone"},
        {{entry("  ", " iPhone ")}, "my iphone", "my  iPhone "},  // written exactly as stored
        {{entry("dont", "do not")}, "I don't know", "I don't know"},
        {{entry("don't", "do not")}, "I don’t know", "I do not know"},
        {{entry("don't", "do not")}, "I don‘t know", "I do not know"},
        {{entry("don’t", "do not")}, "I don't know", "I do not know"},
        {{entry("cat", "dog")}, "category cat", "category dog"},
        {{entry("e.g.", "for example")}, "see e.g. this", "see for example this"},
        {{entry("e.g.", "for example")}, "see e.g., this", "see for example, this"},
        {{entry("e.g.", "for example")}, "e.g.", "for example"},
        {{entry("e.g.", "for example")}, "see e.g.x", "see e.g.x"},
        {{entry("york", "Yorkshire"), entry("new york", "NYC")},
         "I love new york and york",
         "I love NYC and Yorkshire"},
        {{entry("café", "Café")}, "le café. cafés", "le Café. cafés"},
        {{entry("über", "Über")}, "überall über", "überall Über"},
        {{entry("#tag", "#Tag")}, "a #tag (#tag) x#tag", "a #Tag (#Tag) x#tag"},
        {{entry("c++", "C++")}, "I like c++, and c++17", "I like C++, and c++17"},
        {{entry("a", "A")}, "a a a", "A A A"},
        {{entry("x", "")}, "x marks", "x marks"},  // no written form: skipped
        {{entry("ÉCOLE", "école", true)}, "école ÉCOLE", "école école"},
    };
    for (const auto& c : cases) EXPECT_EQ(applyDictionary(c.input, c.dict), c.want) << c.input;
    EXPECT_EQ(applyDictionary("unchanged", {}), "unchanged");
}

TEST(ApplyDictionaryTest, EqualLengthsKeepTheirOrderAndSeeEarlierResults) {
    std::vector<DictionaryEntry> dict = {entry("foo", "bar"), entry("bar", "baz")};
    EXPECT_EQ(applyDictionary("foo", dict), "baz");
    std::vector<DictionaryEntry> reversed = {entry("bar", "baz"), entry("foo", "bar")};
    EXPECT_EQ(applyDictionary("foo", reversed), "bar");
    // Entries without a spoken form come after all others.
    std::vector<DictionaryEntry> capitalRule = {entry("", "Rust"), entry("rusty", "rust")};
    EXPECT_EQ(applyDictionary("rusty", capitalRule), "Rust");
}

TEST(ApplyDictionaryTest, GuardCharactersStayInTheText) {
    std::vector<DictionaryEntry> dict = {entry("(c)", "©")};
    EXPECT_EQ(applyDictionary("(c), (c).", dict), "©, ©.");
    EXPECT_EQ(applyDictionary("\"(c)\" {(c)}", dict), "\"©\" {©}");
    EXPECT_EQ(applyDictionary("x(c)", dict), "x(c)");
}

TEST(ApplyDictionaryTest, PhrasesThatCannotCompileAreSkipped) {
    std::vector<DictionaryEntry> dict = {entry("bad\xFF", "oops"), entry("ok", "OK")};
    EXPECT_EQ(applyDictionary("bad\xFF ok", dict), "bad\xFF OK");
    auto built = buildDictionaryRegex("bad\xFF", false);
    ASSERT_FALSE(built.has_value());
    EXPECT_FALSE(built.error().Message().empty());
}

TEST(BuildDictionaryRegexTest, GuardsByFirstAndLastRune) {
    struct Case {
        std::string phrase;
        bool startGroup, endGroup;
    } cases[] = {
        {"word", false, false}, {"e.g.", false, true}, {"#tag", true, false},
        {"über", true, false},  {"café", false, true}, {"ñandú", true, true},
        {"_x_", false, false},  {"'tis", true, false}, {"(c)", true, true},
    };
    for (const auto& c : cases) {
        auto built = buildDictionaryRegex(c.phrase, false);
        ASSERT_TRUE(built.has_value()) << c.phrase;
        EXPECT_EQ(built->hasStartGroup, c.startGroup) << c.phrase;
        EXPECT_EQ(built->hasEndGroup, c.endGroup) << c.phrase;
        EXPECT_EQ(built->phraseGroup(), c.startGroup ? 2 : 1) << c.phrase;
    }
    EXPECT_TRUE(isWordRune(U'ß'));
    EXPECT_TRUE(isWordRune(U'٣'));  // an Arabic-Indic digit
    EXPECT_TRUE(isWordRune(U'_'));
    EXPECT_FALSE(isWordRune(U'-'));
}

TEST(DictionaryPatternCacheTest, ReusesCompiledPatternsPerPhraseAndCase) {
    auto first = cachedDictionaryPattern("kubernetes cluster", false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cachedDictionaryPattern("kubernetes cluster", false), first);
    auto caseSensitive = cachedDictionaryPattern("kubernetes cluster", true);
    ASSERT_NE(caseSensitive, nullptr);
    EXPECT_NE(caseSensitive, first);
    EXPECT_EQ(cachedDictionaryPattern("broken\xC3", false), nullptr);

    // Filling the cache past its bound evicts the least recently used pattern
    // while keeping the ones in use.
    for (int i = 0; i < 1100; ++i) {
        cachedDictionaryPattern("phrase " + std::to_string(i), false);
        if (i % 100 == 0) {
            EXPECT_EQ(cachedDictionaryPattern("kubernetes cluster", false), first);
        }
    }
    EXPECT_EQ(cachedDictionaryPattern("kubernetes cluster", false), first);
    EXPECT_NE(cachedDictionaryPattern("kubernetes cluster", true), caseSensitive);
}

TEST(MatchSnippetTest, Table) {
    std::vector<SnippetEntry> snippets = {
        {"1", "my address", "1 Main Street\nSpringfield\n"},
        {"2", " Sign Off. ", "Best,\nSam"},
        {"3", "sign off", "never used"},
        {"4", "...", "empty trigger"},
    };
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"My address.", "1 Main Street\nSpringfield\n"},
        {"MY ADDRESS?!", "1 Main Street\nSpringfield\n"},
        {"  my address  ", "1 Main Street\nSpringfield\n"},
        {"my address please", std::nullopt},
        {"my  address", std::nullopt},  // inner blanks must match
        {"sign off", "Best,\nSam"},     // the first of equal triggers wins
        {"...", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(matchSnippet(c.text, snippets), c.want) << c.text;
    EXPECT_EQ(matchSnippet("my address", {}), std::nullopt);
}

TEST(WhisperPromptTest, TermsAndContext) {
    std::vector<DictionaryEntry> dict = {entry("kube", "Kubernetes"), entry("", "Grafana")};
    EXPECT_EQ(BuildWhisperPrompt(dict), "Kubernetes, Grafana.");
    EXPECT_EQ(BuildWhisperPrompt({}), "");

    std::string before;
    for (int i = 1; i <= 20; ++i) before += "w" + std::to_string(i) + (i % 3 == 0 ? "\n" : "  ");
    const std::string tail = "w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20";
    EXPECT_EQ(BuildWhisperPromptWithContext(dict, before), "Kubernetes, Grafana. " + tail);
    EXPECT_EQ(BuildWhisperPromptWithContext({}, before), tail);
    EXPECT_EQ(BuildWhisperPromptWithContext(dict, "only three words"), "Kubernetes, Grafana. only three words");
    EXPECT_EQ(BuildWhisperPromptWithContext(dict, " \n "), "Kubernetes, Grafana.");
    EXPECT_EQ(BuildWhisperPromptWithContext({}, ""), "");
}

TEST(WhisperPromptTest, AtMost32DistinctNonBlankTerms) {
    std::vector<DictionaryEntry> dict;
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        std::string term = "Term" + std::to_string(i);
        dict.push_back(entry("", term));
        if (i < 5) dict.push_back(entry("x", " " + term + " "));  // a duplicate once trimmed
        if (i < 5) dict.push_back(entry("y", "   "));
        if (want.size() < 32) want.push_back(term);
    }
    EXPECT_EQ(collectDictionaryTerms(dict), want);
    std::string prompt = BuildWhisperPrompt(dict);
    EXPECT_TRUE(prompt.starts_with("Term0, Term1, ")) << prompt;
    EXPECT_TRUE(prompt.ends_with(", Term31.")) << prompt;
}

}  // namespace
}  // namespace orvane::postprocess
