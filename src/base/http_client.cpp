/*
 * Runs one HTTP request per call on a libcurl handle of its own. HttpDo turns the request into
 * options and blocks in curl_easy_perform, during which libcurl calls onHeader, onBody and
 * onProgress on the same thread. These share a Transfer, where they collect the response and note
 * why they stopped the transfer. Afterwards HttpDo reads those notes together with the context to
 * choose the error and its HttpFailure kind.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace orvane::base {

namespace {

void globalInit() {
    // A function-local static is initialised once even when several threads arrive together; later
    // calls skip straight past it.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

// Lives on HttpDo's stack for the length of the transfer and is touched by one thread only, so it
// needs no lock. The flags exist because libcurl's result code alone does not tell which callback
// stopped the transfer or why.
struct Transfer {
    const HttpRequest* request = nullptr;
    const Context* ctx = nullptr;
    CURL* curl = nullptr;
    HttpResponse response;
    bool started = false;  // the final response's headers are complete
    bool aborted = false;  // a callback asked to stop
    bool header_timed_out = false;
    std::chrono::steady_clock::time_point request_sent;  // start of the current request of the chain
};

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimAscii(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// What an HTTP header value may hold: anything but control characters other than
// the tab, any of which could end the header line early.
bool isValidHeaderValue(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets UTF-8 text through.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// Loopback services (a local Ollama server, above all) are reached directly even
// when the environment names a proxy.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";

// The hosts reached without a proxy: the user's no_proxy list, read as libcurl
// itself reads it (no_proxy, else NO_PROXY), and the loopback hosts.
std::string noProxyHosts() {
    const char* own = std::getenv("no_proxy");
    // Only an unset no_proxy falls back to NO_PROXY; one that is set but empty still takes
    // precedence.
    if (own == nullptr) own = std::getenv("NO_PROXY");
    std::string hosts = own != nullptr ? std::string(trimAscii(own)) : std::string();
    // A lone "*" already spares every host; a longer list would lose that meaning.
    if (hosts == "*") return hosts;
    if (!hosts.empty()) hosts += ',';
    hosts += kLoopbackHosts;
    return hosts;
}

bool startResponse(Transfer* t);

// A response whose headers just ended is not the final one when it is interim (1xx)
// or a redirect that libcurl is about to follow.
bool isFinalResponse(const Transfer* t) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return false;
    const bool follows = t->request->max_redirects > 0 && status >= 300 && status < 400;
    auto location = t->response.headers.find("location");
    // With max_redirects 5, a 302 with a Location is passed over; with 0 the same answer is final
    // and goes to the caller. A 304 without a Location is final either way.
    return !(follows && location != t->response.headers.end() && !location->second.empty());
}

// libcurl delivers one header line per call, and the blank line that closes a header block comes
// through here too. Returning anything other than the byte count makes libcurl fail the transfer,
// which is how a refusal by on_response stops it.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (trimAscii(line).empty()) {
        // The end of one response's headers.
        if (!isFinalResponse(t)) {
            // The header wait starts afresh for the next response, so a chain of slow redirects is
            // not charged as one long wait.
            t->request_sent = std::chrono::steady_clock::now();
            return size * count;
        }
        return startResponse(t) ? size * count : 0;
    }
    if (line.starts_with("HTTP/")) {
        // A new response in the chain (redirect or interim): forget earlier headers.
        t->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Splitting at the first colon keeps later ones in the value: "ETag: a:b" is stored as
        // "etag" with "a:b".
        t->response.headers[lowerAscii(trimAscii(line.substr(0, colon)))] =
            std::string(trimAscii(line.substr(colon + 1)));
    }
    return size * count;
}

bool startResponse(Transfer* t) {
    // Reached from the end of the headers, from each body chunk and once more after the transfer;
    // this check keeps on_response to a single call.
    if (t->started) return true;
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
    if (t->request->on_response && !t->request->on_response(t->response.status, t->response.headers)) {
        t->aborted = true;
        return false;
    }
    return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!startResponse(t)) return 0;
    std::string_view chunk(data, n);
    if (t->request->on_body) {
        if (!t->request->on_body(chunk)) {
            t->aborted = true;
            return 0;
        }
        return n;
    }
    size_t cap = t->request->max_body_bytes;
    if (cap == 0 || t->response.body.size() + n <= cap) {
        t->response.body.append(chunk);
    } else {
        // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and sets the flag; later chunks
        // add nothing. A body that ends exactly at the cap does not count as truncated.
        t->response.body.append(chunk.substr(0, cap - t->response.body.size()));
        t->response.body_truncated = true;
    }
    // The full count is returned even when bytes were dropped, since a smaller one would make
    // libcurl fail the transfer.
    return n;
}

// libcurl calls this regularly even while no data moves, so a cancel is noticed on a silent
// connection as well. A non-zero return ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->ctx->Err()) return 1;
    const auto limit = t->request->response_header_timeout;
    // Once the final headers are in, this limit no longer applies and a slow body may take longer.
    if (!t->started && limit.count() > 0 && std::chrono::steady_clock::now() - t->request_sent >= limit) {
        t->header_timed_out = true;
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

HttpResult HttpDo(const ContextPtr& ctx_in, const HttpRequest& request) {
    globalInit();
    ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
    if (auto err = ctx->Err()) return {std::unexpected(*err), HttpFailure::kCanceled};

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {Fail("failed to initialise the HTTP client"), HttpFailure::kTransport};
    CURL* c = curl.get();

    Transfer t;
    t.request = &request;
    t.ctx = ctx.get();
    t.curl = c;

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this line onProgress would not run, and neither
    // cancellation nor the header timeout would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // A proxy's answer to CONNECT is not the response the caller asked for.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl copies string options, so the temporary may go at the end of the statement.
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxyHosts().c_str());
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    if (request.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    }
    if (request.timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // The context's deadline bounds the whole transfer too.
    if (auto deadline = ctx->Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
        // Rounded up, so that when libcurl's timer fires the deadline has passed and Err reports
        // it: 250.7 ms becomes 251. A deadline already behind gives 1, because 0 would mean no
        // limit to libcurl.
        long ms = std::max<long>(1, static_cast<long>(left.count()) + 1);
        // This replaces the request's own timeout, so it is set only when the context leaves less
        // time or the request has no limit.
        if (request.timeout.count() <= 0 || ms < request.timeout.count()) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        if (!isValidHeaderValue(value)) {
            return {Fail(Sprintf("invalid value for HTTP header \"%s\"", name.c_str())), HttpFailure::kTransport};
        }
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        // On failure the old list is untouched and still owned, so it is freed on return. On
        // success a non-empty list keeps its head, so ownership must be released before the reset,
        // which would otherwise free the list it is about to store.
        if (!next) return {Fail("failed to build request headers"), HttpFailure::kTransport};
        (void)headers.release();
        headers.reset(next);
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger uploads and wait for it.
    curl_slist* expect = curl_slist_append(headers.get(), "Expect:");
    if (expect) {
        (void)headers.release();
        headers.reset(expect);
    }
    // libcurl keeps the pointer and not a copy, so the list has to stay owned until the transfer
    // is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (!request.multipart.empty()) {
        mime.reset(curl_mime_init(c));
        for (const auto& part : request.multipart) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            // The bytes are copied with their length, so a part may contain zero bytes.
            curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
            if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // The body is not copied; it is read from the caller's request during the transfer. The
        // explicit size above lets it hold zero bytes and lets an empty POST go out with length 0.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" && request.method != "POST") {
        // Changes only the method word. A PUT was set up above as a POST with a body and gets its
        // real name here.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET" && request.multipart.empty() && request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    t.request_sent = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        // Normally the response has started by now and this returns at once; otherwise the status
        // is read and on_response gets its call here.
        if (!startResponse(&t)) return {Fail("transfer aborted"), HttpFailure::kAborted};
        return {std::move(t.response), HttpFailure::kNone};
    }
    // The context comes first: its deadline shows up as a libcurl timeout and its cancel as a
    // stopped callback, and both should carry the context's own error.
    if (auto err = ctx->Err()) return {std::unexpected(*err), HttpFailure::kCanceled};
    // The flags are checked before the result code, which for a stopped callback holds only a
    // general write or abort error.
    if (t.aborted) return {Fail("transfer aborted"), HttpFailure::kAborted};
    if (t.header_timed_out) return {Fail("timeout awaiting response headers"), HttpFailure::kTimeout};
    // The buffer holds the more detailed text but may be empty, in which case the code's general
    // description serves.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_TOO_MANY_REDIRECTS) return {Fail(text), HttpFailure::kTooManyRedirects};
    if (rc == CURLE_OPERATION_TIMEDOUT) return {Fail(text), HttpFailure::kTimeout};
    return {Fail(text), HttpFailure::kTransport};
}

Expected<void> CheckAPIKey(std::string_view key) {
    // The same test that HttpDo applies to every header value, so a key can be refused before a
    // request is built. An empty key passes.
    if (!isValidHeaderValue(key)) return Fail("API key must not contain line breaks or other control characters");
    return Ok();
}

}  // namespace orvane::base
