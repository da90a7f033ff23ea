#include <gtest/gtest.h>

#include "secrets/secrets.h"
#include "support/temp_dir.h"

namespace orvane::secrets {
namespace {

using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
namespace fs = std::filesystem;

// Keychain mode (no ORVANE_DATA_DIR) on a machine whose session bus cannot be
// reached: the Secret Service refuses every call and the file takes over.
class RefusalTest : public ::testing::Test {
protected:
    TempDir tmp_;
    ScopedEnv dataDir_{"ORVANE_DATA_DIR", std::nullopt};
    ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_ / "xdg").string()};
    ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string()};
    const fs::path file_ = tmp_ / "xdg/orvane/secrets.json";
};

TEST_F(RefusalTest, RefusedValuesLiveInTheFile) {
    ASSERT_TRUE(Set(kCloudAPIKey, " sk-refused "));
    EXPECT_EQ(ReadFile(file_), R"({"cloud_api_key":" sk-refused "})");
    // A failed keychain read falls back to the file, which keeps the value as given.
    EXPECT_EQ(Get(kCloudAPIKey), " sk-refused ");
    // The page tells the user where the key really is.
    EXPECT_EQ(Where(kCloudAPIKey), Place::kFile);
    EXPECT_EQ(FilePath(), file_.string());

    ASSERT_TRUE(Set(kAIAPIKey, "sk-ai"));
    ASSERT_TRUE(Set(kCloudAPIKey, ""));
    EXPECT_EQ(ReadFile(file_), R"({"ai_api_key":"sk-ai"})");
    EXPECT_EQ(Get(kCloudAPIKey), "");

    ASSERT_TRUE(Delete(kAIAPIKey));
    EXPECT_EQ(ReadFile(file_), "{}");
    EXPECT_EQ(Get(kAIAPIKey), "");
    EXPECT_EQ(Where(kAIAPIKey), Place::kNowhere);
}

TEST_F(RefusalTest, NothingStoredReadsAsEmpty) {
    EXPECT_EQ(Get(kCloudAPIKey), "");
    EXPECT_EQ(Where(kCloudAPIKey), Place::kNowhere);
    EXPECT_FALSE(fs::exists(tmp_ / "xdg"));
}

}  // namespace
}  // namespace orvane::secrets
