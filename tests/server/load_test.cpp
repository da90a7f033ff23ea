// Many dashboards at once: fifty event streams open while settings change and the
// microphone test streams its levels. No stream may hold up another, ordinary
// requests must still be served, and memory must not grow with the traffic.
#include <algorithm>
#include <fstream>

#include "server/server_fixture.h"
#include "support/memory_budget.h"

namespace orvane::server::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kStreams = 50;
constexpr int kRounds = 20;

// Resident memory of this process (which is the server's), in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

using LoadTest = ServerTest;

TEST_F(LoadTest, FiftyStreamsWhileSettingsChangeAndLevelsFlow) {
    std::vector<std::unique_ptr<EventClient>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(OpenEvents());
    for (auto& stream : streams) {
        auto first = stream->Next();
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(first->type, "state");
    }
    ASSERT_EQ(Get("/api/audio/test/start").status, 200);

    const long before = residentKiB();
    Json settings = Get("/api/settings").JSON();
    for (int round = 0; round < kRounds; ++round) {
        settings["history_limit"] = 100 + round;
        Reply put = Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()});
        ASSERT_EQ(put.status, 200);
        // Ordinary requests are served while every stream holds its connection.
        ASSERT_EQ(Get("/api/bootstrap").status, 200);
    }
    // Each stream receives levels all along: none is starved by the others.
    for (auto& stream : streams) {
        ASSERT_TRUE(stream->WaitFor([](const StreamItem& item) { return item.type == "levels"; }).has_value());
    }
    ASSERT_EQ(Get("/api/audio/test/stop").status, 200);

    // A stream whose queue was full when a change came misses it, by design. Once the
    // levels stop the queues drain, and a change made then reaches every stream.
    std::vector<bool> seen(streams.size(), false);
    int value = 1000;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::count(seen.begin(), seen.end(), false) > 0 && std::chrono::steady_clock::now() < deadline) {
        settings["history_limit"] = ++value;
        ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
        for (size_t i = 0; i < streams.size(); ++i) {
            if (seen[i]) continue;
            seen[i] = streams[i]
                          ->WaitFor(
                              [](const StreamItem& item) {
                                  return item.type == "config_updated" &&
                                         Json::parse(item.data)["history_limit"].get<int>() > 1000;
                              },
                              100ms)
                          .has_value();
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);

    // Memory stays bounded: the traffic above leaves no growth of note behind.
    const long after = residentKiB();
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, orvane::testing::MemoryBudgetKiB(64 * 1024))
        << "before " << before << " KiB, after " << after << " KiB";

    for (auto& stream : streams) stream->Stop();
    EXPECT_TRUE(server_->Close().has_value());
}

TEST_F(LoadTest, MalformedRequestsChangeNothing) {
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = Get("/api/settings").body}).status, 200);
    const std::string settings = orvane::testing::ReadFile(DataDir() / "settings.json");
    for (const char* body : {"{", "}", "null", "\"x\"", "{\"engine\": [", "\xff\xfe", "{\"hold_delay_ms\": 1.5}",
                             "{\"hold_delay_ms\": 99999999999999999999}"}) {
        SCOPED_TRACE(body);
        Reply reply = Send({.method = "PUT", .path = "/api/settings", .body = body});
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.JSON().contains("error"));
    }
    for (const char* path : {"/api/secrets", "/api/history/copy", "/api/models/download", "/api/open-external",
                             "/api/permissions/request"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Post(path, "{\"a\":").status, 400);
    }
    EXPECT_EQ(orvane::testing::ReadFile(DataDir() / "settings.json"), settings);
    EXPECT_FALSE(std::filesystem::exists(DataDir() / "secrets.json"));
    EXPECT_TRUE(platform_.Calls("OpenExternalURL").empty());
}

}  // namespace
}  // namespace orvane::server::testing
