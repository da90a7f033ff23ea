// Where history exports go and how they are written.
#include "server/history_export.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

// An empty history, exports into the data folder's "exports", local time UTC.
class WriteHistoryExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::tzset();
        auto store = history::NewStore((dir_ / "history.json").string());
        ASSERT_TRUE(store.has_value());
        store_ = std::move(*store);
    }
    void TearDown() override {
        tz_.reset();
        ::tzset();
    }

    void Add(const std::string& text) {
        history::Entry entry;
        entry.Text = text;
        ASSERT_FALSE(store_->Add(0, entry).error.has_value());
    }

    TempDir dir_;
    ScopedEnv data_{"ORVANE_DATA_DIR", (dir_ / "data").string()};
    std::optional<ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
    std::unique_ptr<history::Store> store_;
    const std::filesystem::path exports_ = dir_ / "data" / "exports";
    // 2025-03-04 05:06:07 UTC
    const std::chrono::system_clock::time_point when_{std::chrono::seconds(1741064767)};
};

TEST_F(WriteHistoryExportTest, WritesANamedFileThatTheUmaskMayKeepPrivate) {
    Add("exported words");
    struct Case {
        mode_t umask;
        unsigned file;
    };
    for (const Case& c : {Case{022, 0644}, Case{077, 0600}}) {
        SCOPED_TRACE(c.umask);
        std::filesystem::remove_all(exports_);
        const mode_t previous = ::umask(c.umask);
        auto written = WriteHistoryExport(*store_, "md", when_);
        ::umask(previous);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(written->Filename, "orvane-history-20250304-050607.md");
        EXPECT_EQ(written->Path, (exports_ / written->Filename).string());
        EXPECT_EQ(orvane::testing::ReadFile(written->Path), store_->ExportMarkdown());
        EXPECT_EQ(written->Bytes, static_cast<int64_t>(store_->ExportMarkdown().size()));
        EXPECT_EQ(orvane::testing::Mode(written->Path), c.file);
        // A missing folder is made for this user alone, whatever the umask.
        EXPECT_EQ(orvane::testing::Mode(exports_), 0700u);
    }
}

// Exports of the same format within one second each keep their own file: a name
// that is taken, by an earlier export or anything else, is skipped.
TEST_F(WriteHistoryExportTest, ExportsInTheSameSecondGetDistinctNames) {
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (const char* text : {"first", "second", "third"}) {
        Add(text);
        auto written = WriteHistoryExport(*store_, "json", when_);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(written->Path, (exports_ / written->Filename).string());
        names.push_back(written->Filename);
        contents.push_back(ExportContent(*store_, "json"));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"orvane-history-20250304-050607.json", "orvane-history-20250304-050607-2.json",
                                        "orvane-history-20250304-050607-3.json"}));
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(orvane::testing::ReadFile(exports_ / names[i]), contents[i]);
    // The other format has names of its own.
    auto md = WriteHistoryExport(*store_, "md", when_);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->Filename, "orvane-history-20250304-050607.md");

    // Something else under the next name (here a folder) is left alone.
    std::filesystem::create_directories(exports_ / "orvane-history-20250304-050607-2.md");
    auto next = WriteHistoryExport(*store_, "md", when_);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(next->Filename, "orvane-history-20250304-050607-3.md");
    EXPECT_TRUE(std::filesystem::is_directory(exports_ / "orvane-history-20250304-050607-2.md"));

    // Exports racing each other in the same second lose nothing either.
    std::vector<std::thread> racers;
    std::mutex mu;
    std::set<std::string> raced;
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&] {
            auto written = WriteHistoryExport(*store_, "json", when_ + std::chrono::seconds(1));
            std::lock_guard lock(mu);
            if (written) raced.insert(written->Filename);
        });
    }
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(raced.size(), 8u);
    for (const auto& name : raced) EXPECT_EQ(orvane::testing::ReadFile(exports_ / name), contents.back()) << name;
    for (const auto& file : std::filesystem::directory_iterator(exports_)) {
        EXPECT_FALSE(file.path().string().ends_with(".tmp")) << file.path();
    }
}

TEST_F(WriteHistoryExportTest, FailureLeavesNothingBehind) {
    // The data folder's "exports" is a file: the folder cannot be made.
    WriteFile(exports_, "not a folder");
    auto written = WriteHistoryExport(*store_, "md", when_);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().message.starts_with("mkdir ")) << written.error().message;
    std::filesystem::remove(exports_);

    // The content cannot be written: the file size limit is 0 (and the signal it
    // raises is ignored, so the write fails instead).
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    written = WriteHistoryExport(*store_, "md", when_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().message.starts_with("write ")) << written.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(exports_));

    // Every name of that second is taken: the export fails without touching them.
    std::filesystem::create_directories(exports_ / "orvane-history-20250304-050607.md");
    for (int n = 2; n <= 100; ++n) {
        std::filesystem::create_directories(exports_ / ("orvane-history-20250304-050607-" + std::to_string(n) + ".md"));
    }
    written = WriteHistoryExport(*store_, "md", when_);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message,
              "create " + (exports_ / "orvane-history-20250304-050607-100.md").string() + ": File exists");
    for (const auto& entry : std::filesystem::directory_iterator(exports_)) EXPECT_TRUE(entry.is_directory());
}

TEST(ExportFormatTest, OnlyJSONIsJSON) {
    for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
             {"json", "json"}, {" JSON\n", "json"}, {"Json", "json"}, {"md", "md"}, {"", "md"}, {"jsonl", "md"}}) {
        EXPECT_EQ(ExportFormat(in), out) << in;
    }
}

}  // namespace
}  // namespace orvane::server
