#include "postprocess/polish.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "support/loopback_server.h"

namespace orvane::postprocess {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using orvane::testing::LoopbackServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kContextRuleLine =
    "6. Use the existing text before the cursor only for spelling and domain context; NEVER repeat it.";

std::string chatReply(const std::string& content) {
    return json{
        {"id", "chat-1"},
        {"object", "chat.completion"},
        {"choices",
         json::array(
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})}}
        .dump();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    return lines;
}

// A loopback port that refuses connections: bound, never listening, and kept
// reserved for the life of the object.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot reserve a loopback port");
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct SeenRequest {
    std::string method;
    std::string target;
    std::string contentType;
    bool hasAuth = false;
    std::string auth;
    std::string body;

    ordered_json json() const { return ordered_json::parse(body); }
    std::string system() const { return json()["messages"][0]["content"]; }
    std::string user() const { return json()["messages"][1]["content"]; }
};

// A fake chat-completion and model-list server. The chat endpoint answers with
// the configured status and body; "/slow" holds its answer until the test ends,
// and so does the model list after holdTags().
class FakeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        srv_.server().Post(kChatPath, [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::lock_guard lock(mu_);
            res.status = status_;
            res.set_content(reply_, "application/json");
        });
        srv_.server().Post("/slow", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::unique_lock lock(mu_);
            releaseCv_.wait_for(lock, 20s, [this] { return released_; });
            res.set_content(chatReply("Too late."), "application/json");
        });
        srv_.server().Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::unique_lock lock(mu_);
            // The answer is the one set when the request arrived, however long it is held.
            res.status = status_;
            res.set_content(reply_, "application/json");
            if (holdTags_) releaseCv_.wait_for(lock, 20s, [this] { return released_; });
        });
        srv_.Start();
    }

    // Lets held answers go, then stops the server while the state its handlers use
    // is still there.
    void TearDown() override {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        releaseCv_.notify_all();
        srv_.Stop();
    }

    void answer(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        reply_ = std::move(body);
    }

    // The model list answers only when the test ends.
    void holdTags() {
        std::lock_guard lock(mu_);
        holdTags_ = true;
    }

    std::vector<SeenRequest> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    config::Config polishConfig(const std::string& path = kChatPath) const {
        config::Config cfg = config::Default();
        cfg.AIEndpoint = " " + srv_.url(path) + " ";
        cfg.AIModel = "  llama3:latest\t";
        return cfg;
    }

    std::string polish(const std::string& text, const std::string& key = "", const std::string& beforeCursor = "",
                       bool sentenceStart = true) {
        return PolishWithAIContext(base::Context::Background(), text, key, beforeCursor, sentenceStart, polishConfig());
    }

    LoopbackServer srv_;

private:
    void record(const httplib::Request& req) {
        SeenRequest r{req.method,
                      req.target,
                      req.get_header_value("Content-Type"),
                      req.has_header("Authorization"),
                      req.get_header_value("Authorization"),
                      req.body};
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(r));
    }

    std::mutex mu_;
    std::condition_variable releaseCv_;
    bool released_ = false;
    bool holdTags_ = false;
    int status_ = 200;
    std::string reply_ = chatReply("Polished.");
    std::vector<SeenRequest> seen_;
};

using PolishTest = FakeServerTest;
using ListOllamaModelsTest = FakeServerTest;

TEST_F(PolishTest, SendsTheRequestAndReturnsTheTrimmedAnswer) {
    answer(200, chatReply("  Hello, world.\n"));
    EXPECT_EQ(polish("hello world"), "Hello, world.");

    auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    const SeenRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kChatPath);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_FALSE(r.hasAuth);

    ordered_json body = r.json();
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens"}));
    EXPECT_EQ(body["model"], "llama3:latest");
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(body["max_tokens"], 512);
    ASSERT_EQ(body["messages"].size(), 2u);
    for (const auto& message : body["messages"]) {
        std::vector<std::string> messageKeys;
        for (const auto& item : message.items()) messageKeys.push_back(item.key());
        EXPECT_EQ(messageKeys, (std::vector<std::string>{"role", "content"}));
    }
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(r.user(), "hello world");

    // The base instructions: an opening line, "Rules:" and rules 1 to 5.
    std::vector<std::string> lines = splitLines(r.system());
    ASSERT_EQ(lines.size(), 7u) << r.system();
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[1], "Rules:");
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(lines[i + 1].starts_with(std::to_string(i) + ". ")) << lines[i + 1];
}

TEST_F(PolishTest, AuthorizationHeaderOnlyWithAKey) {
    const std::string key = "sk-test-123";
    EXPECT_EQ(polish("hello", key), "Polished.");
    EXPECT_EQ(polish("hello", ""), "Polished.");

    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].hasAuth);
    EXPECT_EQ(requests[0].auth, "Bearer " + key);
    EXPECT_FALSE(requests[1].hasAuth);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target.find(key), std::string::npos);
        EXPECT_EQ(r.body.find(key), std::string::npos);
    }
}

TEST_F(PolishTest, KeyThatCannotBeAHeaderValueSendsNothing) {
    EXPECT_EQ(polish("hello", "sk-1\r\nX-Injected: yes"), "hello");
    EXPECT_TRUE(seen().empty());
}

TEST_F(PolishTest, MessagesFollowSentenceStartAndContext) {
    const std::string contextHeader = "Existing text before cursor (do NOT repeat this in output):\n";
    struct Case {
        bool sentenceStart;
        std::string beforeCursor;
        std::string lastSystemLine;  // empty: the base rules end with rule 5
        bool midSentenceRule;
        std::string user;
    };
    const Case cases[] = {
        {true, "", "", false, "agenda items follow"},
        {true, "  \n\t", "", false, "agenda items follow"},
        {true, "Meeting notes:", kContextRuleLine, false,
         contextHeader + "\"Meeting notes:\"\n\nDictated text to clean:\nagenda items follow"},
        {false, "", "", true, "agenda items follow"},
        {false, "Meeting notes:", "", true,
         contextHeader + "\"Meeting notes:\"\n\nDictated continuation to clean:\nagenda items follow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sentenceStart=" << c.sentenceStart << " before=" << c.beforeCursor);
        size_t before = seen().size();
        polish("agenda items follow", "", c.beforeCursor, c.sentenceStart);
        auto requests = seen();
        ASSERT_EQ(requests.size(), before + 1);
        const SeenRequest& r = requests.back();
        EXPECT_EQ(r.user(), c.user);

        std::vector<std::string> lines = splitLines(r.system());
        const bool hasRule6 = c.midSentenceRule || !c.lastSystemLine.empty();
        ASSERT_EQ(lines.size(), hasRule6 ? 8u : 7u) << r.system();
        if (!c.lastSystemLine.empty()) {
            EXPECT_EQ(lines.back(), c.lastSystemLine);
        }
        if (c.midSentenceRule) {
            EXPECT_TRUE(lines.back().starts_with("6. ")) << lines.back();
            EXPECT_NE(lines.back().find("middle of a sentence"), std::string::npos) << lines.back();
            EXPECT_NE(lines.back().find("NEVER repeat"), std::string::npos) << lines.back();
        }
    }
}

TEST_F(PolishTest, ContextIsCutToItsLastRunesAndQuoted) {
    std::string tail;
    for (int i = 0; i < 120; ++i) tail += "ü";
    polish("next", "", std::string(180, 'a') + tail, true);
    polish("next", "", "He said \"hi\"\\\tthen\nleft", true);

    const std::string header = "Existing text before cursor (do NOT repeat this in output):\n";
    const std::string footer = "\n\nDictated text to clean:\nnext";
    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].user(), header + "\"" + tail + "\"" + footer);
    EXPECT_EQ(requests[1].user(), header + R"("He said \"hi\"\\\tthen\nleft")" + footer);
}

TEST_F(PolishTest, MaxTokensGrowsWithTheTextWithinBounds) {
    struct Case {
        std::string text;
        int want;
    };
    std::string twoByteRunes;
    for (int i = 0; i < 300; ++i) twoByteRunes += "é";
    const Case cases[] = {
        {std::string(100, 'x'), 512}, {std::string(512, 'x'), 512},   {std::string(1000, 'x'), 1000},
        {twoByteRunes, 600},          {std::string(4096, 'x'), 4096}, {std::string(6000, 'x'), 4096},
    };
    for (const auto& c : cases) {
        polish(c.text);
        auto requests = seen();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().json()["max_tokens"], c.want) << c.text.size() << " bytes";
    }
}

TEST_F(PolishTest, EchoedContextIsStripped) {
    struct Case {
        std::string beforeCursor;
        bool sentenceStart;
        std::string answer;
        std::string want;
    };
    const Case cases[] = {
        {"Meeting notes:", false, "Meeting notes: agenda items follow.", "agenda items follow."},
        {"Meeting notes:", false, "Meeting notes:x", "Meeting notes:x"},
        {"Meeting notes:", false, "Agenda items follow.", "Agenda items follow."},
        // The continuation goes right after the context, so its punctuation stays.
        {"See you  ", true, "See you. Tomorrow works.", ". Tomorrow works."},
        // Only the echo came back: nothing is left, so the dictated text stays.
        {"Meeting notes:", false, "Meeting notes: ", "Meeting notes:"},
    };
    for (const auto& c : cases) {
        answer(200, chatReply(c.answer));
        EXPECT_EQ(polish("agenda items follow", "", c.beforeCursor, c.sentenceStart), c.want) << c.answer;
    }
}

TEST_F(PolishTest, FailuresGiveTheTextUnchanged) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"server error", 500, chatReply("Polished.")},
        {"not found", 404, R"({"error":"model not found"})"},
        {"redirect", 302, chatReply("Polished.")},
        {"malformed body", 200, "<html>oops</html>"},
        {"truncated body", 200, chatReply("Polished.").substr(0, 30)},
        {"empty choices", 200, R"({"choices":[]})"},
        {"no choices", 200, R"({"id":"x"})"},
        {"no message", 200, R"({"choices":[{"index":0}]})"},
        {"content not a string", 200, R"({"choices":[{"message":{"content":42}}]})"},
        {"blank content", 200, chatReply(" \n\t ")},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        size_t before = seen().size();
        EXPECT_EQ(polish("  keep me as i am "), "  keep me as i am ") << c.name;
        EXPECT_EQ(seen().size(), before + 1) << c.name;
    }
}

TEST_F(PolishTest, NothingIsSentWithoutConfigurationOrText) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::string model;
        std::string text;
    };
    const std::string url = srv_.url(kChatPath);
    const Case cases[] = {
        {"empty model", url, "", "hello"},         {"blank model", url, " \t", "hello"},
        {"empty endpoint", "", "llama3", "hello"}, {"blank endpoint", "  ", "llama3", "hello"},
        {"blank text", url, "llama3", " \n "},     {"empty text", url, "llama3", ""},
    };
    for (const auto& c : cases) {
        config::Config cfg = config::Default();
        cfg.AIEndpoint = c.endpoint;
        cfg.AIModel = c.model;
        EXPECT_EQ(PolishWithAIContext(base::Context::Background(), c.text, "k", "", true, cfg), c.text) << c.name;
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(PolishTest, UnreachableServerGivesTheTextUnchanged) {
    RefusingPort refusing;
    config::Config cfg = polishConfig();
    cfg.AIEndpoint = refusing.url(kChatPath);
    EXPECT_EQ(PolishWithAIContext(base::Context::Background(), "hello", "k", "", true, cfg), "hello");
}

TEST_F(PolishTest, EndedCallerContextGivesTheTextUnchanged) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    EXPECT_EQ(PolishWithAIContext(ctx, "hello", "", "", true, polishConfig()), "hello");
    EXPECT_TRUE(seen().empty());
}

TEST_F(PolishTest, SlowAnswerPastTheCallersDeadlineGivesTheTextUnchanged) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto start = Clock::now();
    EXPECT_EQ(PolishWithAIContext(ctx, "hello", "", "", true, polishConfig("/slow")), "hello");
    // Well before the polish deadline of its own: the caller's deadline bounds the call.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(seen().size(), 1u);
    cancel();
}

TEST_F(PolishTest, SlowAnswerIsAbandonedAfterTwoAndAHalfSeconds) {
    auto start = Clock::now();
    EXPECT_EQ(PolishWithAIContext(base::Context::Background(), "hello", "", "", true, polishConfig("/slow")), "hello");
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 2400ms);
    // The held answer would only come after 20 s.
    EXPECT_LT(elapsed, 10s);
}

TEST_F(PolishTest, ProcessInPolishModeReturnsThePolishedText) {
    answer(200, chatReply("Hello, world! "));
    ProcessOptions opts;
    opts.Config = polishConfig();
    opts.Config.CleanupMode = "ai_polish";
    opts.Config.RemoveFillers = true;
    opts.AudioDuration = 3s;
    opts.AIKey = "sk-process";
    opts.BeforeCursor = "Notes:";
    opts.MidSentence = true;
    opts.NeedsLeadingSpace = true;
    opts.Polish = PolishWithAIContext;
    EXPECT_EQ(Process(base::Context::Background(), "um hello world", opts), " Hello, world!");

    auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].auth, "Bearer sk-process");
    EXPECT_EQ(requests[0].user(),
              "Existing text before cursor (do NOT repeat this in output):\n\"Notes:\"\n\n"
              "Dictated continuation to clean:\nhello world");
}

TEST(PolishHelpersTest, TrailingRunes) {
    struct Case {
        std::string text;
        int count;
        std::string want;
    };
    const Case cases[] = {
        {"", 5, ""},
        {"abc", 0, ""},
        {"abc", -1, ""},
        {"abc", 2, "bc"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"naïve €5", 3, " €5"},
        {"😀😀x", 2, "😀x"},
        {"a\xff"
         "b",
         2,
         "\xff"
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trailingRunes(c.text, c.count), c.want) << c.text << " " << c.count;
}

TEST(PolishHelpersTest, StripEchoedContextPrefix) {
    struct Case {
        std::string answer;
        std::string context;
        std::string want;
    };
    const Case cases[] = {
        {"Meeting notes: agenda items follow.", "Meeting notes:", "agenda items follow."},
        {"Meeting notes:x", "Meeting notes:", "Meeting notes:x"},
        // Punctuation after the echo stays: the answer continues right after the context.
        {"Meeting notes, agenda", " Meeting notes \n", ", agenda"},
        {"Note- done", "Note", "- done"},
        {"Notebook open", "Note", "Notebook open"},
        {"Note\u00a0done", "Note", "done"},
        {"Note", "Note", "Note"},
        {"Not", "Note", "Not"},
        {"Other text", "Note", "Other text"},
        {"Text", "   ", "Text"},
        {"note: lower", "Note", "note: lower"},
    };
    for (const auto& c : cases) EXPECT_EQ(stripEchoedContextPrefix(c.answer, c.context), c.want) << c.answer;
}

TEST(PolishHelpersTest, QuoteText) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"Meeting notes:", R"("Meeting notes:")"},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {"a\tb\nc\rd\a\b\f\v", R"("a\tb\nc\rd\a\b\f\v")"},
        {std::string("nul\0esc\x1b"
                     "del\x7f",
                     12),
         R"("nul\x00esc\x1bdel\x7f")"},
        {"bad\xff"
         "byte",
         R"("bad\xffbyte")"},
        {"café ü € 😀 \xef\xbf\xbd", "\"café ü € 😀 \xef\xbf\xbd\""},
        {"nb\u00a0sp zw\u200b line\u2028", R"("nb\u00a0sp zw\u200b line\u2028")"},
        {"private \U000F0000", R"("private \U000f0000")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.want) << c.text;
}

TEST(OllamaBaseURLTest, SchemeHostAndPortOrTheLocalDefault) {
    struct Case {
        std::string endpoint;
        std::string want;
    };
    const std::string local = "http://127.0.0.1:11434";
    const Case cases[] = {
        {"", local},
        {"http://127.0.0.1:11434/v1/chat/completions", local},
        {"http://192.168.1.20:8080/v1/chat/completions?x=1#top", "http://192.168.1.20:8080"},
        {"https://llm.example.net/v1/chat/completions", "https://llm.example.net"},
        {"http://user:secret@gpu-box:11434/v1", "http://gpu-box:11434"},
        {"http://[::1]:11434/v1", "http://[::1]:11434"},
        {"ftp://files.example/x", "ftp://files.example"},
        {"localhost:11434", local},
        {"not a url", local},
        {"/v1/chat/completions", local},
        {"http://", local},
        {"http:///v1", local},
        {"http:/host/v1", local},
        {"file:///tmp/x", local},
    };
    for (const auto& c : cases) EXPECT_EQ(ollamaBaseURL(c.endpoint), c.want) << c.endpoint;
}

TEST_F(ListOllamaModelsTest, ListsTheNonEmptyNamesInOrder) {
    answer(200, R"({"models":[{"name":"llama3:latest","size":4661224676,"details":{"family":"llama"}},)"
                R"({"name":""},{"model":"no-name"},null,{"name":"qwen2.5:7b"}]})");
    auto models = ListOllamaModels(base::Context::Background(), srv_.url(kChatPath));
    ASSERT_TRUE(models) << models.error().Message();
    EXPECT_EQ(*models, (std::vector<std::string>{"llama3:latest", "qwen2.5:7b"}));

    auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tags");
}

TEST_F(ListOllamaModelsTest, AnswersAndTheirOutcome) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::vector<std::string> want;  // when ok
        bool ok;
    };
    const Case cases[] = {
        {"only an empty name", 200, R"({"models":[{"name":"llama3:latest"},{"name":""}]})", {"llama3:latest"}, true},
        {"empty list", 200, R"({"models":[]})", {}, true},
        {"no models key", 200, R"({"version":"1"})", {}, true},
        {"null models", 200, R"({"models":null})", {}, true},
        {"status is not examined", 500, R"({"models":[{"name":"a"}]})", {"a"}, true},
        {"malformed body", 200, "<html>", {}, false},
        {"empty body", 200, "", {}, false},
        {"models not a list", 200, R"({"models":"llama3"})", {}, false},
        {"name not a string", 200, R"({"models":[{"name":7}]})", {}, false},
        {"error status with an error body", 404, R"(404 page not found)", {}, false},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        auto models = ListOllamaModels(base::Context::Background(), srv_.url("/any/path"));
        ASSERT_EQ(models.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*models, c.want) << c.name;
        } else {
            EXPECT_TRUE(models.error().Message().starts_with("invalid model list: ")) << models.error().Message();
        }
    }
}

TEST_F(ListOllamaModelsTest, TransportAndDeadlineErrorsAreReturned) {
    RefusingPort refusing;
    auto refused = ListOllamaModels(base::Context::Background(), refusing.url("/v1/chat/completions"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().Message().empty());

    holdTags();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto slow = ListOllamaModels(ctx, srv_.url("/v1/chat/completions"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().Message(), base::kDeadlineExceeded);
    cancel();
}

}  // namespace
}  // namespace orvane::postprocess
