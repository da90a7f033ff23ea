#include <gtest/gtest.h>

#include <thread>

#include "secrets/secrets.h"
#include "support/temp_dir.h"

namespace orvane::secrets {
namespace {

using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
namespace fs = std::filesystem;

// ORVANE_DATA_DIR points at a private folder, which puts the store in file-only mode.
class FileModeTest : public ::testing::Test {
protected:
    TempDir tmp_;
    const fs::path dir_ = tmp_ / "data/orvane";
    const fs::path file_ = dir_ / "secrets.json";
    ScopedEnv dataDir_{"ORVANE_DATA_DIR", dir_.string()};
    // Any keychain call would fail at once rather than reach a real keychain.
    ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string()};
};

TEST_F(FileModeTest, SetWritesACompactObjectAndGetReadsIt) {
    ASSERT_TRUE(Set(kCloudAPIKey, "sk-cloud-1"));
    EXPECT_EQ(ReadFile(file_), R"({"cloud_api_key":"sk-cloud-1"})");
    EXPECT_EQ(Mode(tmp_ / "data"), 0700u);
    EXPECT_EQ(Mode(dir_), 0700u);
    EXPECT_EQ(Mode(file_), 0600u);
    EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
    EXPECT_EQ(Get(kCloudAPIKey), "sk-cloud-1");
    EXPECT_EQ(Where(kCloudAPIKey), Place::kFile);
    EXPECT_EQ(Where(kAIAPIKey), Place::kNowhere);
    EXPECT_EQ(FilePath(), file_.string());

    // The file keeps values exactly as given; keys are sorted.
    const std::string odd = "  quote \" back\\slash \u00e9\t";
    ASSERT_TRUE(Set(kAIAPIKey, odd));
    ASSERT_TRUE(Set(kCloudAPIKey, "sk-cloud-2"));
    EXPECT_EQ(ReadFile(file_), R"({"ai_api_key":"  quote \" back\\slash )"
                               "\u00e9\\t\",\"cloud_api_key\":\"sk-cloud-2\"}");
    EXPECT_EQ(Get(kAIAPIKey), odd);
    EXPECT_EQ(Get(kCloudAPIKey), "sk-cloud-2");
}

TEST_F(FileModeTest, EmptyValueAndDeleteRemoveTheAccount) {
    ASSERT_TRUE(Set(kCloudAPIKey, "sk-cloud"));
    ASSERT_TRUE(Set(kAIAPIKey, "sk-ai"));
    ASSERT_TRUE(Set(kCloudAPIKey, ""));
    EXPECT_EQ(ReadFile(file_), R"({"ai_api_key":"sk-ai"})");
    EXPECT_EQ(Get(kCloudAPIKey), "");
    ASSERT_TRUE(Delete(kAIAPIKey));
    EXPECT_EQ(ReadFile(file_), "{}");
    EXPECT_EQ(Get(kAIAPIKey), "");
}

TEST_F(FileModeTest, AccountsStoredNowhere) {
    // No file: an empty value, no error, and nothing created by reading.
    EXPECT_EQ(Get(kCloudAPIKey), "");
    EXPECT_FALSE(fs::exists(tmp_ / "data"));
    // Deleting what was never stored succeeds and leaves an empty object behind.
    ASSERT_TRUE(Delete(kCloudAPIKey));
    EXPECT_EQ(ReadFile(file_), "{}");
    EXPECT_EQ(Get(kCloudAPIKey), "");
}

TEST_F(FileModeTest, MalformedFileFailsReadsAndIsReplacedByTheNextWrite) {
    const std::string prefix = "decode " + file_.string() + ": ";
    struct Case {
        std::string bytes;
        std::string getError;  // empty: Get succeeds with an empty value
        std::string afterSet;
    };
    const Case cases[] = {
        {R"({"cloud_api_key": "sk-SECRET-1)", prefix + "invalid JSON at byte 31", R"({"ai_api_key":"new"})"},
        {"", prefix + "invalid JSON at byte 1", R"({"ai_api_key":"new"})"},
        {R"({"cloud_api_key": "sk-SECRET-5", "n": 3e333})", prefix + "invalid JSON: a number is out of range",
         R"({"ai_api_key":"new"})"},
        {R"(["sk-SECRET-2"])", prefix + "not a JSON object", R"({"ai_api_key":"new"})"},
        {R"({"cloud_api_key": "sk-SECRET-3", "n": 5, "m": {"x": "sk-SECRET-4"}})",
         prefix + R"(value of "m" is not a string)", R"({"ai_api_key":"new","cloud_api_key":"sk-SECRET-3"})"},
        {"null", "", R"({"ai_api_key":"new"})"},
        {R"({"cloud_api_key": null, "other": "x"})", "", R"({"ai_api_key":"new","other":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        WriteFile(file_, c.bytes);
        auto got = Get(kCloudAPIKey);
        if (c.getError.empty()) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, "");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.getError);
            EXPECT_EQ(got.error().Message().find("SECRET"), std::string::npos);
        }
        EXPECT_EQ(ReadFile(file_), c.bytes) << "reading never repairs";
        ASSERT_TRUE(Set(kAIAPIKey, "new"));
        EXPECT_EQ(ReadFile(file_), c.afterSet);
    }
}

TEST_F(FileModeTest, FileErrorsAreReturnedWithoutTheValue) {
    const std::string value = "sk-MUST-NOT-LEAK";
    const fs::path tmpFile = file_.string() + ".tmp";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string setError;
        std::string getError;  // empty: Get succeeds
    };
    const Case cases[] = {
        {"data folder is a file", [&] { WriteFile(dir_, "x"); }, "mkdir " + dir_.string() + ": Not a directory",
         "open " + file_.string() + ": Not a directory"},
        {"temporary name taken by a folder", [&] { fs::create_directories(tmpFile); },
         "remove " + tmpFile.string() + ": Is a directory", ""},
        {"secrets.json is a folder", [&] { fs::create_directories(file_ / "keep"); },
         "rename " + tmpFile.string() + " " + file_.string() + ": Is a directory",
         "read " + file_.string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_ / "data");
        c.arrange();
        for (auto r : {Set(kCloudAPIKey, value), Delete(kCloudAPIKey)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), c.setError);
        }
        auto got = Get(kCloudAPIKey);
        if (c.getError.empty()) {
            EXPECT_EQ(got, "");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.getError);
        }
    }
}

TEST_F(FileModeTest, ConcurrentWritersLoseNoAccount) {
    constexpr int kThreads = 8;
    constexpr int kAccounts = 10;
    auto account = [](int t, int i) { return "acct-" + std::to_string(t) + "-" + std::to_string(i); };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kAccounts; ++i) {
                    EXPECT_TRUE(Set(account(t, i), "v" + std::to_string(i)));
                    EXPECT_TRUE(Get(account(t, i)));
                }
                for (int i = 0; i < kAccounts; i += 2) EXPECT_TRUE(Delete(account(t, i)));
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kAccounts; ++i) {
            EXPECT_EQ(Get(account(t, i)), i % 2 ? "v" + std::to_string(i) : "") << account(t, i);
        }
    }
}

TEST_F(FileModeTest, ChangesByOtherProcessesShowAtOnce) {
    ASSERT_TRUE(Set(kCloudAPIKey, "mine"));
    WriteFile(file_, R"({"cloud_api_key":"theirs"})");
    EXPECT_EQ(Get(kCloudAPIKey), "theirs");
}

}  // namespace
}  // namespace orvane::secrets
