#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LoopbackServer;
using orvane::testing::ScopedEnv;

TEST(HttpClientTest, GetCollectsStatusHeadersAndBody) {
    LoopbackServer srv;
    srv.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
        res.set_content("hi there", "text/plain");
    });
    srv.Start();
    HttpRequest req;
    req.url = srv.url("/hello");
    req.headers = {{"Authorization", "Bearer k"}};
    auto r = HttpDo(Context::Background(), req);
    ASSERT_TRUE(r.response) << r.response.error().Message();
    EXPECT_EQ(r.response->status, 201);
    EXPECT_EQ(r.response->body, "hi there");
    EXPECT_EQ(r.response->headers.at("x-seen-auth"), "Bearer k");
    EXPECT_EQ(r.response->headers.at("content-type"), "text/plain");
}

TEST(HttpClientTest, PostBodyAndMultipartPartsArriveInOrder) {
    LoopbackServer srv;
    std::string seen_body, seen_type;
    srv.server().Post("/json", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        seen_type = req.get_header_value("Content-Type");
        res.set_content("{}", "application/json");
    });
    // The multipart reader sees the parts in the order they were sent.
    std::vector<std::string> parts;
    srv.server().Post("/upload",
                      [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                          seen_type = req.get_header_value("Content-Type");
                          reader(
                              [&](const httplib::MultipartFormData& part) {
                                  parts.push_back(part.name + "|" + part.filename + "|" + part.content_type + "|");
                                  return true;
                              },
                              [&](const char* data, size_t len) {
                                  parts.back().append(data, len);
                                  return true;
                              });
                          res.set_content("ok", "text/plain");
                      });
    srv.Start();

    HttpRequest post;
    post.method = "POST";
    post.url = srv.url("/json");
    post.headers = {{"Content-Type", "application/json"}};
    post.body = R"({"a":1})";
    ASSERT_TRUE(HttpDo(nullptr, post).response);
    EXPECT_EQ(seen_body, R"({"a":1})");
    EXPECT_EQ(seen_type, "application/json");

    HttpRequest up;
    up.method = "POST";
    up.url = srv.url("/upload");
    up.multipart = {{"file", std::string("RIFF\0x", 6), "dictation.wav", "application/octet-stream"},
                    {"model", "m1", "", ""}};
    auto r = HttpDo(nullptr, up);
    ASSERT_TRUE(r.response) << r.response.error().Message();
    EXPECT_TRUE(seen_type.starts_with("multipart/form-data; boundary=")) << seen_type;
    EXPECT_EQ(parts, (std::vector<std::string>{
                         "file|dictation.wav|application/octet-stream|" + std::string("RIFF\0x", 6), "model|||m1"}));
}

TEST(HttpClientTest, BodyCapKeepsOnlyTheFirstBytes) {
    LoopbackServer srv;
    srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100000, 'x'), "text/plain");
    });
    srv.Start();
    HttpRequest req;
    req.url = srv.url("/big");
    req.max_body_bytes = 1000;
    auto r = HttpDo(nullptr, req);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->body.size(), 1000u);
    EXPECT_TRUE(r.response->body_truncated);
}

TEST(HttpClientTest, StreamingSeesFinalResponseAfterRedirectWithRangeCarried) {
    LoopbackServer srv;
    std::string range_at_target;
    srv.server().Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
    srv.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        range_at_target = req.get_header_value("Range");
        // The server library answers the Range itself: 206 with the tail of the file.
        res.set_content("0123456789", "application/octet-stream");
    });
    srv.Start();
    HttpRequest req;
    req.url = srv.url("/start");
    req.headers = {{"Range", "bytes=5-"}};
    req.max_redirects = 10;
    long status = 0;
    std::string content_range, body;
    req.on_response = [&](long s, const HttpHeaders& h) {
        status = s;
        content_range = h.contains("content-range") ? h.at("content-range") : "";
        return true;
    };
    req.on_body = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto r = HttpDo(nullptr, req);
    ASSERT_TRUE(r.response) << r.response.error().Message();
    EXPECT_EQ(status, 206);
    EXPECT_EQ(content_range, "bytes 5-9/10");
    EXPECT_EQ(body, "56789");
    EXPECT_EQ(range_at_target, "bytes=5-");
    EXPECT_TRUE(r.response->body.empty());
}

// The downloader tells a stall before the headers from one in the body, so the
// response must be announced as soon as its headers are complete.
TEST(HttpClientTest, ResponseIsAnnouncedBeforeTheBodyStarts) {
    LoopbackServer srv;
    std::promise<void> announced;
    auto announced_future = announced.get_future().share();
    std::atomic<bool> body_waited_for_announce{false};
    srv.server().Get("/late-body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(4, "application/octet-stream", [&](size_t, size_t, httplib::DataSink& sink) {
            // The cap only keeps a broken client from hanging the test.
            body_waited_for_announce = announced_future.wait_for(10s) == std::future_status::ready;
            sink.write("body", 4);
            return true;
        });
    });
    srv.Start();
    HttpRequest req;
    req.url = srv.url("/late-body");
    req.on_response = [&](long status, const HttpHeaders&) {
        EXPECT_EQ(status, 200);
        announced.set_value();
        return true;
    };
    std::string body;
    req.on_body = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto r = HttpDo(nullptr, req);
    ASSERT_TRUE(r.response) << r.response.error().Message();
    EXPECT_TRUE(body_waited_for_announce);
    EXPECT_EQ(body, "body");
}

TEST(HttpClientTest, ResponseHeaderTimeoutCoversOnlyTheWaitForHeaders) {
    LoopbackServer srv;
    std::atomic<bool> release{false};
    srv.server().Get("/no-headers", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(5ms);
        res.set_content("late", "text/plain");
    });
    srv.server().Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(4, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(1200ms);
            sink.write("done", 4);
            return true;
        });
    });
    srv.Start();
    HttpRequest req;
    req.url = srv.url("/no-headers");
    req.response_header_timeout = 200ms;
    auto r = HttpDo(nullptr, req);
    release = true;
    ASSERT_FALSE(r.response);
    EXPECT_EQ(r.failure, HttpFailure::kTimeout);
    EXPECT_EQ(r.response.error().Message(), "timeout awaiting response headers");

    req.url = srv.url("/slow-body");
    r = HttpDo(nullptr, req);
    ASSERT_TRUE(r.response) << r.response.error().Message();
    EXPECT_EQ(r.response->body, "done");
}

TEST(HttpClientTest, RedirectLimitIsReported) {
    LoopbackServer srv;
    srv.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv.Start();
    HttpRequest req;
    req.url = srv.url("/loop");
    req.max_redirects = 3;
    auto r = HttpDo(nullptr, req);
    ASSERT_FALSE(r.response);
    EXPECT_EQ(r.failure, HttpFailure::kTooManyRedirects);
}

TEST(HttpClientTest, CancelDuringSlowResponseReturnsContextError) {
    std::promise<void> entered;
    std::atomic<bool> release{false};
    LoopbackServer srv;  // declared last: it stops before what its handler uses goes
    srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        entered.set_value();
        while (!release) std::this_thread::sleep_for(5ms);
        res.set_content("late", "text/plain");
    });
    srv.Start();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
        HttpRequest req;
        req.url = srv.url("/slow");
        return HttpDo(ctx, req);
    });
    entered.get_future().wait();
    cancel();
    auto r = call.get();
    release = true;
    ASSERT_FALSE(r.response);
    EXPECT_EQ(r.failure, HttpFailure::kCanceled);
    EXPECT_EQ(r.response.error().Message(), "context canceled");
}

TEST(HttpClientTest, ExpiredDeadlineAndRefusedConnection) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), -1ms);
    HttpRequest req;
    req.url = "http://127.0.0.1:9/";
    auto r = HttpDo(ctx, req);
    ASSERT_FALSE(r.response);
    EXPECT_EQ(r.response.error().Message(), "context deadline exceeded");

    req.url = orvane::testing::UnusedPortURL("/");
    r = HttpDo(nullptr, req);
    ASSERT_FALSE(r.response);
    EXPECT_EQ(r.failure, HttpFailure::kTransport);
    EXPECT_FALSE(r.response.error().Message().empty());
}

// A header value holding a line break would end its line early and add headers
// of its own: such a request is refused before anything is sent.
TEST(HttpClientTest, HeaderValuesThatWouldEndTheLineAreRefused) {
    LoopbackServer srv;
    std::atomic<int> requests{0};
    srv.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("ok", "text/plain");
    });
    srv.Start();
    for (const std::string& value : {std::string("Bearer a\r\nX-Injected: yes"), std::string("Bearer a\nX: y"),
                                     std::string("Bearer a\rX: y"), std::string("Bearer a\0X", 10)}) {
        HttpRequest req;
        req.url = srv.url("/");
        req.headers = {{"Accept", "*/*"}, {"Authorization", value}};
        auto r = HttpDo(nullptr, req);
        ASSERT_FALSE(r.response);
        EXPECT_EQ(r.failure, HttpFailure::kTransport);
        EXPECT_EQ(r.response.error().Message(), "invalid value for HTTP header \"Authorization\"");
    }
    EXPECT_EQ(requests, 0);

    // A tab is allowed inside a value.
    HttpRequest tab;
    tab.url = srv.url("/");
    tab.headers = {{"X-Note", "a\tb"}};
    ASSERT_TRUE(HttpDo(nullptr, tab).response);
    EXPECT_EQ(requests, 1);
}

TEST(HttpClientTest, APIKeysMustFitAHeaderLine) {
    for (const std::string& key : {std::string("sk-1\r\nX-Injected: yes"), std::string("sk-1\n"), std::string("\rsk"),
                                   std::string("sk\0x", 4), std::string("sk\x7f")}) {
        auto checked = CheckAPIKey(key);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().Message(), "API key must not contain line breaks or other control characters");
    }
    for (const std::string key : {"", "sk-proj-AbC_123", "key with spaces", "ключ"}) EXPECT_TRUE(CheckAPIKey(key));
}

// Loopback services (a local Ollama server above all) are never reached through
// a proxy; every other address keeps the proxy that the environment names.
TEST(HttpClientTest, LoopbackAddressesBypassTheProxy) {
    LoopbackServer proxy;
    std::mutex mu;
    std::vector<std::string> proxied;  // request targets the proxy saw
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        proxied.push_back(req.target);
        res.set_content("from the proxy", "text/plain");
    });
    proxy.Start();
    auto seenByProxy = [&] {
        std::lock_guard lock(mu);
        return proxied;
    };
    auto serve = [](LoopbackServer& service) {
        service.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("from the service", "text/plain");
        });
    };
    auto get = [](const std::string& url) {
        HttpRequest req;
        req.url = url;
        auto r = HttpDo(nullptr, req);
        return r.response ? r.response->body : "error: " + r.response.error().Message();
    };

    ScopedEnv httpProxy("http_proxy", proxy.url());
    ScopedEnv allProxy("ALL_PROXY", std::nullopt);
    ScopedEnv allProxyLower("all_proxy", std::nullopt);
    ScopedEnv noProxy("no_proxy", std::nullopt);
    ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

    struct Target {
        const char* bind;  // the address the service listens on
        const char* host;  // the host as the URL writes it
    };
    for (const Target& t :
         {Target{"127.0.0.1", "127.0.0.1"}, Target{"127.0.0.1", "localhost"}, Target{"127.0.0.1", "LocalHost"},
          Target{"127.0.0.2", "127.0.0.2"}, Target{"::1", "[::1]"}}) {
        SCOPED_TRACE(t.host);
        LoopbackServer service;
        serve(service);
        try {
            service.Start(t.bind);
        } catch (const std::runtime_error&) {
            if (std::string_view(t.bind) == "::1") continue;  // no IPv6 loopback here
            throw;
        }
        const std::string port = std::to_string(service.port());
        EXPECT_EQ(get("http://" + std::string(t.host) + ":" + port + "/api/tags"), "from the service");
    }
    EXPECT_EQ(seenByProxy(), std::vector<std::string>{});

    // 0.0.0.0 reaches this machine too, but is not a loopback address: it keeps
    // the proxy, unless the user's own exceptions name it.
    LoopbackServer service;
    serve(service);
    service.Start();
    const std::string away = "http://0.0.0.0:" + std::to_string(service.port()) + "/api/tags";
    EXPECT_EQ(get(away), "from the proxy");
    EXPECT_EQ(seenByProxy(), std::vector<std::string>{away});
    {
        ScopedEnv own("no_proxy", "example.org,0.0.0.0");
        EXPECT_EQ(get(away), "from the service");
    }
    {
        ScopedEnv own("NO_PROXY", "0.0.0.0");
        EXPECT_EQ(get(away), "from the service");
    }
    EXPECT_EQ(seenByProxy().size(), 1u);
}

}  // namespace
}  // namespace orvane::base
