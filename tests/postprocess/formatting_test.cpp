#include <gtest/gtest.h>

#include <string>

#include "postprocess/internal.h"

namespace orvane::postprocess {
namespace {

struct TextCase {
    std::string input;
    std::string want;
};

TEST(SpokenFormattingTest, WebAddresses) {
    const TextCase cases[] = {
        {"Check https colon slash slash alpha dot beta slash docs please", "Check https://alpha.beta/docs please"},
        {"Open HTTPS: slash slash alpha dot beta.", "Open https://alpha.beta."},
        {"file colon slash slash slash Users slash guest", "file:///Users/guest"},
        {"file colon slash slash slash Users slash me", "file:///Users slash me"},
        {"https colon slash slash", "https://"},
        {"see http slash slash host dash name colon 8080 slash x", "see http://host-name:8080/x"},
        {"ws colon, slash, slash host hyphen one", "ws://host-one"},  // commas between spoken words
        {"(https colon slash slash alpha dot beta)", "(https://alpha.beta)"},
        {"ftp colon slash slash files, dot x", "ftp://files, dot x"},
        {"https colon slash slash the dot com", "https:// the dot com"},  // a function word is no segment
        {"gopher colon slash slash host", "gopher colon slash slash host"},
        {"https slash", "https slash"},
        {"http colon slash slash, host", "http colon slash slash, host"},
    };
    for (const auto& c : cases) EXPECT_EQ(applySpokenFormatting(c.input), c.want) << c.input;
}

TEST(SpokenFormattingTest, PrefixedPaths) {
    const TextCase cases[] = {
        {"Edit tilde slash projects slash app", "Edit ~/projects/app"},
        {"dot dot slash src", "../src"},
        {"dot slash run.sh", "./run.sh"},
        {"run tilde slash bin slash tool.sh, then stop", "run ~/bin/tool.sh, then stop"},
        {"open tilde slash notes. Done", "open ~/notes. Done"},
        {"tilde slash my", "tilde slash my"},
        {"dot dot slash", "dot dot slash"},
        {"a dot b", "a dot b"},
    };
    for (const auto& c : cases) EXPECT_EQ(applySpokenFormatting(c.input), c.want) << c.input;
}

TEST(SpokenFormattingTest, SlashChains) {
    const TextCase cases[] = {
        {"Open slash Users slash guest slash Desktop", "Open /Users/guest/Desktop"},
        {"slash tmp", "/tmp"},
        {"slash foo", "slash foo"},
        {"we slash prices", "we slash prices"},
        {"the slash key", "the slash key"},
        {"Open src slash main slash app.py", "Open src/main/app.py"},
        {"Open src slash main", "Open src slash main"},
        {"slash users slash and", "/users slash and"},
        {"cd slash etc slash hosts.", "cd /etc/hosts."},
        {"see (src slash lib slash x)", "see (src/lib/x)"},
        {"and slash or", "and slash or"},
        {"input slash output slash error", "input/output/error"},
    };
    for (const auto& c : cases) EXPECT_EQ(applySpokenFormatting(c.input), c.want) << c.input;
}

// A folder name that is also a top-level folder ("bin", "tmp", "users") inside a
// relative path keeps the path joined; after a word that names or acts on a path
// the chain is an absolute path of its own.
TEST(SpokenFormattingTest, TopLevelNamesInsideRelativePaths) {
    const TextCase cases[] = {
        // relative
        {"cd build slash bin slash app", "cd build/bin/app"},
        {"project slash tmp slash cache", "project/tmp/cache"},
        {"Open src slash users slash model.py", "Open src/users/model.py"},
        {"Save it to build slash tmp slash out.txt", "Save it to build/tmp/out.txt"},
        {"node_modules slash bin slash eslint, then", "node_modules/bin/eslint, then"},
        // absolute
        {"Open slash Users slash guest slash Desktop", "Open /Users/guest/Desktop"},
        {"please open slash usr slash local slash bin", "please open /usr/local/bin"},
        {"Edit slash etc slash hosts", "Edit /etc/hosts"},
        {"cd slash var slash log", "cd /var/log"},
        {"the folder slash Library slash Caches", "the folder /Library/Caches"},
    };
    for (const auto& c : cases) EXPECT_EQ(applySpokenFormatting(c.input), c.want) << c.input;
}

TEST(SpokenFormattingTest, LineBreaks) {
    const TextCase cases[] = {
        {"Hello new line world", "Hello\nworld"},
        {"Hello. New line world", "Hello.\nWorld"},
        {"First point, new paragraph second point", "First point\n\nSecond point"},
        {"A new line of products", "A new line of products"},
        {"the newline character", "the newline character"},
        {"newline is", "newline is"},
        {"One new paragraph new paragraph two", "One\n\nTwo"},
        {"Done new line", "Done"},
        {"new line hello", "Hello"},  // nothing before: a new sentence
        {"Items: newline. one newline, two", "Items\none\ntwo"},
        {"Stop! newparagraph 3 apples", "Stop!\n\n3 apples"},
        {"Wait new paragraph (quiet) please", "Wait\n\n(Quiet) please"},
        {"Hello new line new line new line world", "Hello\n\nworld"},
        {"insert new line here", "insert new line here"},
        {"Say \"new line\" now", "Say \"new line\" now"},
        {"Hello newline! world", "Hello newline! world"},
        {"Hello\nnew line world", "Hello\n\nworld"},
        {"  spaced   out  ", "spaced out"},
    };
    for (const auto& c : cases) EXPECT_EQ(applySpokenFormatting(c.input), c.want) << c.input;
}

TEST(SpokenFormattingTest, PathsAndLineBreaksTogether) {
    EXPECT_EQ(applySpokenFormatting("Open tilde slash app new line then run dot slash build.sh"),
              "Open ~/app\nthen run ./build.sh");
    EXPECT_EQ(applySpokenFormatting("line one\n\n\nline two"), "line one\n\n\nline two");
}

TEST(SplitTokenPunctTest, Table) {
    struct Case {
        std::string token, lead, core, trail;
    } cases[] = {
        {"word", "", "word", ""}, {"(word),", "(", "word", "),"}, {"\"'hi'\"", "\"'", "hi", "'\""},
        {"...", "", "", "..."},   {"((", "((", "", ""},           {"a.b.", "", "a.b", "."},
        {"[x]:", "[", "x", "]:"}, {"it's", "", "it's", ""},
    };
    for (const auto& c : cases) {
        TokenParts parts = splitTokenPunct(c.token);
        EXPECT_EQ(parts.lead, c.lead) << c.token;
        EXPECT_EQ(parts.core, c.core) << c.token;
        EXPECT_EQ(parts.trail, c.trail) << c.token;
    }
}

TEST(IsValidPathSegTest, Table) {
    EXPECT_TRUE(isValidPathSeg("app.py"));
    EXPECT_TRUE(isValidPathSeg("v1.2_beta~+-"));
    EXPECT_FALSE(isValidPathSeg(""));
    EXPECT_FALSE(isValidPathSeg("The"));  // a function word in any case
    EXPECT_FALSE(isValidPathSeg("café"));
    EXPECT_FALSE(isValidPathSeg("a/b"));
}

TEST(UppercaseFirstLetterTest, Table) {
    const TextCase cases[] = {
        {"hello", "Hello"}, {"(quiet)", "(Quiet)"}, {"'tis", "'Tis"}, {"3d", "3d"},
        {"...", "..."},     {"élan", "Élan"},       {"", ""},         {"-x", "-X"},
    };
    for (const auto& c : cases) EXPECT_EQ(uppercaseFirstLetter(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace orvane::postprocess
