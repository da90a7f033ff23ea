// Clients that try to make the service hold memory, threads or descriptors: endless
// request lines and headers, chunked and unauthenticated bodies, and many slow
// connections. Each is refused or cut off within its bound, and the owner's
// requests are served meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/fs.h"
#include "server/request_head.h"
#include "server/server_fixture.h"

namespace orvane::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One raw connection to the service.
class RawClient {
public:
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    bool Connected() const { return connected_; }

    // Sends what it can; false once the service has closed the connection.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Everything the service answers until it closes the connection, or until the
    // timeout; closed tells which.
    std::string Answer(std::chrono::nanoseconds timeout = kWait) {
        const auto deadline = Clock::now() + timeout;
        std::string answer;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p = {fd_.get(), POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return answer;
            const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
            if (n <= 0) {
                closed_ = true;
                return answer;
            }
            answer.append(buf, static_cast<size_t>(n));
        }
    }

    bool Closed() const { return closed_; }

private:
    base::UniqueFd fd_;
    bool connected_ = false;
    bool closed_ = false;
};

class HostileClientsTest : public ServerTest {
protected:
    std::string Head(const std::string& requestLine, const std::string& more = "") {
        return requestLine + "\r\nHost: " + server_->Addr() + "\r\n" + more + "\r\n";
    }
    std::string Bearer() { return "Authorization: Bearer " + server_->Token() + "\r\n"; }

    // The status line and the body of a complete answer.
    static std::pair<std::string, std::string> split(const std::string& answer) {
        const size_t lineEnd = answer.find("\r\n");
        const size_t headEnd = answer.find("\r\n\r\n");
        if (lineEnd == std::string::npos || headEnd == std::string::npos) return {answer, ""};
        return {answer.substr(0, lineEnd), answer.substr(headEnd + 4)};
    }
};

TEST_F(HostileClientsTest, OversizedHeadsAreRefusedAtTheirBound) {
    const std::string line = "GET /api/settings HTTP/1.1";
    std::string manyHeaders, bigHeaders;
    for (size_t i = 0; i <= kMaxHeaderLines; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < 40; ++i) bigHeaders += "X-" + std::to_string(i) + ": " + std::string(2000, 'v') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;  // sent without waiting for the answer
        std::string status;
        std::string body;
    };
    const std::vector<Case> cases = {
        // Far more than the bound, and no line end ever (the old server grew by all of it).
        {"endless request line", "GET /" + std::string(4 * kMaxHeadBytes, 'a'), "HTTP/1.1 414 URI Too Long",
         "request line too long\n"},
        {"long request line", "GET /" + std::string(kMaxRequestLineBytes, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long", "request line too long\n"},
        {"one header too many", Head(line, Bearer() + manyHeaders), "HTTP/1.1 400 Bad Request", "bad request\n"},
        {"headers too large", Head(line, Bearer() + bigHeaders), "HTTP/1.1 400 Bad Request", "bad request\n"},
        {"endless header line", line + "\r\nX-Endless: " + std::string(4 * kMaxHeadBytes, 'v'),
         "HTTP/1.1 400 Bad Request", "bad request\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        ASSERT_TRUE(client.Connected());
        // The service may close before everything is sent: it has read enough.
        (void)client.Send(c.bytes);
        const auto [status, body] = split(client.Answer());
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body, c.body);
        EXPECT_TRUE(client.Closed());
    }
    // Within the bounds all is well, the token's header among a hundred.
    std::string hundred = Bearer();
    for (size_t i = 1; i < kMaxHeaderLines - 1; ++i) hundred += "X-" + std::to_string(i) + ": v\r\n";
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Head(line, hundred)));
    EXPECT_EQ(split(client.Answer()).first, "HTTP/1.1 200 OK");
}

TEST_F(HostileClientsTest, BodiesAreReadOnlyForTheOwnerAndWithALength) {
    const std::string settings = orvane::testing::ReadFile(DataDir() / "settings.json");
    struct Case {
        const char* name;
        std::string head;  // the body announced is never sent
        std::string status;
        std::string body;
    };
    const std::vector<Case> cases = {
        // A chunked body has no length to bound (the old server read all of it).
        {"chunked, with the token", Head("PUT /api/settings HTTP/1.1", Bearer() + "Transfer-Encoding: chunked\r\n"),
         "HTTP/1.1 411 Length Required", "{\"error\":\"request body needs a Content-Length\"}\n"},
        {"chunked, without the token", Head("PUT /api/settings HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         "HTTP/1.1 401 Unauthorized", "{\"error\":\"unauthorized\"}\n"},
        {"chunked and a length",
         Head("PUT /api/settings HTTP/1.1", Bearer() + "Transfer-Encoding: chunked\r\n"
                                                       "Content-Length: 100\r\n"),
         "HTTP/1.1 411 Length Required", "{\"error\":\"request body needs a Content-Length\"}\n"},
        {"a length, without the token", Head("PUT /api/settings HTTP/1.1", "Content-Length: 1000000\r\n"),
         "HTTP/1.1 401 Unauthorized", "{\"error\":\"unauthorized\"}\n"},
        {"a length, from another host",
         "PUT /api/settings HTTP/1.1\r\nHost: evil.example\r\n" + Bearer() + "Content-Length: 1000000\r\n\r\n",
         "HTTP/1.1 403 Forbidden", "forbidden host\n"},
        {"a length, to a web file", Head("POST /app.js HTTP/1.1", "Content-Length: 1000000\r\n"), "HTTP/1.1 200 OK",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        ASSERT_TRUE(client.Send(c.head));
        // Answered from the head alone: the service waits for no body.
        const std::string answer = client.Answer();
        ASSERT_TRUE(client.Closed()) << answer;
        const auto [status, body] = split(answer);
        EXPECT_EQ(status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(body, c.body);
        }
    }
    EXPECT_EQ(orvane::testing::ReadFile(DataDir() / "settings.json"), settings);
}

// Small bounds, so that the slow clients outnumber every thread and every waiting place.
class SlowClientsTest : public HostileClientsTest {
protected:
    server::Options ServerOptions() override {
        server::Options options;
        options.ReadTimeout = kHeadTimeout;
        options.MaxConnections = 4;
        options.MaxWaitingConnections = 8;
        options.KeepAlive = 2 * kHeadTimeout;
        return options;
    }
    static constexpr auto kHeadTimeout = std::chrono::milliseconds(800);
};

TEST_F(SlowClientsTest, ManySlowHeadsNeverLockTheOwnerOut) {
    // Forty clients each send their head a byte at a time, faster than any per-read
    // timeout, never finishing it; with one thread each they would lock the owner out.
    constexpr int kSlow = 40;
    const std::string head = Head("GET /api/settings HTTP/1.1", Bearer());
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<RawClient>(Port()));
    std::atomic<bool> stop = false;
    std::jthread trickle([&] {
        for (size_t sent = 0; !stop && sent + 2 < head.size(); ++sent) {
            for (auto& client : slow) (void)client->Send(head.substr(sent, 1));
            std::this_thread::sleep_for(20ms);
        }
    });
    // While they trickle, the owner's requests are answered at once.
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(Get("/api/settings").status, 200);
        EXPECT_LT(Clock::now() - start, kHeadTimeout);
    }
    stop = true;
    trickle.join();
}

TEST_F(SlowClientsTest, AHeadHasItsDeadlineFromAcceptance) {
    // Taken before the connection: the server may accept it, and start its deadline,
    // before the connect returns here.
    const auto start = Clock::now();
    RawClient client(Port());
    ASSERT_TRUE(client.Connected());
    // A byte every tenth of a second: no single read ever waits long.
    const std::string head = Head("GET /api/settings HTTP/1.1", Bearer());
    for (size_t sent = 0; sent + 2 < head.size() && client.Send(head.substr(sent, 1)); ++sent) {
        if (!client.Answer(100ms).empty() || client.Closed()) break;
    }
    (void)client.Answer();
    EXPECT_TRUE(client.Closed());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kHeadTimeout);
    EXPECT_LT(took, kHeadTimeout + 5s);
}

TEST_F(SlowClientsTest, AnOpenEventStreamOutlivesTheHeadDeadline) {
    const auto start = Clock::now();
    auto events = OpenEvents();
    ASSERT_TRUE(events->Next().has_value());
    // The first keep-alive comes long after the head's deadline, on the same stream.
    auto comment = events->WaitFor([](const StreamItem& item) { return !item.comment.empty(); });
    ASSERT_TRUE(comment.has_value());
    EXPECT_GE(Clock::now() - start, kHeadTimeout);
    ASSERT_EQ(Get("/api/audio/test/start").status, 200);
    EXPECT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "levels"; }).has_value());
    ASSERT_EQ(Get("/api/audio/test/stop").status, 200);
}

TEST_F(SlowClientsTest, IdleConnectionsBeyondTheBoundDropTheOldest) {
    // Far more silent connections than the service keeps: the oldest go first, and
    // the newest (the owner's) is served.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawClient>(Port()));
    RawClient owner(Port());
    ASSERT_TRUE(owner.Send(Head("GET /api/settings HTTP/1.1", Bearer())));
    EXPECT_EQ(split(owner.Answer(kHeadTimeout)).first, "HTTP/1.1 200 OK");
    // The first of them was dropped long before its deadline.
    (void)idle.front()->Answer(kHeadTimeout / 2);
    EXPECT_TRUE(idle.front()->Closed());
}

}  // namespace
}  // namespace orvane::server::testing
