#include <gtest/gtest.h>

#include "helpers.h"
#include "models/manager.h"
#include "support/temp_dir.h"

namespace orvane::models {
namespace {

namespace fs = std::filesystem;
using orvane::testing::MakeSparseFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

int64_t sizeOf(const std::string& id) {
    for (const auto& spec : Catalogue())
        if (spec.ID == id) return spec.SizeBytes;
    return 0;
}

// A private home with a data folder, no shipped folders and the default shared folders.
class DiscoveryTest : public ::testing::Test {
protected:
    std::unique_ptr<Manager> NewTestManager() { return NewManager(user.string(), nullptr); }

    static Status Row(const std::vector<Status>& rows, const std::string& id) {
        for (const auto& row : rows)
            if (row.Spec.ID == id) return row;
        throw std::runtime_error("no row " + id);
    }

    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path user = home / ".local/share/orvane/models";
    fs::path cache = home / ".cache/whisper";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv shipped_env{"ORVANE_BUNDLED_MODELS_DIR", std::nullopt};
    ScopedEnv dirs_env{"ORVANE_MODELS_DIRS", std::nullopt};
    ScopedEnv disable_env{"ORVANE_DISABLE_SHARED_MODELS", std::nullopt};
};

TEST_F(DiscoveryTest, UserCopyBelowHalfTheSizeIsNotInstalled) {
    MakeSparseFile(user / "ggml-base.en.bin", 10 * 1000 * 1000);
    auto manager = NewTestManager();
    EXPECT_FALSE(manager->IsInstalled("ggml-base.en.bin"));
    EXPECT_FALSE(manager->BestInstalledAny());
    EXPECT_EQ(manager->ModelPath("ggml-base.en.bin"), (user / "ggml-base.en.bin").string());
    const Status& row = Row(manager->List(""), "ggml-base.en.bin");
    EXPECT_FALSE(row.Installed);
    EXPECT_TRUE(row.LocalPath.empty());
}

TEST_F(DiscoveryTest, SharedCopyUnderAnotherNameIsFoundByItsExactSize) {
    MakeSparseFile(cache / "whisper-base.bin", sizeOf("ggml-base.bin"));
    // Same size but no GGML signature, and a partial download: neither counts.
    MakeSparseFile(cache / "other.bin", sizeOf("ggml-tiny.bin"), "GGUF");
    MakeSparseFile(cache / "tiny.bin.part", sizeOf("ggml-tiny.bin"));
    auto manager = NewTestManager();

    const auto rows = manager->List("ggml-base.bin");
    const Status& row = Row(rows, "ggml-base.bin");
    EXPECT_TRUE(row.Installed);
    EXPECT_TRUE(row.External);
    EXPECT_FALSE(row.Bundled);
    EXPECT_TRUE(row.Active);
    EXPECT_EQ(row.SourceLabel, "Shared: whisper.cpp");
    EXPECT_EQ(row.LocalPath, (cache / "whisper-base.bin").string());
    EXPECT_EQ(row.TotalBytes, sizeOf("ggml-base.bin"));
    EXPECT_FALSE(Row(rows, "ggml-tiny.bin").Installed);

    EXPECT_TRUE(manager->IsInstalled("ggml-base.bin"));
    EXPECT_EQ(manager->ModelPath("ggml-base.bin"), (cache / "whisper-base.bin").string());
    EXPECT_EQ(manager->BestInstalledAny(), "ggml-base.bin");
    EXPECT_EQ(manager->BestInstalledMultilingual(), "ggml-base.bin");

    // Files added later are seen at the next call.
    MakeSparseFile(cache / "ggml-tiny.bin", sizeOf("ggml-tiny.bin"));
    EXPECT_TRUE(manager->IsInstalled("ggml-tiny.bin"));
}

TEST_F(DiscoveryTest, UserCopyWinsOverSharedCopy) {
    MakeSparseFile(cache / "ggml-base.en.bin", sizeOf("ggml-base.en.bin"));
    // A link to a file elsewhere is a user copy too.
    MakeSparseFile(tmp / "elsewhere/base.en", sizeOf("ggml-base.en.bin"));
    fs::create_directories(user);
    fs::create_symlink(tmp / "elsewhere/base.en", user / "ggml-base.en.bin");
    auto manager = NewTestManager();
    const Status& row = Row(manager->List(""), "ggml-base.en.bin");
    EXPECT_TRUE(row.Installed);
    EXPECT_FALSE(row.External);
    EXPECT_TRUE(row.SourceLabel.empty());
    EXPECT_EQ(row.LocalPath, (user / "ggml-base.en.bin").string());
    EXPECT_EQ(manager->ModelPath("ggml-base.en.bin"), (user / "ggml-base.en.bin").string());
}

TEST_F(DiscoveryTest, SharedFoldersCanBeSwitchedOff) {
    MakeSparseFile(cache / "ggml-base.en.bin", sizeOf("ggml-base.en.bin"));
    ScopedEnv disable("ORVANE_DISABLE_SHARED_MODELS", " 1 ");
    auto manager = NewTestManager();
    EXPECT_TRUE(manager->orderedExternalDirs().empty());
    EXPECT_FALSE(manager->IsInstalled("ggml-base.en.bin"));
    EXPECT_FALSE(Row(manager->List(""), "ggml-base.en.bin").Installed);
}

TEST_F(DiscoveryTest, ExternalFolderOrder) {
    fs::path shipped = tmp / "shipped";
    ScopedEnv shipped_env2("ORVANE_BUNDLED_MODELS_DIR", shipped.string());
    // Listed folders come before the defaults; the user's and the shipped folders are never external.
    ScopedEnv dirs("ORVANE_MODELS_DIRS", " ~/listed :: " + user.string() + ":" + shipped.string() + "/ ");
    auto manager = NewTestManager();
    manager->SetExtraDirs({"~/.cache/whisper", " ", "/extra/./one", "/extra/one"});
    auto dirs_now = manager->orderedExternalDirs();
    std::vector<std::string> want = {cache.string(), "/extra/one", (home / "listed").string()};
    for (const auto& dir : DefaultSharedModelDirs())
        if (dir != cache.string()) want.push_back(dir);
    EXPECT_EQ(dirs_now, want);

    // Without the extra folder, ~/.cache/whisper is back at its default position.
    manager->SetExtraDirs({});
    dirs_now = manager->orderedExternalDirs();
    ASSERT_GE(dirs_now.size(), 3u);
    EXPECT_EQ(dirs_now[0], (home / "listed").string());
    EXPECT_EQ(dirs_now[2], cache.string());
}

TEST_F(DiscoveryTest, ScanPrefersEarlierFoldersThenNamesThenSortedSizes) {
    ScopedEnv disable("ORVANE_DISABLE_SHARED_MODELS", "1");
    fs::path first = tmp / "first", second = tmp / "second";
    // Within a folder a name match beats a size match that sorts before it.
    MakeSparseFile(first / "a-copy.bin", sizeOf("ggml-tiny.bin"));
    MakeSparseFile(first / "ggml-tiny.bin", sizeOf("ggml-tiny.bin") / 2 + 1);
    // Two size matches: the first name in sorted order wins.
    MakeSparseFile(first / "b.BIN", sizeOf("ggml-small.en.bin"));
    MakeSparseFile(first / "a.bin", sizeOf("ggml-small.en.bin"));
    // An earlier folder's size match beats a later folder's name match in the scan.
    MakeSparseFile(first / "z.bin", sizeOf("ggml-base.en.bin"));
    MakeSparseFile(second / "ggml-base.en.bin", sizeOf("ggml-base.en.bin"));
    // A folder that does not exist is skipped.
    auto manager = NewTestManager();
    manager->SetExtraDirs({(tmp / "missing").string(), first.string(), second.string()});

    const auto rows = manager->List("");
    EXPECT_EQ(Row(rows, "ggml-tiny.bin").LocalPath, (first / "ggml-tiny.bin").string());
    EXPECT_EQ(Row(rows, "ggml-small.en.bin").LocalPath, (first / "a.bin").string());
    EXPECT_EQ(Row(rows, "ggml-base.en.bin").LocalPath, (first / "z.bin").string());
    EXPECT_EQ(Row(rows, "ggml-base.en.bin").SourceLabel, "Shared: first");
    // The path for loading looks for the file by its name in every folder first.
    EXPECT_EQ(manager->ModelPath("ggml-base.en.bin"), (second / "ggml-base.en.bin").string());
}

TEST_F(DiscoveryTest, ShippedCopies) {
    fs::path shipped = tmp / "shipped";
    ScopedEnv shipped_env2("ORVANE_BUNDLED_MODELS_DIR", "  " + shipped.string() + "  ");
    MakeSparseFile(shipped / "ggml-tiny.en.bin", sizeOf("ggml-tiny.en.bin"));
    MakeSparseFile(shipped / "ggml-base.bin", sizeOf("ggml-base.bin"));
    MakeSparseFile(user / "ggml-base.bin", sizeOf("ggml-base.bin"));
    auto manager = NewTestManager();

    const auto rows = manager->List("");
    const Status& tiny = Row(rows, "ggml-tiny.en.bin");
    EXPECT_TRUE(tiny.Installed);
    EXPECT_TRUE(tiny.Bundled);
    EXPECT_FALSE(tiny.External);
    EXPECT_EQ(tiny.LocalPath, (shipped / "ggml-tiny.en.bin").string());
    EXPECT_EQ(manager->ModelPath("ggml-tiny.en.bin"), (shipped / "ggml-tiny.en.bin").string());
    const Status& base = Row(rows, "ggml-base.bin");
    EXPECT_FALSE(base.Bundled);
    EXPECT_EQ(base.LocalPath, (user / "ggml-base.bin").string());

    auto refused = manager->Delete("ggml-tiny.en.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "bundled model cannot be deleted");
    EXPECT_TRUE(fs::exists(shipped / "ggml-tiny.en.bin"));
}

TEST_F(DiscoveryTest, BestInstalledFollowsThePreferenceOrders) {
    ScopedEnv disable("ORVANE_DISABLE_SHARED_MODELS", "1");
    struct Case {
        std::vector<std::string> installed;
        std::optional<std::string> any, multilingual;
    };
    for (const auto& c : std::vector<Case>{
             {{}, std::nullopt, std::nullopt},
             {{"ggml-small.en.bin"}, "ggml-small.en.bin", std::nullopt},
             {{"ggml-tiny.en.bin", "ggml-small.en.bin"}, "ggml-tiny.en.bin", std::nullopt},
             {{"ggml-tiny.en.bin", "ggml-base.bin"}, "ggml-base.bin", "ggml-base.bin"},
             {{"ggml-base.en.bin", "ggml-large-v3-turbo-q8_0.bin"}, "ggml-base.en.bin", "ggml-large-v3-turbo-q8_0.bin"},
             {{"ggml-tiny.bin", "ggml-small.bin", "ggml-medium-q5_0.bin"},
              "ggml-medium-q5_0.bin",
              "ggml-medium-q5_0.bin"},
         }) {
        fs::remove_all(user);
        fs::create_directories(user);
        for (const auto& id : c.installed) MakeSparseFile(user / id, sizeOf(id));
        auto manager = NewTestManager();
        EXPECT_EQ(manager->BestInstalledAny(), c.any) << ::testing::PrintToString(c.installed);
        EXPECT_EQ(manager->BestInstalledMultilingual(), c.multilingual) << ::testing::PrintToString(c.installed);
    }
}

TEST_F(DiscoveryTest, PartialFilesShowAsPausedDownloads) {
    const int64_t size = sizeOf("ggml-base.en.bin");
    struct Case {
        int64_t partial;
        int progress;
    };
    for (const auto& c : std::vector<Case>{{size / 5 + 1, 20}, {1, 1}, {size, 99}, {size + 1, 99}}) {
        MakeSparseFile(user / "ggml-base.en.bin.part", c.partial);
        auto manager = NewTestManager();
        const Status& row = Row(manager->List(""), "ggml-base.en.bin");
        EXPECT_FALSE(row.Installed);
        EXPECT_FALSE(row.Downloading);
        EXPECT_EQ(row.PartialBytes, c.partial);
        EXPECT_EQ(row.Progress, c.progress) << c.partial;
        EXPECT_EQ(row.Downloaded, 0);
    }
    // An installed model shows no paused download.
    MakeSparseFile(user / "ggml-base.en.bin", size);
    auto manager = NewTestManager();
    EXPECT_EQ(Row(manager->List(""), "ggml-base.en.bin").PartialBytes, 0);
}

TEST_F(DiscoveryTest, DeleteRemovesOnlyTheUsersFiles) {
    MakeSparseFile(cache / "ggml-base.en.bin", sizeOf("ggml-base.en.bin"));
    auto manager = NewTestManager();
    auto refused = manager->Delete("ggml-base.en.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "shared external model cannot be deleted from Orvane");
    EXPECT_TRUE(fs::exists(cache / "ggml-base.en.bin"));

    // With a user copy or a partial file the user's files go and the shared copy stays.
    MakeSparseFile(user / "ggml-base.en.bin", sizeOf("ggml-base.en.bin"));
    MakeSparseFile(user / "ggml-base.en.bin.part", 10);
    EXPECT_TRUE(manager->Delete("ggml-base.en.bin"));
    EXPECT_FALSE(fs::exists(user / "ggml-base.en.bin"));
    EXPECT_FALSE(fs::exists(user / "ggml-base.en.bin.part"));
    EXPECT_TRUE(fs::exists(cache / "ggml-base.en.bin"));

    // A model that exists nowhere deletes without complaint.
    EXPECT_TRUE(manager->Delete("ggml-small.bin"));
    auto unknown = manager->Delete("nope\".bin");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "unknown model \"nope\\\".bin\"");
    EXPECT_FALSE(manager->IsInstalled("nope.bin"));
    EXPECT_EQ(manager->ModelPath("custom.bin"), (user / "custom.bin").string());
}

TEST_F(DiscoveryTest, StatusJSONLeavesOutEmptyOptionalFields) {
    Status plain;
    plain.Spec = Catalogue()[0];
    plain.TotalBytes = 5;
    auto keysOf = [](const nlohmann::ordered_json& json) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : json.items()) keys.push_back(key);
        return keys;
    };
    std::vector<std::string> keys = keysOf(ToJSON(plain));
    EXPECT_EQ(keys, (std::vector<std::string>{"spec", "installed", "active", "downloading", "progress", "downloaded",
                                              "total_bytes"}));

    Status full = plain;
    full.Bundled = full.External = true;
    full.SourceLabel = "Shared: x";
    full.PartialBytes = 3;
    full.Error = "e";
    full.LocalPath = "/p";
    keys = keysOf(ToJSON(full));
    EXPECT_EQ(keys, (std::vector<std::string>{"spec", "installed", "bundled", "external", "source_label", "active",
                                              "downloading", "progress", "downloaded", "partial_bytes", "total_bytes",
                                              "error", "local_path"}));

    ProgressEvent event{"ggml-tiny.bin", 27, 40, 100, false, ""};
    EXPECT_EQ(ToJSON(event).dump(),
              R"({"model_id":"ggml-tiny.bin","progress":27,"downloaded":40,"total_bytes":100,"done":false})");
    event.Error = "context canceled";
    event.Done = true;
    EXPECT_EQ(ToJSON(event).dump(),
              R"({"model_id":"ggml-tiny.bin","progress":27,"downloaded":40,"total_bytes":100,"done":true,)"
              R"("error":"context canceled"})");
}

}  // namespace
}  // namespace orvane::models
