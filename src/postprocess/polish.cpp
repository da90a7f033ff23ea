/*
 * Sends cleaned dictation to a chat-completion endpoint for a last correction, and asks an Ollama
 * server for its model names. Polishing cuts the text before the cursor to its tail, picks the
 * system rules to suit it, posts one JSON request and takes an echo of that tail off the answer;
 * any way out without a usable answer returns the caller's text. Listing reduces the given
 * endpoint to scheme, host and port, then decodes the reply and reports failures as errors. Both
 * calls derive a context with a deadline and cancel it on return.
 */
#include "postprocess/polish.h"

#include <curl/curl.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/http_client.h"
#include "base/utf8.h"
#include "postprocess/internal.h"
#include "postprocess/runes.h"

namespace orvane::postprocess {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kPolishTimeout = 2500ms;
constexpr auto kListTimeout = 1500ms;
// Only the end of the field's text matters for spelling and casing, and a short
// context keeps the request small.
constexpr int kContextRunes = 120;
// Limits for max_tokens, which follows the byte length of the dictation: 300 bytes ask for 512
// tokens, 2000 bytes for 2000, and 10000 bytes for 4096.
constexpr size_t kMinTokens = 512;
constexpr size_t kMaxTokens = 4096;
// Bounds on what a misbehaving server can make us hold in memory.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
constexpr size_t kMaxModelListBytes = size_t{4} << 20;
// Has no slash at the end, because "/api/tags" is appended to it directly.
constexpr const char* kDefaultOllamaBase = "http://127.0.0.1:11434";

// Holds rules 1 to 5 and ends without a line break. At most one of the two rules below is
// appended; each starts with its own line break and is numbered 6, so the list stays continuous.
constexpr std::string_view kBaseInstructions =
    "You clean up a transcript of dictated speech so that it can be pasted straight into the application the user "
    "is working in.\n"
    "Rules:\n"
    "1. Correct grammar, punctuation and capitalization, and keep the speaker's exact meaning, tone, technical terms "
    "and code identifiers.\n"
    "2. Turn spoken formatting commands into formatting: \"new line\" or \"newline\" becomes one literal newline, "
    "\"new paragraph\" or \"newparagraph\" becomes two literal newlines, except where the words are plainly meant as "
    "prose or as a concept (as in \"a newline character\" or \"a new line of products\"). Keep literal newlines that "
    "are already there.\n"
    "3. Write spoken punctuation and slashes as symbols only inside a web address, a file path, a command line or "
    "code (as in example.com/docs, ~/.cache/app, ~/projects/site or src/main.cpp), and never change ordinary prose "
    "words such as \"slash his throat\", \"slash prices\" or \"period of time\".\n"
    "4. Add no commentary, markdown code fences, quotes, greetings or explanations.\n"
    "5. Reply with the final cleaned text and nothing else.";

constexpr std::string_view kContextRule =
    "\n6. Use the existing text before the cursor only for spelling and domain context; NEVER repeat it.";

constexpr std::string_view kMidSentenceRule =
    "\n6. The user began dictating in the middle of a sentence, right after the existing text. Keep the very first "
    "word lower case unless it has to be capitalized (the word I and its contractions, proper nouns, acronyms), fix "
    "stray capitals after commas inside the continuation, and NEVER repeat the preceding context.";

constexpr std::string_view kContextHeader = "Existing text before cursor (do NOT repeat this in output):\n";
constexpr std::string_view kTextHeader = "\n\nDictated text to clean:\n";
constexpr std::string_view kContinuationHeader = "\n\nDictated continuation to clean:\n";

// Cancels the derived context on every return path, early ones included, instead of leaving that
// to its deadline. An empty function is skipped.
struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() {
        if (cancel) cancel();
    }
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp) {
    if (cp == U' ') return true;
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    // Relies on the order of utf8proc's enum: LU to SO are contiguous, with unassigned code points
    // before them and separators, control and format characters after. A no-break space is
    // therefore not printable.
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

std::string buildRequestBody(const std::string& model, std::string_view system, const std::string& user,
                             size_t textBytes) {
    ordered_json body;
    body["model"] = model;
    body["messages"] = ordered_json::array({
        ordered_json{{"role", "system"}, {"content", system}},
        ordered_json{{"role", "user"}, {"content", user}},
    });
    body["temperature"] = 0;
    body["max_tokens"] = std::clamp(textBytes, kMinTokens, kMaxTokens);
    // Invalid UTF-8 from the recogniser becomes U+FFFD instead of failing the request.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first choice's message content, or nothing when the body is not the
// expected shape.
std::optional<std::string> answerContent(const std::string& body) {
    // at() throws on a missing key or an empty array, and get() on a value that is not a string,
    // such as a null content. Like parse errors, these derive from json::exception, so one handler
    // covers every unexpected shape.
    try {
        const json doc = json::parse(body);
        return doc.at("choices").at(0).at("message").at("content").get<std::string>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Tolerates what is absent but rejects what has the wrong type. A null document or a missing or
// null "models" gives an empty list, and null or nameless entries are skipped, while a single
// entry of the wrong type fails the whole list. For example,
// {"models":[{"name":"a"},null,{"name":""}]} yields just "a".
base::Expected<std::vector<std::string>> decodeModelList(const std::string& body) {
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        return base::Fail(base::Sprintf("invalid model list: %s", e.what()));
    }
    std::vector<std::string> names;
    if (doc.is_null()) return names;
    if (!doc.is_object()) return base::Fail("invalid model list: the answer is not a JSON object");
    auto models = doc.find("models");
    if (models == doc.end() || models->is_null()) return names;
    if (!models->is_array()) return base::Fail("invalid model list: \"models\" is not an array");
    for (const auto& model : *models) {
        if (model.is_null()) continue;
        if (!model.is_object()) return base::Fail("invalid model list: a model is not an object");
        auto name = model.find("name");
        if (name == model.end() || name->is_null()) continue;
        if (!name->is_string()) return base::Fail("invalid model list: a model name is not a string");
        const auto& text = name->get_ref<const std::string&>();
        if (!text.empty()) names.push_back(text);
    }
    return names;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

// Strips count code points from the end of rest; the length that remains is the offset where the
// tail starts. With "héllo" and 4, rest shrinks to "h" and the result is "éllo". The result is a
// view into text, so it must not outlive it.
std::string_view trailingRunes(std::string_view text, int count) {
    if (text.empty() || count <= 0) return {};
    std::string_view rest = text;
    for (int i = 0; i < count && !rest.empty(); ++i) rest.remove_suffix(lastRune(rest).size);
    return text.substr(rest.size());
}

std::string stripEchoedContextPrefix(std::string_view answer, std::string_view context) {
    context = trimSpaceView(context);
    // The size test guarantees that rest below is not empty, and it leaves an answer that consists
    // of nothing but the context unchanged.
    if (context.empty() || context.size() >= answer.size() || !answer.starts_with(context)) return std::string(answer);
    std::string_view rest = answer.substr(context.size());
    char32_t next = firstRune(rest).cp;
    // The punctuation mark is only looked at, not removed: after the context "Hello", the answer
    // "Hello, world" becomes ", world".
    if (base::IsSpace(next) || std::u32string_view(U",.;:!?-").find(next) != std::u32string_view::npos)
        return std::string(trimSpaceView(rest));
    // The context was only the start of a longer word.
    return std::string(answer);
}

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t cp = base::DecodeRune(text, pos);
        // A width of one byte tells an invalid byte from a genuine U+FFFD, which takes three bytes
        // in UTF-8 and is copied as a printable symbol further down.
        if (cp == base::kReplacementChar && pos - start == 1) {
            out += base::Sprintf("\\x%02x", static_cast<unsigned char>(text[start]));
            continue;
        }
        // Each continue moves on to the next character of the while loop; only the default case
        // reaches the code after the switch.
        switch (cp) {
            case U'"':
                out += "\\\"";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\a':
                out += "\\a";
                continue;
            case U'\b':
                out += "\\b";
                continue;
            case U'\f':
                out += "\\f";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (isPrintable(cp)) {
            out.append(text.substr(start, pos - start));
        } else if (cp < 0x20 || cp == 0x7f) {
            out += base::Sprintf("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
            out += base::Sprintf("\\u%04x", static_cast<unsigned>(cp));
        } else {
            out += base::Sprintf("\\U%08x", static_cast<unsigned>(cp));
        }
    }
    out += '"';
    return out;
}

std::string ollamaBaseURL(std::string_view endpoint) {
    // An embedded NUL would end the C string handed to libcurl early, so only part of the endpoint
    // would be parsed.
    if (endpoint.empty() || endpoint.find('\0') != std::string_view::npos) return kDefaultOllamaBase;
    // libcurl reads "http:/x" and "http:///x" as naming host x; by the URL grammar
    // they have no host at all.
    size_t separator = endpoint.find("://");
    if (separator == std::string_view::npos || endpoint.substr(separator + 3).starts_with('/'))
        return kDefaultOllamaBase;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return kDefaultOllamaBase;
    const std::string text(endpoint);
    // The flag lets libcurl accept schemes it has no support for; without it, parsing such a URL
    // would fail here.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return kDefaultOllamaBase;
    // Copies one URL part into a string and frees libcurl's buffer. A part that is not present
    // gives an empty string, which is how a missing port is recognised below.
    auto part = [&url](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(url.get(), which, &value, 0) == CURLUE_OK && value) out = value;
        curl_free(value);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    const std::string host = part(CURLUPART_HOST);
    if (scheme.empty() || host.empty()) return kDefaultOllamaBase;
    const std::string port = part(CURLUPART_PORT);
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string PolishWithAIContext(const base::ContextPtr& ctx, const std::string& text, const std::string& apiKey,
                                const std::string& beforeCursor, bool sentenceStart, const config::Config& cfg) {
    const std::string endpoint = base::TrimSpace(cfg.AIEndpoint);
    const std::string model = base::TrimSpace(cfg.AIModel);
    if (endpoint.empty() || model.empty() || trimSpaceView(text).empty()) return text;
    if (!base::CheckAPIKey(apiKey)) return text;

    // A view into beforeCursor, which the caller keeps alive for the whole call. The same slice
    // goes into the prompt and to the echo removal at the end.
    const std::string_view context = trailingRunes(beforeCursor, kContextRunes);
    const bool hasContext = !trimSpaceView(context).empty();

    std::string system(kBaseInstructions);
    std::string user;
    // The mid-sentence rule depends on sentenceStart alone, so it is added even when there is no
    // text before the cursor. The context rule needs a context to refer to.
    if (sentenceStart) {
        if (hasContext) system += kContextRule;
    } else {
        system += kMidSentenceRule;
    }
    if (hasContext) {
        // Quoting turns line breaks in the context into escapes, so it stays on one line and
        // clearly apart from the dictated text below it.
        user = std::string(kContextHeader) + quoteText(context);
        user += sentenceStart ? kTextHeader : kContinuationHeader;
        user += text;
    } else {
        user = text;
    }

    // A null ctx is allowed and replaced by the background context. The same limit is also set on
    // the request itself.
    auto [callCtx, cancel] = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(), kPolishTimeout);
    CancelOnExit cancelOnExit{cancel};

    base::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/json"}};
    if (!apiKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + apiKey);
    request.body = buildRequestBody(model, system, user, text.size());
    request.timeout = kPolishTimeout;
    request.max_body_bytes = kMaxAnswerBytes;

    base::HttpResult result = base::HttpDo(callCtx, request);
    if (!result.response) return text;
    const base::HttpResponse& response = *result.response;
    // A truncated body counts as a failure, because a cut-off answer would lose part of the
    // dictation.
    if (response.status < 200 || response.status > 299 || response.body_truncated) return text;

    std::optional<std::string> content = answerContent(response.body);
    if (!content) return text;
    std::string answer = stripEchoedContextPrefix(trimSpaceView(*content), context);
    // An answer that is blank must not erase what the user said.
    return answer.empty() ? text : answer;
}

base::Expected<std::vector<std::string>> ListOllamaModels(const base::ContextPtr& ctx, const std::string& endpoint) {
    auto [callCtx, cancel] = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(), kListTimeout);
    CancelOnExit cancelOnExit{cancel};

    base::HttpRequest request;
    // Only the server part of the endpoint is kept, so a configured chat URL works here too.
    request.url = ollamaBaseURL(endpoint) + "/api/tags";
    request.timeout = kListTimeout;
    request.max_redirects = 10;
    request.max_body_bytes = kMaxModelListBytes;

    base::HttpResult result = base::HttpDo(callCtx, request);
    if (!result.response) return base::Fail(result.response.error());
    if (result.response->body_truncated) return base::Fail("invalid model list: the answer is too large");
    return decodeModelList(result.response->body);
}

}  // namespace orvane::postprocess
