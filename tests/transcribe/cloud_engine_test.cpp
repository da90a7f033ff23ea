/*
 * Runs the cloud transcription engine against an HTTP server on loopback and checks both sides of
 * the exchange: what was uploaded and what the caller got back. Each test first calls Serve with
 * an answering handler, then builds an engine whose endpoint points at that server and calls
 * Transcribe. The server's handler records the upload before it answers, so a test can read the
 * record as soon as a successful call returns. Handlers run outside the test's thread, which is
 * why the record and any answer changed between calls are guarded by a mutex.
 */
#include "transcribe/cloud_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/speech.h"
#include "support/gate.h"
#include "support/loopback_server.h"

namespace orvane::transcribe {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LoopbackServer;

constexpr const char* kPath = "/v1/audio/transcriptions";
// Distinctive enough that searching a message or a serialised result for it shows whether the key
// leaked.
constexpr const char* kKey = "sk-test-4f9a2c71e0";

// A quarter of a second at 16 kHz (4000 / 16000). The values are computed, not random, so encoding
// them again gives the same bytes to compare with the upload.
std::vector<float> toneSamples() {
    std::vector<float> samples(4000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
    return samples;
}

// The defaulted comparison covers all four strings, so comparing two vectors of parts checks
// names, types, bytes and order at once. PrintTo gives the size of the data instead of the data,
// which keeps binary WAV bytes out of failure messages.
struct Part {
    std::string name;
    std::string filename;  // empty for a plain field
    std::string content_type;
    std::string data;
    bool operator==(const Part&) const = default;
    friend void PrintTo(const Part& part, std::ostream* os) {
        *os << part.name << " [" << part.filename << "; " << part.content_type << "] " << part.data.size() << " bytes";
    }
};

// What one upload looked like on the wire.
struct Upload {
    std::string content_type;
    // nullopt means the header was absent, which an empty string could not tell apart from a
    // header with no value.
    std::optional<std::string> authorization;
    std::vector<Part> parts;
};

// A transcription service on loopback; each test says how it answers.
class CloudEngineTest : public ::testing::Test {
protected:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Registers the route before starting the server, so it is called once per test. An answer
    // that must vary between calls reads variables the test changes, rather than being registered
    // again.
    void Serve(Handler answer) {
        server_.server().Post(kPath, [this, answer](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
            Upload upload;
            upload.content_type = req.get_header_value("Content-Type");
            if (req.has_header("Authorization")) upload.authorization = req.get_header_value("Authorization");
            // The parts as they arrive, in the order they were sent.
            reader(
                [&](const httplib::MultipartFormData& part) {
                    // Opens a part with empty data; the callback below fills it.
                    upload.parts.push_back({part.name, part.filename, part.content_type, ""});
                    return true;
                },
                [&](const char* data, size_t length) {
                    // The bytes of one part may come in several pieces, so they are appended to
                    // the part opened last. This relies on the header callback having run first.
                    upload.parts.back().data.append(data, length);
                    return true;
                });
            {
                // The lock covers the record only and is released before the answer runs. A
                // handler that blocks, as in the slow answer test, would otherwise hold up
                // LastUpload and Requests.
                std::lock_guard lock(mu_);
                ++requests_;
                last_ = std::move(upload);
            }
            answer(req, res);
        });
        server_.Start();
    }

    // The blank defaults for model and key exercise the engine's fallback model and its request
    // without an Authorization header.
    CloudConfig Config(std::string model = "", std::string key = "") const {
        return {.Name = "custom", .Endpoint = server_.url(kPath), .Model = std::move(model), .APIKey = std::move(key)};
    }

    // Returns a copy made under the lock, so the test can inspect it while the server may still be
    // handling a request.
    Upload LastUpload() {
        std::lock_guard lock(mu_);
        return last_;
    }
    int Requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // The handler copies status, body and type, because it is called long after this function has
    // returned.
    static Handler Reply(int status, std::string body, std::string type = "application/json") {
        return [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        };
    }

    // The handlers record into the members below: the server stops before they go.
    void TearDown() override { server_.Stop(); }

    const std::vector<float> samples_ = toneSamples();

private:
    // Declared first and therefore destroyed last, after the mutex and the record its handler
    // uses. Its own destructor would stop it too late, hence the explicit stop in TearDown.
    LoopbackServer server_;
    std::mutex mu_;
    int requests_ = 0;
    Upload last_;
};

TEST_F(CloudEngineTest, RequestSendsPartsInOrderWithFallbacks) {
    Serve(Reply(200, R"({"text":" Hello there. ","language":"english"})"));
    // The file part leads every expected upload. Its type is the generic binary one, and its bytes
    // must equal a separate encoding of the same samples.
    const Part file{"file", "dictation.wav", "application/octet-stream", audio::EncodeWAV16k(samples_)};
    const auto field = [](const char* name, std::string value) { return Part{name, "", "", std::move(value)}; };

    struct Case {
        const char* label;
        std::string model;
        std::string language;
        std::string prompt;
        std::vector<Part> parts;  // after the file part
    };
    // Only the model is trimmed: " whisper-1 " is sent as "whisper-1", but the prompt "  hi "
    // keeps its spaces. Only the exact word "auto" drops the language field, so " auto" with its
    // leading space is sent as it stands. An empty language or prompt adds no field at all.
    const std::vector<Case> cases = {
        {"blank model falls back, no language or prompt",
         "  ",
         "",
         "",
         {field("model", "whisper-large-v3-turbo"), field("response_format", "json")}},
        {"model trimmed, exact auto suppressed",
         " whisper-1 ",
         "auto",
         "Kubernetes, Orvane",
         {field("model", "whisper-1"), field("response_format", "json"), field("prompt", "Kubernetes, Orvane")}},
        {"language and prompt sent untrimmed",
         "m",
         " auto",
         "  hi ",
         {field("model", "m"), field("response_format", "json"), field("language", " auto"), field("prompt", "  hi ")}},
        {"language without prompt",
         "m",
         "de",
         "",
         {field("model", "m"), field("response_format", "json"), field("language", "de")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CloudEngine engine(Config(c.model));
        auto result = engine.Transcribe(base::Context::Background(), samples_,
                                        {.ModelPath = "/ignored", .Language = c.language, .Prompt = c.prompt});
        ASSERT_TRUE(result) << result.error().Message();
        EXPECT_EQ(result->Text, "Hello there.");
        EXPECT_EQ(result->Language, "english");
        EXPECT_EQ(result->Engine, "custom");
        // The first part after the file is the model, so the result must name the model that was
        // really sent: for the blank "  " that is the fallback, not the configured text.
        EXPECT_EQ(result->Model, c.parts.front().data);
        // The cast truncates, so a latency of 12.9 ms must be reported as 12.
        EXPECT_EQ(result->LatencyMs, std::chrono::duration_cast<std::chrono::milliseconds>(result->Latency).count());

        const Upload upload = LastUpload();
        // The boundary that follows is the client's choice, so only the prefix is fixed.
        EXPECT_TRUE(upload.content_type.starts_with("multipart/form-data; boundary=")) << upload.content_type;
        EXPECT_FALSE(upload.authorization) << "no key, no header";
        std::vector<Part> expected{file};
        expected.insert(expected.end(), c.parts.begin(), c.parts.end());
        // Comparing the whole list also catches a part that is extra, missing or out of order.
        EXPECT_EQ(upload.parts, expected);
    }
}

TEST_F(CloudEngineTest, KeyGoesOnlyIntoTheBearerHeaderOfTheTrimmedEndpoint) {
    Serve(Reply(200, R"({"text":"ok"})"));
    CloudConfig config = Config("whisper-1", kKey);
    config.Name = "openai";
    // The request reaches the server only if the engine strips these spaces and the line break.
    config.Endpoint = "  " + config.Endpoint + "\n";
    CloudEngine engine(config);
    auto result = engine.Transcribe(base::Context::Background(), samples_, {});
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(LastUpload().authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(result->Engine, "openai");
    // Serialises the entire result, so the key would be found in any field that reaches the JSON.
    EXPECT_EQ(nlohmann::json(*result).dump().find(kKey), std::string::npos);
}

TEST_F(CloudEngineTest, SuccessfulAnswersOfEveryShape) {
    std::mutex mu;
    std::string body, type;
    int status = 200;
    // Captures by reference, so each case below changes the next answer without another route. The
    // lock is needed because the server reads these variables while the test's thread writes them.
    Serve([&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        res.status = status;
        res.set_content(body, type);
    });
    struct Case {
        const char* label;
        int status;
        std::string body;
        std::string type;
        std::string language_option;
        std::string text;
        std::string language;
    };
    // A language in the answer wins over the option, but a missing or empty one leaves the option
    // in place. A body that is not a JSON object with a text, such as ["a"], is taken as the
    // transcript itself. The last case shows that 201 counts as success too, and that a text of
    // spaces trims to an empty transcript.
    const std::vector<Case> cases = {
        {"json with language", 200, R"({"text":"Hallo Welt","language":"de","x":1})", "application/json", "",
         "Hallo Welt", "de"},
        {"json without language keeps the option", 200, R"({"text":"bonjour"})", "application/json", "fr", "bonjour",
         "fr"},
        {"json without language and no option", 200, R"({"text":"hi"})", "application/json", "", "hi", ""},
        {"empty language keeps the option", 200, R"({"text":"hi","language":""})", "application/json", "en", "hi",
         "en"},
        {"plain text", 200, "hello world\n", "text/plain", "en", "hello world", "en"},
        {"json of another shape is the text", 200, R"(["a"])", "application/json", "", R"(["a"])", ""},
        {"empty text is not an error", 201, R"({"text":"   "})", "application/json", "", "", ""},
    };
    // One engine serves all the cases, so an answer must leave nothing behind that changes the
    // next.
    CloudEngine engine(Config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard lock(mu);
            status = c.status;
            body = c.body;
            type = c.type;
        }
        auto result = engine.Transcribe(base::Context::Background(), samples_,
                                        {.ModelPath = "", .Language = c.language_option, .Prompt = ""});
        ASSERT_TRUE(result) << result.error().Message();
        EXPECT_EQ(result->Text, c.text);
        EXPECT_EQ(result->Language, c.language);
    }
}

TEST_F(CloudEngineTest, ErrorStatusCarriesTheTrimmedBodyWithTheKeyMasked) {
    std::mutex mu;
    int status = 401;
    std::string body = "  {\"error\":{\"message\":\"Invalid API key\"}}\n";
    Serve([&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        res.status = status;
        res.set_content(body, "application/json");
    });
    CloudEngine engine(Config("", kKey));
    auto result = engine.Transcribe(base::Context::Background(), samples_, {});
    ASSERT_FALSE(result);
    // The body's outer spaces and line break are gone, while the JSON inside is passed on
    // unparsed.
    EXPECT_EQ(result.error().Message(), R"(transcription API HTTP 401: {"error":{"message":"Invalid API key"}})");

    {
        std::lock_guard lock(mu);
        status = 500;
        // The key appears twice, so masking only its first occurrence would fail.
        body = std::string("bad key ") + kKey + ", really " + kKey;
    }
    result = engine.Transcribe(base::Context::Background(), samples_, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "transcription API HTTP 500: bad key ***, really ***");
}

TEST_F(CloudEngineTest, LargeAnswerIsCutAtOneMebibyte) {
    // Goes 4096 bytes over the limit. The letters contain no whitespace, so trimming cannot change
    // the length and the size checked below is the cut alone.
    Serve(Reply(200, std::string(kCloudMaxResponseBytes + 4096, 'a'), "text/plain"));
    CloudEngine engine(Config());
    auto result = engine.Transcribe(base::Context::Background(), samples_, {});
    ASSERT_TRUE(result) << result.error().Message();
    // The excess is dropped and the call still succeeds; an oversized answer is not an error.
    EXPECT_EQ(result->Text.size(), kCloudMaxResponseBytes);
}

TEST_F(CloudEngineTest, InputErrorsSendNothing) {
    Serve(Reply(200, R"({"text":"never"})"));
    CloudConfig blank = Config();
    blank.Endpoint = " \t ";
    // A key that could end the Authorization header line and add headers of its own.
    const auto keyed = [this](std::string key) { return Config("", std::move(key)); };
    const std::string badKey = "API key must not contain line breaks or other control characters";
    struct Case {
        const char* label;
        CloudConfig config;
        std::vector<float> samples;
        std::string error;
    };
    // The second case breaks two rules at once and so fixes their order: samples are checked
    // before the endpoint. The NUL key is built with an explicit length of 6, because a plain
    // literal would end at "sk-1" and hold no control character.
    const std::vector<Case> cases = {
        {"no samples", Config(), {}, "no audio samples"},
        {"no samples wins over a blank endpoint", blank, {}, "no audio samples"},
        {"blank endpoint", blank, samples_, "cloud transcription endpoint is empty"},
        {"key with CR LF", keyed("sk-1\r\nX-Injected: yes"), samples_, badKey},
        {"key with LF", keyed("sk-1\nX-Injected: yes"), samples_, badKey},
        {"key with CR", keyed("sk-1\rX-Injected: yes"), samples_, badKey},
        {"key with NUL", keyed(std::string("sk-1\0X", 6)), samples_, badKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CloudEngine engine(c.config);
        auto result = engine.Transcribe(base::Context::Background(), c.samples, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), c.error);
    }
    // Counted after all the cases, so a single request from any of them fails the test.
    EXPECT_EQ(Requests(), 0);
}

using orvane::testing::Gate;

TEST_F(CloudEngineTest, SlowAnswerEndsWithTheDeadlineOrTheClientTimeout) {
    Gate gate;
    Serve([&](const httplib::Request&, httplib::Response& res) {
        gate.Wait();
        res.set_content(R"({"text":"late"})", "application/json");
    });

    // The engine's own upload deadline, derived from a caller without one.
    CloudEngine short_deadline(Config("", kKey), {.Upload = 150ms, .Client = 20s});
    // The 150 ms upload limit lies far below the client's 20 s, so the deadline is certain to be
    // what ends the call.
    auto result = short_deadline.Transcribe(base::Context::Background(), samples_, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "context deadline exceeded");

    // The caller's shorter deadline wins over the default 18 s.
    CloudEngine defaults(Config("", kKey));
    auto [caller, cancel] = base::Context::WithTimeout(base::Context::Background(), 150ms);
    result = defaults.Transcribe(caller, samples_, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "context deadline exceeded");

    // The HTTP client's own timeout reports the HTTP layer's text.
    CloudEngine short_client(Config("", kKey), {.Upload = 20s, .Client = 150ms});
    // The limits are swapped here: the client gives up at 150 ms while the context still has most
    // of its 20 s. The error therefore comes from the HTTP layer and not from the context.
    result = short_client.Transcribe(base::Context::Background(), samples_, {});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Message().find("timed out"), std::string::npos) << result.error().Message();
    EXPECT_EQ(result.error().Message().find(kKey), std::string::npos);
}

TEST_F(CloudEngineTest, CancelledCallerGetsTheContextError) {
    Serve(Reply(200, R"({"text":"never"})"));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Cancelled before the call starts, so the outcome does not depend on timing and no request
    // may reach the server.
    cancel();
    CloudEngine engine(Config());
    auto result = engine.Transcribe(ctx, samples_, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "context canceled");
    EXPECT_EQ(Requests(), 0);
}

TEST_F(CloudEngineTest, TransportFailuresPassTheHttpLayersText) {
    // Headers promise a body that never comes: the connection is dropped mid-answer.
    Serve([](const httplib::Request&, httplib::Response& res) {
        // Announces 100 bytes, then the provider returns false without writing one, which makes
        // the server abandon the response.
        res.set_content_provider(
            100, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
    });
    const std::string dropping = Config().Endpoint;
    const std::string gone = orvane::testing::UnusedPortURL(kPath);
    // Three ways to get no complete answer: a connection dropped midway, a port where nothing
    // listens, and an address whose IPv6 bracket is never closed.
    for (const std::string& url : {dropping, gone, std::string("http://[::1")}) {
        SCOPED_TRACE(url);
        CloudEngine engine({.Name = "custom", .Endpoint = url, .Model = "", .APIKey = kKey});
        auto result = engine.Transcribe(base::Context::Background(), samples_, {});
        ASSERT_FALSE(result);
        const std::string& message = result.error().Message();
        EXPECT_FALSE(message.empty());
        // This prefix belongs to answers that arrived with an error status, which none of these
        // did.
        EXPECT_FALSE(message.starts_with("transcription API HTTP")) << message;
        EXPECT_EQ(message.find(kKey), std::string::npos);
        if (url != gone) {
            // Same request through the HTTP layer directly: the same words, unchanged.
            auto request = engine.BuildRequest(samples_, {});
            ASSERT_TRUE(request);
            // Sends the engine's own request again without the engine, so any wording the engine
            // added to the error would show as a difference.
            EXPECT_EQ(message, base::HttpDo(base::Context::Background(), *request).response.error().Message());
        }
    }
}

}  // namespace
}  // namespace orvane::transcribe
