// Who may talk to the service: the Host rule, the token rule, the web files and
// the method and path errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "server/server_fixture.h"

namespace orvane::server::testing {
namespace {

using AccessTest = ServerTest;

// Sends raw request bytes and returns everything the server answers until it closes.
std::string rawExchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST_F(AccessTest, TokenAndAddressHaveTheirShape) {
    EXPECT_TRUE(std::regex_match(server_->Token(), std::regex("[0-9a-f]{48}")));
    EXPECT_TRUE(std::regex_match(server_->Addr(), std::regex(R"(127\.0\.0\.1:[0-9]+)")));
    EXPECT_EQ(server_->DashboardURL(), "http://" + server_->Addr() + "/?token=" + server_->Token());
}

TEST_F(AccessTest, HostAndTokenRules) {
    const std::string token = server_->Token();
    const std::string bearer = "Bearer " + token;
    const std::string other = std::string(token.size(), '0');
    struct Case {
        const char* name;
        std::string path;
        httplib::Headers headers;
        int status;
        std::string body;  // empty: not checked
    };
    const std::string unauthorizedJSON = "{\"error\":\"unauthorized\"}\n";
    const std::vector<Case> cases = {
        {"own address", "/api/settings", {{"Host", server_->Addr()}, {"Authorization", bearer}}, 200, ""},
        {"loopback, any port", "/api/settings", {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}}, 200, ""},
        {"localhost, any port", "/api/settings", {{"Host", "localhost:9999"}, {"Authorization", bearer}}, 200, ""},
        {"other host", "/api/settings", {{"Host", "example.com"}, {"Authorization", bearer}}, 403, "forbidden host\n"},
        {"rebinding host with port",
         "/api/settings",
         {{"Host", "evil.example:80"}, {"Authorization", bearer}},
         403,
         "forbidden host\n"},
        {"loopback without port",
         "/api/settings",
         {{"Host", "127.0.0.1"}, {"Authorization", bearer}},
         403,
         "forbidden host\n"},
        {"host checked before token", "/api/settings", {{"Host", "example.com"}}, 403, "forbidden host\n"},
        {"no token", "/api/settings", {{"Host", server_->Addr()}}, 401, unauthorizedJSON},
        {"query token", "/api/settings?token=" + token, {{"Host", server_->Addr()}}, 200, ""},
        {"wrong query token", "/api/settings?token=" + other, {{"Host", server_->Addr()}}, 401, unauthorizedJSON},
        {"short token", "/api/settings?token=" + token.substr(1), {{"Host", server_->Addr()}}, 401, unauthorizedJSON},
        {"lower-case scheme falls back to the query",
         "/api/settings?token=" + token,
         {{"Host", server_->Addr()}, {"Authorization", "bearer " + other}},
         200,
         ""},
        {"lower-case scheme, no query",
         "/api/settings",
         {{"Host", server_->Addr()}, {"Authorization", "bearer " + token}},
         401,
         unauthorizedJSON},
        {"header wins over query",
         "/api/settings?token=" + token,
         {{"Host", server_->Addr()}, {"Authorization", "Bearer " + other}},
         401,
         unauthorizedJSON},
        {"exactly one space after the scheme",
         "/api/settings",
         {{"Host", server_->Addr()}, {"Authorization", "Bearer  " + token}},
         401,
         unauthorizedJSON},
        {"page needs the token", "/", {{"Host", server_->Addr()}}, 401, "unauthorized\n"},
        {"page with token", "/?token=" + token, {{"Host", server_->Addr()}}, 200, ""},
        {"index.html needs the token", "/index.html", {{"Host", server_->Addr()}}, 401, "unauthorized\n"},
        {"index.html with token", "/index.html?token=" + token, {{"Host", server_->Addr()}}, 200, ""},
        {"script without token", "/app.js", {{"Host", server_->Addr()}}, 200, ""},
        {"styles without token", "/styles.css", {{"Host", server_->Addr()}}, 200, ""},
        {"script from another host", "/app.js", {{"Host", "example.com"}}, 403, "forbidden host\n"},
        {"unknown file", "/missing.js", {{"Host", server_->Addr()}}, 404, "404 page not found\n"},
        {"unknown API path", "/api/nothing-here", {{"Host", server_->Addr()}}, 404, "404 page not found\n"},
        {"no folders", "/../app.js", {{"Host", server_->Addr()}}, 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Send({.path = c.path, .headers = c.headers});
        EXPECT_EQ(reply.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.status == 403 || c.status == 401) {
            const bool api = c.status == 401 && c.path.starts_with("/api/");
            EXPECT_EQ(reply.contentType, api ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
        }
    }
}

TEST_F(AccessTest, APIRequestsFromAnotherPageAreRefused) {
    const std::string own = "http://" + server_->Addr();
    struct Case {
        const char* name;
        std::string host;
        std::optional<std::string> origin;
        int status;
    };
    const std::vector<Case> cases = {
        {"no origin, as programs send", server_->Addr(), std::nullopt, 200},
        {"the dashboard's own page", server_->Addr(), own, 200},
        {"own page through a forwarded port", "localhost:41234", "http://localhost:41234", 200},
        {"another site", server_->Addr(), "http://evil.example", 403},
        {"another port on loopback", server_->Addr(), "http://127.0.0.1:1", 403},
        {"the same address over another scheme", server_->Addr(), "https://" + server_->Addr(), 403},
        {"an opaque origin", server_->Addr(), "null", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers = {{"Host", c.host}, {"Authorization", "Bearer " + server_->Token()}};
        if (c.origin) headers.emplace("Origin", *c.origin);
        for (const char* method : {"GET", "PUT"}) {
            SCOPED_TRACE(method);
            const std::string before = orvane::testing::ReadFile(DataDir() / "settings.json");
            const std::string body = std::string(method) == "PUT" ? Get("/api/settings").body : "";
            Reply reply = Send({.method = method, .path = "/api/settings", .body = body, .headers = headers});
            EXPECT_EQ(reply.status, c.status);
            if (c.status == 403) {
                EXPECT_EQ(reply.body, "{\"error\":\"forbidden origin\"}\n");
                EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
                EXPECT_EQ(orvane::testing::ReadFile(DataDir() / "settings.json"), before);
            }
        }
    }
    // The web files are no API: a page elsewhere may load the script, as before.
    EXPECT_EQ(
        Send({.path = "/app.js", .headers = {{"Host", server_->Addr()}, {"Origin", "http://evil.example"}}}).status,
        200);
}

TEST_F(AccessTest, ThePageCookieLetsAReloadInAndNothingElse) {
    const std::string host = server_->Addr();
    Reply first = Send({.path = "/?token=" + server_->Token(), .headers = {{"Host", host}}});
    ASSERT_EQ(first.status, 200);
    const std::string setCookie = first.Header("Set-Cookie");
    const std::string port = host.substr(host.rfind(':') + 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        setCookie, match, std::regex("(orvane_page_" + port + "=([0-9a-f]{48})); Path=/; HttpOnly; SameSite=Strict")))
        << setCookie;
    const std::string cookie = match[1];
    // The key is not the token: the cookie opens the page, never the API.
    EXPECT_NE(match[2].str(), server_->Token());
    const std::string wrong = "orvane_page_" + port + "=" + std::string(48, '0');
    struct Case {
        const char* name;
        std::string path;
        std::string cookies;
        int status;
    };
    const std::vector<Case> cases = {
        {"reload of the page", "/", cookie, 200},
        {"index.html", "/index.html", cookie, 200},
        {"among other cookies of the site", "/", "theme=dark; " + cookie + "; other=1", 200},
        {"wrong key", "/", wrong, 401},
        {"another port's cookie", "/", "orvane_page_1=" + match[2].str(), 401},
        {"the key in a longer value", "/", cookie + "0", 401},
        {"no API with the cookie", "/api/settings", cookie, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Send({.path = c.path, .headers = {{"Host", host}, {"Cookie", c.cookies}}});
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(reply.Header("Set-Cookie").empty());
        }
    }
}

TEST_F(AccessTest, BodylessPostsAreServed) {
    // A POST with neither Content-Length nor chunked encoding, as curl -X POST sends it.
    for (const char* path : {"/api/models/rescan", "/api/secrets"}) {
        SCOPED_TRACE(path);
        const std::string answer =
            rawExchange(Port(), std::string("POST ") + path + " HTTP/1.1\r\nHost: " + server_->Addr() +
                                    "\r\nAuthorization: Bearer " + server_->Token() + "\r\nConnection: close\r\n\r\n");
        if (std::string(path) == "/api/models/rescan") {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        } else {
            // A route that needs a body reports the empty one as a decoding error.
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
            EXPECT_NE(answer.find("{\"error\":\"parse error at line 1, column 1"), std::string::npos) << answer;
        }
    }
}

TEST_F(AccessTest, WebFilesAreServedWithTheirTypes) {
    struct Case {
        std::string path;
        std::string contentType;
    };
    for (const Case& c : std::vector<Case>{{"/?token=" + server_->Token(), "text/html; charset=utf-8"},
                                           {"/app.js", "text/javascript; charset=utf-8"},
                                           {"/styles.css", "text/css; charset=utf-8"}}) {
        SCOPED_TRACE(c.path);
        Reply reply = Send({.path = c.path, .withToken = false});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, c.contentType);
        EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
    }
    // The page served is the compiled-in index.html, byte for byte.
    EXPECT_EQ(Send({.path = "/?token=" + server_->Token(), .withToken = false}).body,
              Send({.path = "/index.html?token=" + server_->Token(), .withToken = false}).body);
}

TEST_F(AccessTest, APIAnswersAreNeverCached) {
    Reply reply = Get("/api/settings");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    EXPECT_TRUE(reply.body.ends_with("}\n"));
}

TEST_F(AccessTest, WrongMethodsAreRefusedWithoutEffect) {
    const std::string before = orvane::testing::ReadFile(DataDir() / "settings.json");
    struct Case {
        const char* method;
        const char* path;
    };
    for (const Case& c : std::vector<Case>{{"POST", "/api/bootstrap"},
                                           {"DELETE", "/api/settings"},
                                           {"PATCH", "/api/settings"},
                                           {"GET", "/api/secrets"},
                                           {"PUT", "/api/history"},
                                           {"POST", "/api/history"},
                                           {"GET", "/api/history/export-file"},
                                           {"GET", "/api/models/rescan"},
                                           {"GET", "/api/permissions/request"},
                                           {"GET", "/api/permissions/test-insertion"},
                                           {"GET", "/api/trigger/shortcut"},
                                           {"GET", "/api/open-external"},
                                           {"OPTIONS", "/api/settings"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Reply reply = Send({.method = c.method, .path = c.path, .body = "{}"});
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.body, "method not allowed\n");
        EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    }
    EXPECT_EQ(orvane::testing::ReadFile(DataDir() / "settings.json"), before);
    EXPECT_TRUE(platform_.Calls("OpenExternalURL").empty());
    EXPECT_TRUE(platform_.Calls("ConfigureTriggerShortcut").empty());
}

}  // namespace
}  // namespace orvane::server::testing
