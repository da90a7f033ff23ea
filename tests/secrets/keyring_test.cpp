#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "secrets/secrets.h"
#include "support/temp_dir.h"

namespace orvane::secrets {
namespace {

using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
namespace fs = std::filesystem;

struct ToolResult {
    int status = -1;
    std::string out;
};

// Runs secret-tool on the item of account, an independent view of the keychain.
ToolResult secretTool(const std::string& verb, const std::string& account) {
    const std::string command =
        "secret-tool " + verb + " service " + kService + " account '" + account + "' </dev/null 2>/dev/null";
    ToolResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Keychain mode against the session bus of the test services; the fallback file
// lives under a private XDG_DATA_HOME. Accounts are unique to the process, since
// other test programs share the keyring.
class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset; start a keyring first "
                            "(start_keyring in scripts/services.sh, run by the test command)";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        account_ = "test-" + std::to_string(::getpid()) + "-" + info->name();
        other_ = account_ + "-other";
    }

    void TearDown() override {
        if (account_.empty()) return;
        secretTool("clear", account_);
        secretTool("clear", other_);
    }

    std::string lookup(const std::string& account) const {
        auto r = secretTool("lookup", account);
        return r.status == 0 ? r.out : "<no item>";
    }

    TempDir tmp_;
    ScopedEnv dataDir_{"ORVANE_DATA_DIR", std::nullopt};
    ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_ / "xdg").string()};
    const fs::path file_ = tmp_ / "xdg/orvane/secrets.json";
    std::string account_;
    std::string other_;
};

TEST_F(KeyringTest, SetStoresInTheKeychainOnly) {
    ASSERT_TRUE(Set(account_, "sk-kc-1"));
    EXPECT_EQ(lookup(account_), "sk-kc-1");
    EXPECT_EQ(Get(account_), "sk-kc-1");
    EXPECT_EQ(ReadFile(file_), "{}") << "no copy in the file";
    EXPECT_EQ(Where(account_), Place::kKeychain);

    ASSERT_TRUE(Set(account_, "sk-kc-2"));
    EXPECT_EQ(lookup(account_), "sk-kc-2");
    EXPECT_EQ(Get(account_), "sk-kc-2");
}

TEST_F(KeyringTest, StoringInTheKeychainDropsTheFileCopy) {
    WriteFile(file_, "{\"" + account_ + "\":\"sk-stale\",\"" + other_ + "\":\"sk-other\"}");
    ASSERT_TRUE(Set(account_, "sk-fresh"));
    EXPECT_EQ(ReadFile(file_), "{\"" + other_ + "\":\"sk-other\"}");
    EXPECT_EQ(Get(account_), "sk-fresh");
}

TEST_F(KeyringTest, KeychainValuesComeBackTrimmed) {
    ASSERT_TRUE(Set(account_, " \t sk-kc-3 \n"));
    EXPECT_EQ(lookup(account_), " \t sk-kc-3 \n");
    EXPECT_EQ(Get(account_), "sk-kc-3");
}

TEST_F(KeyringTest, EmptyValueRemovesFromKeychainAndFile) {
    ASSERT_TRUE(Set(account_, "sk-kc"));
    WriteFile(file_, "{\"" + account_ + "\":\"sk-file\",\"" + other_ + "\":\"sk-other\"}");
    ASSERT_TRUE(Set(account_, ""));
    EXPECT_EQ(lookup(account_), "<no item>");
    EXPECT_EQ(ReadFile(file_), "{\"" + other_ + "\":\"sk-other\"}");
    EXPECT_EQ(Get(account_), "");
}

TEST_F(KeyringTest, DeleteRemovesEverywhereAndLeavesAnEmptyObject) {
    ASSERT_TRUE(Set(account_, "sk-kc"));
    ASSERT_TRUE(Delete(account_));
    EXPECT_EQ(lookup(account_), "<no item>");
    EXPECT_EQ(ReadFile(file_), "{}");
    EXPECT_EQ(Get(account_), "");
    // Deleting again, with the item gone, still succeeds.
    ASSERT_TRUE(Delete(account_));
}

TEST_F(KeyringTest, AccountStoredNowhereIsEmpty) {
    EXPECT_EQ(Get(account_), "");
    EXPECT_FALSE(fs::exists(file_)) << "reading creates nothing";
}

TEST_F(KeyringTest, FileServesAccountsTheKeychainLacks) {
    WriteFile(file_, "{\"" + account_ + "\":\" sk-file \"}");
    EXPECT_EQ(Get(account_), " sk-file ");
    // Once the keychain has the account, it wins.
    ASSERT_TRUE(Set(other_, "x"));
    WriteFile(file_, "{\"" + other_ + "\":\"sk-file-other\"}");
    EXPECT_EQ(Get(other_), "x");
}

TEST_F(KeyringTest, FileOnlyModeLeavesTheKeychainAlone) {
    ASSERT_TRUE(Set(other_, "sk-in-keychain"));
    {
        ScopedEnv dataDir("ORVANE_DATA_DIR", (tmp_ / "data").string());
        ASSERT_TRUE(Set(account_, "sk-file-only"));
        EXPECT_EQ(lookup(account_), "<no item>");
        EXPECT_EQ(ReadFile(tmp_ / "data/secrets.json"), "{\"" + account_ + "\":\"sk-file-only\"}");
        EXPECT_EQ(Get(account_), "sk-file-only");
        // Keychain items are not consulted, nor removed.
        EXPECT_EQ(Get(other_), "");
        ASSERT_TRUE(Delete(other_));
        EXPECT_EQ(lookup(other_), "sk-in-keychain");
    }
    EXPECT_EQ(Get(other_), "sk-in-keychain");
}

}  // namespace
}  // namespace orvane::secrets
