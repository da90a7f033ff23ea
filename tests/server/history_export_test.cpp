// Where history exports go and how they are written.
#include "server/history_export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace orvane::server {
namespace {

using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

TEST(XDGDownloadDirTest, ReadsTheUserDirsFile) {
    TempDir dir;
    const std::string home = (dir / "home").string();
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> want;
    };
    for (const Case& c : std::vector<Case>{
             {"no file", std::nullopt, std::nullopt},
             {"relative to home",
              "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
              home + "/Téléchargements"},
             {"absolute", "XDG_DOWNLOAD_DIR=\"/data/down/\"\n", "/data/down"},
             {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Stuff\\\"\"\n", home + "/My \"Stuff\""},
             {"home itself switches it off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
             {"last assignment wins", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
             {"unquoted is ignored", "XDG_DOWNLOAD_DIR=$HOME/x\n", std::nullopt},
             {"relative without $HOME is ignored", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "home" / ".config");
        if (c.file) WriteFile(dir / "home" / ".config" / "user-dirs.dirs", *c.file);
        EXPECT_EQ(XDGDownloadDir(home), c.want);
    }

    // XDG_CONFIG_HOME, when absolute, is where the file is looked for.
    WriteFile(dir / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n");
    ScopedEnv absolute("XDG_CONFIG_HOME", (dir / "cfg").string());
    EXPECT_EQ(XDGDownloadDir(home), "/elsewhere");
    ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(XDGDownloadDir(home), std::nullopt);
}

TEST(ExportFolderTest, ChoosesTheFirstUsableFolder) {
    TempDir dir;
    const std::string home = (dir / "home").string();
    ScopedEnv homeEnv("HOME", home);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    {
        ScopedEnv data("ORVANE_DATA_DIR", "  " + (dir / "data").string() + "  ");
        EXPECT_EQ(ExportFolder(), (dir / "data" / "exports").string());
    }
    ScopedEnv data("ORVANE_DATA_DIR", "   ");
    EXPECT_EQ(ExportFolder(), home + "/Downloads");
    WriteFile(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(ExportFolder(), home + "/Fetched");
}

TEST(WriteHistoryExportTest, WritesANamedFileReadableByAll) {
    TempDir dir;
    ScopedEnv data("ORVANE_DATA_DIR", (dir / "data").string());
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    auto store = history::NewStore((dir / "history.json").string());
    ASSERT_TRUE(store.has_value());
    history::Entry entry;
    entry.Text = "exported words";
    ASSERT_FALSE((*store)->Add(0, entry).error.has_value());

    // 2025-03-04 05:06:07 UTC
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767));
    auto written = WriteHistoryExport(**store, "md", when);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(written->Filename, "orvane-history-20250304-050607.md");
    EXPECT_EQ(written->Path, (dir / "data" / "exports" / written->Filename).string());
    EXPECT_EQ(orvane::testing::ReadFile(written->Path), (*store)->ExportMarkdown());
    EXPECT_EQ(written->Bytes, static_cast<int64_t>((*store)->ExportMarkdown().size()));
    EXPECT_EQ(orvane::testing::Mode(written->Path), 0644u);
    EXPECT_EQ(orvane::testing::Mode(dir / "data" / "exports"), 0755u);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(WriteHistoryExportTest, FailureLeavesNothingBehind) {
    TempDir dir;
    ScopedEnv data("ORVANE_DATA_DIR", (dir / "data").string());
    auto store = history::NewStore((dir / "history.json").string());
    ASSERT_TRUE(store.has_value());
    const auto when = std::chrono::system_clock::now();
    auto first = WriteHistoryExport(**store, "json", when);
    ASSERT_TRUE(first.has_value());
    // The target name is taken by a non-empty folder: the rename must fail.
    std::filesystem::remove(first->Path);
    WriteFile(std::filesystem::path(first->Path) / "occupied", "x");
    auto second = WriteHistoryExport(**store, "json", when);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().message.starts_with("rename ")) << second.error().message;
    EXPECT_FALSE(std::filesystem::exists(first->Path + ".tmp"));
}

TEST(ExportFormatTest, OnlyJSONIsJSON) {
    for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
             {"json", "json"}, {" JSON\n", "json"}, {"Json", "json"}, {"md", "md"}, {"", "md"}, {"jsonl", "md"}}) {
        EXPECT_EQ(ExportFormat(in), out) << in;
    }
}

}  // namespace
}  // namespace orvane::server
