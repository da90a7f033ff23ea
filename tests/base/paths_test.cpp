#include "base/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvane::base {
namespace {

TEST(CleanPathTest, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"a//b", "a/b"},
        {"/opt//x/../y", "/opt/y"},
        {"a/./b/", "a/b"},
        {"../a", "../a"},
        {"/../a", "/a"},
        {"a/..", "."},
        {"a/b/../../..", ".."},
        {"./", "."},
        {"/home/u/Models/", "/home/u/Models"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ExpandFoldersTest, TrimsExpandsCleansAndDeduplicates) {
    std::vector<std::string> in = {" ~/Models/ ", "~/Models", "", ".", "/opt//x/../y", "~", "~\\win", " \t "};
    auto out = ExpandFolders(in, "/home/u");
    EXPECT_EQ(out, (std::vector<std::string>{"/home/u/Models", "/opt/y", "/home/u", "/home/u/win"}));
}

TEST(ExpandFoldersTest, WithoutHomeTildeStaysLiteral) {
    auto out = ExpandFolders({"~/Models", "~"}, "");
    EXPECT_EQ(out, (std::vector<std::string>{"~/Models", "~"}));
}

TEST(HomeDirTest, PrefersHomeVariable) {
    orvane::testing::ScopedEnv home("HOME", "/somewhere/else");
    auto h = HomeDir();
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, "/somewhere/else");
}

}  // namespace
}  // namespace orvane::base
