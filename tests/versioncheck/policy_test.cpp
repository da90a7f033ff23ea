#include "versioncheck/policy.h"

#include <gtest/gtest.h>

namespace orvane::versioncheck {
namespace {

TEST(CleanVersionTest, TrimsOnePrefixOfEachCaseAndCutsSuffixes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" v1.2.2-beta ", "1.2.2"},
        {"V1.0", "1.0"},
        {"vV1.0", "1.0"},
        {"Vv1.0", "v1.0"},
        {"vv1", "v1"},
        {"1.0+build.5", "1.0"},
        {"1.0-rc.1+b", "1.0"},
        {"1.0+b-2", "1.0"},
        {"\t2.0\n", "2.0"},
        {"", ""},
        {"-beta", ""},
        {"release", "release"},
    };
    for (const auto& [input, cleaned] : cases) EXPECT_EQ(CleanVersion(input), cleaned) << "'" << input << "'";
}

TEST(CompareSemVerTest, ComparesNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10.0", "1.9.9", 1},
        {"1.x", "1.0", 0},
        {"1.2.2", "1.2.10", -1},
        {"1.2.2", "1.2", 1},
        {"1.2.2.1", "1.2.2", 1},
        {"1.2.2.0", "1.2.2", 0},
        {"v1.2.3", "1.2.3-rc1", 0},
        {" V2.0 ", "1.99", 1},
        {"2", "10", -1},
        {"", "0.0", 0},
        {"", "0.1", -1},
        {"1..2", "1.0.2", 0},
        {"1.02", "1.2", 0},
        {"99999999999999999999", "0", 0},  // too large to read: counts as 0
        {"1. 2", "1.0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareSemVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(CompareSemVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

constexpr const char* kHardMessage = "This version of Orvane is no longer supported. Please update to continue.";
constexpr const char* kMaintenanceMessage =
    "Orvane services are undergoing scheduled maintenance. Please check back shortly.";
constexpr const char* kSoftMessage = "A newer version of Orvane is available.";

TEST(EvaluateTest, RulesInOrder) {
    struct Case {
        const char* label;
        std::string current;
        Policy policy;
        Mode mode;
        bool blocking;
        std::string title;
        std::string message;
    };
    const auto policy = [](auto edit) {
        Policy p;
        p.Latest = "1.2.2";
        p.StoreURL = "https://example.test/download";
        edit(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"current equals latest", "1.2.2", policy([](Policy&) {}), kModeOK, false, "", ""},
        {"empty policy", "1.2.2", Policy{}, kModeOK, false, "", ""},
        {"below the minimum", "1.2.2", policy([](Policy& p) { p.MinVersion = "1.3.0"; }), kModeHardUpdate, true,
         "Update Required", kHardMessage},
        {"at the minimum", "1.2.2", policy([](Policy& p) { p.MinVersion = "v1.2.2"; }), kModeOK, false, "", ""},
        {"blocked after cleaning", "1.2.2", policy([](Policy& p) {
             p.Blocked = {"0.9", "v1.2.2-beta"};
         }),
         kModeHardUpdate, true, "Update Required", kHardMessage},
        {"another version blocked", "1.2.2", policy([](Policy& p) { p.Blocked = {"1.2.3"}; }), kModeOK, false, "", ""},
        {"hard texts from the policy", "1.2.2", policy([](Policy& p) {
             p.MinVersion = "2";
             p.HardTitle = " Too old ";
             p.HardMessage = "Get 2.0";
         }),
         kModeHardUpdate, true, " Too old ", "Get 2.0"},
        {"hard wins over soft", "1.2.2", policy([](Policy& p) {
             p.MinVersion = "1.3";
             p.Latest = "1.4";
         }),
         kModeHardUpdate, true, "Update Required", kHardMessage},
        {"below the latest", "1.2.2", policy([](Policy& p) { p.Latest = "1.2.10"; }), kModeSoftUpdate, false,
         "Update Available", kSoftMessage},
        {"latest shorter but equal", "1.2.2", policy([](Policy& p) { p.Latest = "1.2"; }), kModeOK, false, "", ""},
        {"latest with a zero more", "1.2.2", policy([](Policy& p) { p.Latest = "1.2.2.0"; }), kModeOK, false, "", ""},
        {"soft texts from the policy, blank title ignored", "1.2.2", policy([](Policy& p) {
             p.Latest = "1.3";
             p.SoftTitle = "   ";
             p.SoftMessage = "1.3 is out";
         }),
         kModeSoftUpdate, false, "Update Available", "1.3 is out"},
        {"maintenance wins, blank title", "1.2.2", policy([](Policy& p) {
             p.MaintenanceMode = true;
             p.MaintenanceTitle = "  ";
             p.MinVersion = "9";
             p.Blocked = {"1.2.2"};
         }),
         kModeMaintenance, true, "Scheduled Maintenance", kMaintenanceMessage},
        {"maintenance texts unchanged", "1.2.2", policy([](Policy& p) {
             p.MaintenanceMode = true;
             p.MaintenanceTitle = " Back soon ";
             p.MaintenanceMessage = "Database upgrade";
         }),
         kModeMaintenance, true, " Back soon ", "Database upgrade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Status status = Evaluate(c.current, c.policy);
        EXPECT_EQ(status.CurrentVersion, c.current);
        EXPECT_EQ(status.Mode, c.mode);
        EXPECT_EQ(status.Blocking, c.blocking);
        EXPECT_EQ(status.Title, c.title);
        EXPECT_EQ(status.Message, c.message);
        EXPECT_EQ(status.LatestVersion, c.policy.Latest);
        EXPECT_EQ(status.UpdateURL, c.policy.StoreURL);
        EXPECT_EQ(status.CheckedAt, "");
        EXPECT_FALSE(status.FailOpen);
    }
}

TEST(DecodePolicyTest, ReadsKnownKeysAndRejectsWrongShapes) {
    auto full = DecodePolicy(R"({
        "app_id": "orvane", "min_supported_version": "1.0.0", "latest_version": "1.3.0",
        "blocked_versions": ["1.1.0", "v1.1.1"], "maintenance_mode": true,
        "maintenance_title": "MT", "maintenance_message": "MM", "store_url_fallback": "https://example.test/dl",
        "hard_update_title": "HT", "hard_update_message": "HM", "soft_update_title": "ST",
        "soft_update_message": "SM", "something_new": {"ignored": [1, 2]}
    })");
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_EQ(full->AppID, "orvane");
    EXPECT_EQ(full->MinVersion, "1.0.0");
    EXPECT_EQ(full->Latest, "1.3.0");
    EXPECT_EQ(full->Blocked, (std::vector<std::string>{"1.1.0", "v1.1.1"}));
    EXPECT_TRUE(full->MaintenanceMode);
    EXPECT_EQ(full->MaintenanceTitle, "MT");
    EXPECT_EQ(full->MaintenanceMessage, "MM");
    EXPECT_EQ(full->StoreURL, "https://example.test/dl");
    EXPECT_EQ(full->HardTitle, "HT");
    EXPECT_EQ(full->HardMessage, "HM");
    EXPECT_EQ(full->SoftTitle, "ST");
    EXPECT_EQ(full->SoftMessage, "SM");

    auto nulls = DecodePolicy(R"({"latest_version": null, "blocked_versions": null, "maintenance_mode": null})");
    ASSERT_TRUE(nulls) << nulls.error().Message();
    EXPECT_EQ(nulls->Latest, "");
    EXPECT_TRUE(nulls->Blocked.empty());
    EXPECT_FALSE(nulls->MaintenanceMode);

    for (const char* bad : {
             "",
             "not json",
             "<html>oops</html>",
             "[]",
             "null",
             R"("1.2.3")",
             R"({"latest_version": 1.3})",
             R"({"maintenance_mode": "true"})",
             R"({"blocked_versions": "1.2.2"})",
             R"({"blocked_versions": [1]})",
             R"({"latest_version": "1.3"} trailing)",
             R"({"latest_version": "1.3")",
         }) {
        EXPECT_FALSE(DecodePolicy(bad)) << bad;
    }
}

TEST(StatusJSONTest, KeysInOrderAndEmptyOnesLeftOut) {
    Status status{.CurrentVersion = "1.2.2",
                  .Mode = kModeOK,
                  .Blocking = false,
                  .Title = "",
                  .Message = "",
                  .LatestVersion = "",
                  .UpdateURL = "",
                  .CheckedAt = "",
                  .FailOpen = false};
    EXPECT_EQ(nlohmann::ordered_json(status).dump(), R"({"current_version":"1.2.2","mode":"ok","blocking":false})");
    status = Status{.CurrentVersion = "1.2.2",
                    .Mode = kModeHardUpdate,
                    .Blocking = true,
                    .Title = "T",
                    .Message = "M",
                    .LatestVersion = "1.3.0",
                    .UpdateURL = "https://example.test/dl",
                    .CheckedAt = "2025-03-14T09:26:53Z",
                    .FailOpen = true};
    EXPECT_EQ(nlohmann::ordered_json(status).dump(),
              R"({"current_version":"1.2.2","mode":"hard_update","blocking":true,"title":"T","message":"M",)"
              R"("latest_version":"1.3.0","update_url":"https://example.test/dl",)"
              R"("checked_at":"2025-03-14T09:26:53Z","fail_open":true})");
    EXPECT_EQ(nlohmann::json(status).at("fail_open"), true);
}

}  // namespace
}  // namespace orvane::versioncheck
