// The event stream and the orderly stop of the service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/server_fixture.h"

namespace orvane::server::testing {
namespace {

using Json = nlohmann::ordered_json;

bool isType(const StreamItem& item, const char* type) {
    return item.type == type;
}

using EventsTest = ServerTest;

TEST_F(EventsTest, StreamStartsWithStateThenCarriesSettingsChanges) {
    auto events = OpenEvents();
    EXPECT_EQ(events->Status(), 200);
    auto first = events->Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, "state");
    Json state = app_->RuntimeState();
    EXPECT_EQ(Json::parse(first->data), state);

    Json settings = Get("/api/settings").JSON();
    settings["theme"] = "light";
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
    auto updated = events->WaitFor([](const StreamItem& item) { return isType(item, "config_updated"); });
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(Json::parse(updated->data)["theme"], "light");
    // The new settings are followed by the new state.
    auto next = events->Next();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->type, "state");
}

TEST_F(EventsTest, StreamHeaders) {
    httplib::Client client("127.0.0.1", Port());
    httplib::Headers headers;
    // The headers are all this test wants: the transfer is dropped after them.
    (void)client.Get(("/api/events?token=" + server_->Token()).c_str(),
                     [&](const httplib::Response& res) {
                         headers = res.headers;
                         return false;
                     },
                     [](const char*, size_t) { return false; });
    auto header = [&](const char* name) {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("Content-Type"), "text/event-stream");
    EXPECT_EQ(header("Cache-Control"), "no-cache");
    EXPECT_EQ(headers.count("Cache-Control"), 1u);
    EXPECT_EQ(header("Connection"), "keep-alive");
}

TEST_F(EventsTest, StreamNeedsTheToken) {
    EventClient events(Port(), "/api/events");
    EXPECT_EQ(events.Status(), 401);
}

TEST_F(EventsTest, LevelsOfTheMicrophoneTestAreStreamed) {
    auto events = OpenEvents();
    ASSERT_TRUE(events->Next().has_value());
    ASSERT_EQ(Get("/api/audio/test/start").status, 200);
    auto levels = events->WaitFor([](const StreamItem& item) { return isType(item, "levels"); });
    ASSERT_TRUE(levels.has_value());
    const Json data = Json::parse(levels->data);
    EXPECT_EQ(data["bands"].size(), 9u);
    EXPECT_FLOAT_EQ(data["rms"].get<float>(), 0.25f);
    ASSERT_EQ(Get("/api/audio/test/stop").status, 200);
}

class KeepAliveTest : public ServerTest {
protected:
    server::Options ServerOptions() override {
        server::Options options;
        options.KeepAlive = 50ms;
        return options;
    }
};

TEST_F(KeepAliveTest, IdleStreamGetsKeepAliveComments) {
    auto events = OpenEvents();
    ASSERT_EQ(events->Next()->type, "state");
    for (int i = 0; i < 3; ++i) {
        auto item = events->Next();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->comment, ": keepalive");
        EXPECT_EQ(item->type, "");
    }
}

class LimitedStreamsTest : public ServerTest {
protected:
    server::Options ServerOptions() override {
        server::Options options;
        options.MaxEventStreams = 1;
        options.LivenessCheck = 20ms;
        return options;
    }
};

TEST_F(LimitedStreamsTest, ALeavingClientFreesItsStream) {
    auto first = OpenEvents();
    ASSERT_EQ(first->Next()->type, "state");

    EventClient refused(Port(), "/api/events?token=" + server_->Token());
    EXPECT_EQ(refused.Status(), 503);

    // The first client goes away without a word; its stream notices, unsubscribes
    // and frees the slot, so that a new stream is taken again.
    first->Stop();
    bool reopened = false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!reopened && std::chrono::steady_clock::now() < deadline) {
        EventClient again(Port(), "/api/events?token=" + server_->Token());
        reopened = again.Status() == 200;
        if (!reopened) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reopened);
}

TEST_F(EventsTest, CloseEndsStreamsAndIdleConnectionsPromptly) {
    auto events = OpenEvents();
    ASSERT_EQ(events->Next()->type, "state");
    // A keep-alive connection that sits idle after one request.
    httplib::Client idle("127.0.0.1", Port());
    idle.set_keep_alive(true);
    httplib::Headers auth{{"Authorization", "Bearer " + server_->Token()}};
    ASSERT_EQ(idle.Get("/api/settings", auth)->status, 200);

    // Close succeeds only when everything ended within the grace period.
    EXPECT_TRUE(server_->Close().has_value());
    EXPECT_TRUE(events->WaitEnded());
    EXPECT_TRUE(server_->Close().has_value());  // idempotent

    httplib::Client after("127.0.0.1", Port());
    EXPECT_FALSE(after.Get("/api/settings", auth));
}

TEST_F(EventsTest, StalledReaderDoesNotHoldUpOthers) {
    // A client that asks for the stream and never reads a byte.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stalled, 0);
    int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string request =
        "GET /api/events?token=" + server_->Token() + " HTTP/1.1\r\nHost: " + server_->Addr() + "\r\n\r\n";
    ASSERT_EQ(::send(stalled, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

    auto reader = OpenEvents();
    ASSERT_EQ(reader->Next()->type, "state");
    {
        std::lock_guard lock(mic_->mu);
        mic_->period = 2ms;
    }
    ASSERT_EQ(Get("/api/audio/test/start").status, 200);
    // Far more level events than the stalled connection's buffers hold, so that its
    // stream blocks in a write while the others go on.
    int seen = 0;
    while (seen < 500) {
        auto item = reader->WaitFor([](const StreamItem& item) { return isType(item, "levels"); });
        ASSERT_TRUE(item.has_value()) << "after " << seen << " events";
        ++seen;
    }
    EXPECT_EQ(Get("/api/settings").status, 200);
    ASSERT_EQ(Get("/api/audio/test/stop").status, 200);
    ::close(stalled);
}

}  // namespace
}  // namespace orvane::server::testing
