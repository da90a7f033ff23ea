// Outbound HTTP over libcurl, shared by the cloud engine, AI polish, the model
// downloader and the version check. One call performs one request on the calling
// thread; the cancellation context is polled while the transfer runs, so a cancel
// or an expired deadline ends the call promptly with the context's own error.
//
// Thread safety: HttpDo may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::base {

// One part of a multipart/form-data body. A part with a file name is sent as a file.
struct MultipartPart {
    std::string name;
    std::string data;
    std::string filename;      // empty: a plain field
    std::string content_type;  // empty: the library's default
};

// Response header names are lower-cased; a repeated header keeps its last value.
using HttpHeaders = std::map<std::string, std::string>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                      // sent when not empty (or when method is POST/PUT)
    std::vector<MultipartPart> multipart;  // when not empty, replaces body
    std::chrono::milliseconds timeout{0};  // whole request; 0 = none
    std::chrono::milliseconds connect_timeout{0};
    // Longest wait for the final response's headers, counted from each request of
    // a redirect chain; 0 = none. Fails with "timeout awaiting response headers".
    std::chrono::milliseconds response_header_timeout{0};
    // Redirects followed at most; 0 = redirects are not followed.
    long max_redirects = 0;
    // Buffered responses keep at most this many body bytes (0 = all); the rest is
    // read and discarded so the connection ends cleanly.
    size_t max_body_bytes = 0;

    // Streaming: when set, called once with the final response's status and
    // headers as soon as those headers are complete, before any body bytes;
    // returning false aborts the transfer.
    std::function<bool(long status, const HttpHeaders& headers)> on_response;
    // Streaming: when set, body bytes go here instead of the response body;
    // returning false aborts the transfer.
    std::function<bool(std::string_view chunk)> on_body;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;
    std::string body;
    bool body_truncated = false;
};

// Why a transfer failed, for callers that treat the kinds differently.
enum class HttpFailure {
    kNone,
    kCanceled,          // the context ended; the error is the context's
    kAborted,           // a streaming callback returned false
    kTooManyRedirects,  // more than max_redirects redirects
    kTimeout,           // the request's own timeout or the response-header timeout
    kTransport,         // anything else the HTTP layer reports
};

struct HttpResult {
    Expected<HttpResponse> response;
    HttpFailure failure = HttpFailure::kNone;
};

// Performs the request. Transport failures carry libcurl's message text.
HttpResult HttpDo(const ContextPtr& ctx, const HttpRequest& request);

// Whether an API key can travel as a bearer token: it holds no control character
// other than the tab, since a line break would end the Authorization header early
// and let the rest of the key add headers of its own. Fails with "API key must not
// contain line breaks or other control characters".
Expected<void> CheckAPIKey(std::string_view key);

}  // namespace orvane::base
