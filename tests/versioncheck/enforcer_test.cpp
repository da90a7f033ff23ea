/*
 * Drives the enforcer against a policy server on loopback: a test sets the answer, runs a check,
 * then compares the returned status with the stored one and with the callbacks recorded so far. An
 * answer that cannot be fetched or read as a policy must fail open, which lifts an earlier block.
 * The server's handler shares its answer with the test under a mutex, and a gate can hold an
 * answer back to make a check time out. Steps within a test build on each other, because a
 * callback is expected only when the status differs from the previous one in something that
 * counts.
 */
#include "versioncheck/enforcer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "support/gate.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace orvane::versioncheck {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LoopbackServer;
using orvane::testing::ScopedEnv;

// Also the path that the built-in policy address has to end with.
constexpr const char* kPath = "/api/versions/orvane.json";
constexpr const char* kVersion = "1.2.2";
// Whole seconds followed by Z or a numeric offset. MatchesRegex needs the entire stamp to match,
// so fractions of a second would fail.
constexpr const char* kCheckedAtPattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";

using orvane::testing::Gate;

// A policy server on loopback whose answer each test changes between checks, and
// an enforcer that records every change callback.
class EnforcerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get(kPath, [this](const httplib::Request&, httplib::Response& res) {
            int status = 0;
            std::string body;
            bool slow = false;
            {
                // The whole answer is the one set when the request arrived.
                std::lock_guard lock(mu_);
                ++requests_;
                status = status_;
                body = body_;
                slow = slow_;
            }
            // Waits after the lock is released, otherwise Answer and Requests would block for as
            // long as an answer is held.
            if (slow) gate_.Wait();
            res.status = status;
            res.set_content(body, "application/json");
        });
        server_.Start();
    }

    // A held answer goes first, then the server stops while the state its handler
    // reads is still there.
    void TearDown() override {
        gate_.Open();
        server_.Stop();
    }

    // Applies to requests that arrive from now on. Leaving out slow also ends the holding of later
    // answers.
    void Answer(int status, std::string body, bool slow = false) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
        slow_ = slow;
    }
    int Requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // The callback needs the enforcer, which does not exist yet when the callback is built. It
    // therefore captures a shared slot that is filled once NewEnforcer has returned; a callback
    // during construction would dereference null. The slot owns nothing, the caller holds the
    // enforcer.
    std::unique_ptr<Enforcer> New(std::string url, std::chrono::milliseconds timeout = kCheckTimeout) {
        auto self = std::make_shared<Enforcer*>(nullptr);
        auto enforcer = NewEnforcer(
            kVersion, std::move(url),
            [this, self](const Status& status) {
                // Runs outside the enforcer's lock: asking it again must not deadlock, and
                // it already holds the status being reported.
                EXPECT_EQ(nlohmann::json((*self)->Status()), nlohmann::json(status));
                EXPECT_EQ((*self)->IsBlocked(), status.Blocking);
                changes_.push_back(status);
            },
            timeout);
        *self = enforcer.get();
        return enforcer;
    }

    LoopbackServer server_;
    // Has no lock: the tests read it right after Check returns and count on the callback having
    // run by then.
    std::vector<Status> changes_;

private:
    // Guards the four members below, which the server's handler and the test both use.
    std::mutex mu_;
    int requests_ = 0;
    int status_ = 200;
    std::string body_;
    bool slow_ = false;

protected:
    Gate gate_;
};

TEST_F(EnforcerTest, PolicyAddressPreference) {
    struct Case {
        std::optional<std::string> env;
        std::string given;
        std::string want;
    };
    // The environment beats the given address, and the built-in one comes last. Surrounding
    // whitespace is trimmed, so a value of only blanks counts as unset.
    const std::vector<Case> cases = {
        {std::nullopt, "", kDefaultPolicyURL},
        {"  \t", "", kDefaultPolicyURL},
        {std::nullopt, "http://given.test/p.json", "http://given.test/p.json"},
        {" http://env.test/p.json\n", "http://given.test/p.json", "http://env.test/p.json"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kPolicyURLEnv, c.env);
        EXPECT_EQ(NewEnforcer(kVersion, c.given, nullptr)->PolicyURL(), c.want);
    }
    EXPECT_TRUE(std::string(kDefaultPolicyURL).starts_with("https://"));
    EXPECT_TRUE(std::string(kDefaultPolicyURL).ends_with(kPath));

    // The override is what a check actually fetches.
    ScopedEnv env(kPolicyURLEnv, server_.url(kPath));
    Answer(200, R"({"latest_version":"1.2.2"})");
    // The given address leads away from the test server, so a check that does not fail open,
    // together with one counted request, shows that the environment's address was used.
    auto enforcer = NewEnforcer(kVersion, "http://127.0.0.1:9/elsewhere", nullptr);
    EXPECT_FALSE(enforcer->Check(base::Context::Background()).FailOpen);
    EXPECT_EQ(Requests(), 1);
}

TEST_F(EnforcerTest, StartsOkAndStoresAnEvaluatedPolicy) {
    auto enforcer = New(server_.url(kPath));
    const Status initial = enforcer->Status();
    // Before the first check there is no checked_at or fail_open, and empty fields are left out of
    // the JSON. The ordered type keeps the fields in the order they were written, which makes the
    // text comparable.
    EXPECT_EQ(nlohmann::ordered_json(initial).dump(), R"({"current_version":"1.2.2","mode":"ok","blocking":false})");

    Answer(200, R"({"app_id":"orvane","latest_version":"1.2.2","store_url_fallback":"https://example.test/dl"})");
    const Status checked = enforcer->Check(base::Context::Background());
    EXPECT_EQ(checked.Mode, kModeOK);
    EXPECT_FALSE(checked.Blocking);
    EXPECT_FALSE(checked.FailOpen);
    EXPECT_EQ(checked.LatestVersion, "1.2.2");
    EXPECT_EQ(checked.UpdateURL, "https://example.test/dl");
    EXPECT_THAT(checked.CheckedAt, ::testing::MatchesRegex(kCheckedAtPattern));
    EXPECT_EQ(nlohmann::json(enforcer->Status()), nlohmann::json(checked));
    EXPECT_TRUE(changes_.empty()) << "ok to ok with no message is no change";
}

TEST_F(EnforcerTest, ChecksInSequenceReportOnlyRealChanges) {
    auto enforcer = New(server_.url(kPath));
    struct Step {
        // The expected callback depends on the status the step before left behind, so the order of
        // the steps matters.
        const char* label;
        int status;
        std::string body;
        Mode mode;
        bool blocking;
        bool fail_open;
        bool callback;
    };
    const std::string soft = R"({"latest_version":"1.3.0","soft_update_title":"A","soft_update_message":"M1"})";
    // Mode and message count as changes; a new title alone does not, nor does the step from
    // failing open to a plain ok. The blocked entry v1.2.2-beta matches the running 1.2.2, so
    // neither the prefix nor the suffix counts there. The 500 answer carries a maintenance policy
    // that must be ignored because of its status code.
    const std::vector<Step> steps = {
        {"soft update", 200, soft, kModeSoftUpdate, false, false, true},
        {"same policy again", 200, soft, kModeSoftUpdate, false, false, false},
        {"only the title changed", 200,
         R"({"latest_version":"1.3.0","soft_update_title":"B","soft_update_message":"M1"})", kModeSoftUpdate, false,
         false, false},
        {"the message changed", 200, R"({"latest_version":"1.3.0","soft_update_message":"M2"})", kModeSoftUpdate, false,
         false, true},
        {"below the minimum", 200, R"({"min_supported_version":"1.3.0"})", kModeHardUpdate, true, false, true},
        {"404 unblocks", 404, "missing", kModeOK, false, true, true},
        {"404 again", 404, "missing", kModeOK, false, true, false},
        {"maintenance", 200, R"({"maintenance_mode":true})", kModeMaintenance, true, false, true},
        {"not JSON", 200, "<html>gateway</html>", kModeOK, false, true, true},
        {"ok after failing open", 200, R"({"latest_version":"1.0"})", kModeOK, false, false, false},
        {"blocked version", 200, R"({"blocked_versions":["v1.2.2-beta"]})", kModeHardUpdate, true, false, true},
        {"wrong field type", 200, R"({"maintenance_mode":"yes"})", kModeOK, false, true, true},
        {"server error", 500, R"({"maintenance_mode":true})", kModeOK, false, true, false},
        {"redirect is not the policy", 302, "", kModeOK, false, true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        Answer(step.status, step.body);
        const size_t before = changes_.size();
        const Status status = enforcer->Check(base::Context::Background());
        EXPECT_EQ(status.Mode, step.mode);
        EXPECT_EQ(status.Blocking, step.blocking);
        EXPECT_EQ(status.FailOpen, step.fail_open);
        EXPECT_EQ(status.CurrentVersion, kVersion);
        EXPECT_THAT(status.CheckedAt, ::testing::MatchesRegex(kCheckedAtPattern));
        EXPECT_EQ(enforcer->IsBlocked(), step.blocking);
        // Stops the test on a wrong count, since back() below needs at least one recorded change.
        ASSERT_EQ(changes_.size(), before + (step.callback ? 1 : 0));
        if (step.callback) {
            EXPECT_EQ(nlohmann::json(changes_.back()), nlohmann::json(status));
        }
        if (step.fail_open) {
            // Nothing of an earlier policy survives a failed check: no title, message, latest
            // version or update address.
            EXPECT_EQ(nlohmann::ordered_json(status).dump(),
                      R"({"current_version":"1.2.2","mode":"ok","blocking":false,"checked_at":")" + status.CheckedAt +
                          R"(","fail_open":true})");
        }
    }
}

TEST_F(EnforcerTest, UnansweredChecksFailOpen) {
    auto enforcer = New(server_.url(kPath), 200ms);
    Answer(200, R"({"min_supported_version":"2.0"})");
    // Starts from a blocked status, so that the failing check below has something to lift and
    // shows up as the second change.
    ASSERT_TRUE(enforcer->Check(base::Context::Background()).Blocking);

    // An answer slower than the check's timeout unblocks.
    Answer(200, R"({"min_supported_version":"2.0"})", /*slow=*/true);
    Status status = enforcer->Check(base::Context::Background());
    EXPECT_TRUE(status.FailOpen);
    EXPECT_FALSE(enforcer->IsBlocked());
    ASSERT_EQ(changes_.size(), 2u);
    EXPECT_TRUE(changes_.back().FailOpen);

    // A caller's shorter deadline or its cancellation counts the same.
    auto patient = New(server_.url(kPath));
    auto [short_ctx, cancel_short] = base::Context::WithTimeout(base::Context::Background(), 150ms);
    EXPECT_TRUE(patient->Check(short_ctx).FailOpen);
    auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    EXPECT_TRUE(patient->Check(cancelled).FailOpen);
    gate_.Open();

    const std::string gone = orvane::testing::UnusedPortURL(kPath);
    // A port nobody listens on, a host with an unclosed bracket, and a scheme other than HTTP. The
    // null context passed below must be accepted too.
    for (const std::string& url : {gone, std::string("http://[::1"), std::string("ftp://127.0.0.1/policy.json")}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(New(url)->Check(nullptr).FailOpen);
    }
}

TEST_F(EnforcerTest, CheckedAtUsesTheLocalOffset) {
    Answer(200, R"({"latest_version":"1.2.2"})");
    auto enforcer = New(server_.url(kPath));
    // POSIX zone strings count hours west of Greenwich, so the sign flips: ABC-5:30 is +05:30 and
    // XYZ+3 is -03:00. An offset of zero is written as Z.
    const std::vector<std::pair<std::string, std::string>> zones = {
        {"UTC0", "Z"}, {"ABC-5:30", "+05:30"}, {"XYZ+3", "-03:00"}};
    for (const auto& [zone, suffix] : zones) {
        SCOPED_TRACE(zone);
        ScopedEnv tz("TZ", zone);
        // Changing the variable alone need not reach the C library's zone data; tzset makes it
        // read TZ again.
        tzset();
        const std::string stamp = enforcer->Check(base::Context::Background()).CheckedAt;
        EXPECT_THAT(stamp, ::testing::MatchesRegex(kCheckedAtPattern));
        EXPECT_TRUE(stamp.ends_with(suffix)) << stamp;
    }
    // The last zone's override has ended with the loop, so this brings back the zone that was set
    // before.
    tzset();

    // In UTC the stamp is the wall-clock time of the check.
    {
        ScopedEnv tz("TZ", "UTC0");
        tzset();
        const auto stampOf = [](std::chrono::system_clock::time_point t) {
            const time_t seconds = std::chrono::system_clock::to_time_t(t);
            struct tm utc {};
            gmtime_r(&seconds, &utc);
            char text[32];
            strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
            return std::string(text);
        };
        const std::string before = stampOf(std::chrono::system_clock::now());
        const std::string stamp = enforcer->Check(base::Context::Background()).CheckedAt;
        const std::string after = stampOf(std::chrono::system_clock::now());
        // Stamps of this fixed-width form sort as text in time order, so comparing strings is
        // enough. They are cut to whole seconds, hence equality is allowed at both ends.
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
    tzset();
}

}  // namespace
}  // namespace orvane::versioncheck
