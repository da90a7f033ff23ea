// Adding a model file the user already has: checked against the catalogue, then put
// in place, and nothing left behind when it is not the catalogue's file.
#include <gtest/gtest.h>

#include "helpers.h"
#include "model_server.h"
#include "models/manager.h"
#include "support/temp_dir.h"

namespace orvane::models {
namespace {

namespace fs = std::filesystem;
using orvane::testing::EventLog;
using orvane::testing::GeneratedBytes;
using orvane::testing::ModelServer;
using orvane::testing::ReadFile;
using orvane::testing::Reply;
using orvane::testing::Sha256Hex;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

constexpr int64_t kSize = 200000;
const std::string kID = "test-model.bin";

class ImportTest : public ::testing::Test {
protected:
    ImportTest() : content(GeneratedBytes(kSize)), server(content) {
        Spec spec;
        spec.ID = kID;
        spec.Name = "Test model";
        spec.SizeBytes = kSize;
        spec.URL = server.url("/model.bin");
        spec.SHA256 = Sha256Hex(content);
        ManagerOptions options;
        options.Catalogue = {spec};
        manager = NewManager(dir.string(), events.Callback(), std::move(options));
    }

    // Imports `data` in pieces of `piece` bytes as `size` announced bytes.
    base::Expected<void> Import(const std::string& data, int64_t size = kSize, size_t piece = 65536) {
        auto import = manager->BeginImport(kID, size);
        if (!import) return base::Fail(import.error());
        for (size_t at = 0; at < data.size(); at += piece) {
            if (auto written = (*import)->Write(std::string_view(data).substr(at, piece)); !written) return written;
        }
        return (*import)->Finish();
    }

    // Names in the models folder, the model's own file and partial file aside.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        if (!fs::exists(dir)) return names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name != kID && name != kID + ".part") names.push_back(name);
        }
        return names;
    }

    std::string WrongContent() const {
        std::string wrong = content;
        wrong[kSize / 3] = static_cast<char>(wrong[kSize / 3] ^ 0x21);
        return wrong;
    }

    TempDir tmp;
    fs::path dir = tmp / "data/models";
    std::string content;
    ModelServer server;
    EventLog events;
    std::unique_ptr<Manager> manager;
};

TEST_F(ImportTest, TheCataloguesFileIsPutInPlaceAndReplacesAPausedDownload) {
    fs::create_directories(dir);
    WriteFile(dir / (kID + ".part"), content.substr(0, 1000));

    ASSERT_TRUE(Import(content)) << "import failed";
    EXPECT_EQ(ReadFile(dir / kID), content);
    EXPECT_EQ(orvane::testing::Mode(dir / kID), 0644u);
    EXPECT_FALSE(fs::exists(dir / (kID + ".part")));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    const Status row = manager->List("")[0];
    EXPECT_TRUE(row.Installed);
    EXPECT_EQ(row.PartialBytes, 0);
    EXPECT_EQ(row.LocalPath, (dir / kID).string());
    EXPECT_EQ(manager->MaxImportBytes(), kSize);
}

TEST_F(ImportTest, AFileThatIsNotTheCataloguesLeavesNothingBehind) {
    fs::create_directories(dir);
    WriteFile(dir / (kID + ".part"), content.substr(0, 1000));
    struct Case {
        const char* name;
        std::string data;
        int64_t size;
        std::string error;
    };
    const std::string wrong = WrongContent();
    for (const Case& c : std::vector<Case>{
             {"another file of the same size", wrong, kSize,
              "the file is not test-model.bin: its SHA-256 " + Sha256Hex(wrong) + " differs from the published " +
                  Sha256Hex(content) + ", so it was not added"},
             {"a file of another size", content.substr(0, 5000), 5000,
              "the file has 5000 bytes, but test-model.bin has 200000"},
             {"an upload cut short", content.substr(0, 150000), kSize, "the upload ended after 150000 of 200000 bytes"},
             {"more bytes than announced", content + "x", kSize,
              "the file is larger than the 200000 bytes of test-model.bin"},
         }) {
        SCOPED_TRACE(c.name);
        auto imported = Import(c.data, c.size);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().Message(), c.error);
        EXPECT_FALSE(fs::exists(dir / kID));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        // The paused download is still there to resume.
        EXPECT_EQ(ReadFile(dir / (kID + ".part")), content.substr(0, 1000));
    }
    auto unknown = manager->BeginImport("other.bin", kSize);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "unknown model \"other.bin\"");
}

TEST_F(ImportTest, AnImportDroppedUnfinishedRemovesItsFile) {
    {
        auto import = manager->BeginImport(kID, kSize);
        ASSERT_TRUE(import);
        ASSERT_TRUE((*import)->Write(content.substr(0, 1000)));
        EXPECT_EQ(Leftovers().size(), 1u);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(manager->IsInstalled(kID));
}

TEST_F(ImportTest, ARunningDownloadOwnsTheModelsFiles) {
    server.Script({Reply::Of(Reply::kStallAfter, 1000)});
    ASSERT_TRUE(manager->StartDownload(kID));
    auto refused = manager->BeginImport(kID, kSize);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "download already in progress");

    // An import begun before the download cannot finish while it runs either.
    manager->CancelDownload(kID);
    events.WaitDone(kID);
    auto import = manager->BeginImport(kID, kSize);
    ASSERT_TRUE(import);
    ASSERT_TRUE((*import)->Write(content));
    server.Script({Reply::Of(Reply::kStallAfter, 1000)});
    ASSERT_TRUE(manager->StartDownload(kID));
    auto finished = (*import)->Finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().Message(), "download already in progress");
    import->reset();
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    manager->CancelDownload(kID);
    events.WaitDone(kID);
}

TEST_F(ImportTest, TheModelInPlaceNoLongerShowsAnEarlierDownloadsFailure) {
    server.Script({Reply::Status(403)});
    ASSERT_TRUE(manager->StartDownload(kID));
    EXPECT_EQ(events.WaitDone(kID).Error, "download HTTP 403");
    ASSERT_TRUE(Import(content));
    const Status row = manager->List("")[0];
    EXPECT_TRUE(row.Installed);
    EXPECT_FALSE(row.Downloading);
    EXPECT_EQ(row.Error, "");
}

}  // namespace
}  // namespace orvane::models
