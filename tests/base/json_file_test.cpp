#include "base/json_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvane::base {
namespace {

using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

TEST(WriteJSONAtomicTest, CreatesPrivateFolderAndFileWithIndentedJSON) {
    TempDir tmp;
    auto target = tmp / "a/b/settings.json";
    nlohmann::ordered_json value = {{"z", 1}, {"a", {{"k", "v"}}}, {"list", nlohmann::json::array()}};
    ASSERT_TRUE(writeJSONAtomic(target, value));
    EXPECT_EQ(ReadFile(target), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": \"v\"\n  },\n  \"list\": []\n}");
    EXPECT_EQ(Mode(tmp / "a"), 0700u);
    EXPECT_EQ(Mode(tmp / "a/b"), 0700u);
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "a/b/settings.json.tmp"));
}

TEST(WriteJSONAtomicTest, ReplacesExistingFileAndTightensStaleTemp) {
    TempDir tmp;
    auto target = tmp / "f.json";
    WriteFile(target, "old");
    WriteFile(tmp / "f.json.tmp", "junk from an earlier failed rename");
    std::filesystem::permissions(tmp / "f.json.tmp", std::filesystem::perms(0644));
    ASSERT_TRUE(writeJSONAtomic(target, nlohmann::json(42)));
    EXPECT_EQ(ReadFile(target), "42");
    EXPECT_EQ(Mode(target), 0600u);
}

TEST(WriteJSONAtomicTest, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
    TempDir tmp;
    const auto victim = tmp / "victim.txt";
    WriteFile(victim, "precious");
    const auto target = tmp / "data/settings.json";
    std::filesystem::create_directories(tmp / "data");
    std::filesystem::create_symlink(victim, tmp / "data/settings.json.tmp");
    ASSERT_TRUE(writeJSONAtomic(target, nlohmann::json(7)));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(ReadFile(target), "7");
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / "data/settings.json.tmp")));
}

TEST(WriteJSONAtomicTest, ReportsFirstFailingStep) {
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    // The folder cannot be created because a file is in the way.
    auto r = writeJSONAtomic(tmp / "file/sub/x.json", nlohmann::json(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("mkdir"), std::string::npos) << r.error().Message();

    // The rename fails because the target is a non-empty folder; the old target survives.
    std::filesystem::create_directories(tmp / "dir/inner");
    r = writeJSONAtomic(tmp / "dir", nlohmann::json(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("rename"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "dir/inner"));
}

TEST(ReadFileIfExistsTest, MissingIsNotAnError) {
    TempDir tmp;
    auto r = readFileIfExists(tmp / "none.json");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->found);
    WriteFile(tmp / "some.json", "{}");
    r = readFileIfExists(tmp / "some.json");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->found);
    EXPECT_EQ(r->bytes, "{}");
    EXPECT_FALSE(readFileIfExists(tmp.path()));  // a folder is a read error
}

}  // namespace
}  // namespace orvane::base
