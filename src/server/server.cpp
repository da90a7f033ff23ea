// The HTTP server itself: start, the access check, the web files, the response
// helpers and the orderly stop.
#include "server/server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <iterator>
#include <ranges>
#include <utility>

#include "base/json_decode.h"
#include "models/manager.h"
#include "server/internal.h"
#include "server/web_files.h"

namespace orvane::server {

namespace {

constexpr size_t kTokenBytes = 24;
constexpr const char* kLoopbackHost = "127.0.0.1";

base::Expected<std::string> newToken() {
    unsigned char bytes[kTokenBytes];
    if (::RAND_bytes(bytes, sizeof(bytes)) != 1) return base::Fail("random source failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * kTokenBytes);
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0x0f]);
    }
    return token;
}

std::string_view contentTypeOf(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

size_t modelUploadLimit(app::App& app) {
    return static_cast<size_t>(std::max<int64_t>(0, app.ModelManager().MaxImportBytes()));
}

void ignoreSIGPIPE() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

void writeJSONError(httplib::Response& res, int status, const std::string& message) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = message;
    writeJSON(res, status, body);
}

void writePlainError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", kPlainType);
}

base::Expected<nlohmann::json> parseBody(const std::string& body) {
    return base::ParseJSON(body);
}

base::Expected<void> decodeBody(const std::string& body, std::initializer_list<BodyField> fields) {
    auto parsed = parseBody(body);
    if (!parsed) return base::Fail(parsed.error());
    const nlohmann::json& value = *parsed;
    if (!value.is_object()) {
        return base::Fail(base::Errorf("request body must be a JSON object, got %s", base::JSONKindOf(value)));
    }
    for (const BodyField& field : fields) {
        auto it = value.find(field.key);
        if (it == value.end()) continue;
        const std::string key(field.key);
        auto decoded = std::visit([&](auto* out) { return base::DecodeJSONField(*it, key, *out); }, field.out);
        if (!decoded) return decoded;
    }
    return base::Ok();
}

Server::Impl::Impl(app::App& application, Options opts)
    : app(application),
      options(std::move(opts)),
      routes{
          {"/api/bootstrap", &Impl::bootstrap},
          {"/api/settings", &Impl::settings},
          {"/api/secrets", &Impl::secrets},
          {"/api/history", &Impl::history},
          {"/api/history/export", &Impl::historyExport},
          {"/api/history/export-file", &Impl::historyExportFile},
          {"/api/history/copy", &Impl::historyCopy},
          {"/api/models", &Impl::models},
          {"/api/models/rescan", &Impl::modelsRescan},
          {"/api/models/download", &Impl::modelsDownload},
          {"/api/models/cancel", &Impl::modelsCancel},
          {"/api/models/delete", &Impl::modelsDelete},
          {kModelsImportPath, &Impl::modelsImportRefused},
          {"/api/audio/devices", &Impl::audioDevices},
          {"/api/audio/test/start", &Impl::audioTestStart},
          {"/api/audio/test/stop", &Impl::audioTestStop},
          {"/api/permissions/request", &Impl::permissionsRequest},
          {"/api/permissions/test-insertion", &Impl::testInsertion},
          {"/api/trigger/shortcut", &Impl::triggerShortcut},
          {"/api/ai/ollama-models", &Impl::ollamaModels},
          {"/api/version/recheck", &Impl::versionRecheck},
          {"/api/open-external", &Impl::openExternal},
          {"/api/events", &Impl::events},
      } {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    requestCtx = std::move(ctx);
    cancelRequests = std::move(cancel);
}

void Server::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    try {
        auto route = routes.find(req.path);
        if (route == routes.end()) {
            serveWebFile(req, res);
            return;
        }
        if (!admitAPI(req, res)) return;
        (this->*(route->second))(req, res);
    } catch (const std::exception& e) {
        // Only resource exhaustion gets here; the request fails alone.
        res.headers.clear();
        writeJSONError(res, 500, e.what());
    }
}

void Server::Impl::receive(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    if (req.method == "POST" && req.path == kModelsImportPath) {
        modelsImport(req, res, read);
        return;
    }
    httplib::Request whole = req;
    bool tooLarge = false;
    const auto keep = [&](const char* data, size_t length) {
        // An oversized body is still read to its end (and dropped), so that the client,
        // which may still be sending, reads the answer.
        if (tooLarge || whole.body.size() + length > options.MaxBodyBytes) {
            tooLarge = true;
            whole.body.clear();
        } else {
            whole.body.append(data, length);
        }
        return true;
    };
    // A form's parts are not kept: no route takes a form, and an empty body tells it so.
    const bool complete = req.is_multipart_form_data() ? read([](const httplib::MultipartFormData&) { return true; },
                                                              [](const char*, size_t) { return true; })
                                                       : read(keep);
    // The library gives up itself (413) on a body beyond even the upload bound.
    if (tooLarge || res.status == 413) {
        writePlainError(res, 413, "request body too large");
        return;
    }
    if (!complete) {
        writePlainError(res, 400, "request body could not be read");
        res.set_header("Connection", "close");
        return;
    }
    dispatch(whole, res);
}

bool Server::Impl::admitAPI(const httplib::Request& req, httplib::Response& res) const {
    // The host check comes first, so that a foreign page learns nothing about the token.
    if (!hostAllowed(req)) {
        writePlainError(res, 403, "forbidden host");
        return false;
    }
    if (!originAllowed(req)) {
        writeJSONError(res, 403, "forbidden origin");
        return false;
    }
    if (!tokenValid(req)) {
        writeJSONError(res, 401, "unauthorized");
        return false;
    }
    // A chunked body has no length to check before it is read.
    if (req.has_header("Transfer-Encoding")) {
        writeJSONError(res, 411, "request body needs a Content-Length");
        return false;
    }
    res.set_header("Cache-Control", "no-store");
    return true;
}

bool Server::Impl::hostAllowed(const httplib::Request& req) const {
    // A page on another site that resolves its own name to 127.0.0.1 (DNS rebinding)
    // still sends its own name as the Host, and is refused here.
    const std::string host = req.get_header_value("Host");
    return host == addr || host.starts_with("127.0.0.1:") || host.starts_with("localhost:");
}

bool Server::Impl::originAllowed(const httplib::Request& req) const {
    // A browser names the page that sent a request; only the dashboard's own page, on
    // the address the request went to, may call the API. Programs send no Origin.
    if (!req.has_header("Origin")) return true;
    return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

bool Server::Impl::tokenValid(const httplib::Request& req) const {
    constexpr std::string_view kBearer = "Bearer ";
    std::string presented;
    if (const std::string auth = req.get_header_value("Authorization"); auth.starts_with(kBearer)) {
        presented = auth.substr(kBearer.size());
    } else {
        presented = req.get_param_value("token");
    }
    // The token's length is no secret; its content is compared in constant time.
    return presented.size() == token.size() && ::CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

bool Server::Impl::pageCookieValid(const httplib::Request& req) const {
    // Cookies come as "name=value" pairs joined by "; "; each is compared whole, in
    // constant time.
    if (pageCookie.empty()) return false;
    const std::string cookies = req.get_header_value("Cookie");
    for (auto part : std::views::split(std::string_view(cookies), ';')) {
        std::string_view pair(part.begin(), part.end());
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        if (pair.size() == pageCookie.size() && ::CRYPTO_memcmp(pair.data(), pageCookie.data(), pair.size()) == 0) {
            return true;
        }
    }
    return false;
}

bool Server::Impl::allowMethods(const httplib::Request& req, httplib::Response& res,
                                std::initializer_list<std::string_view> methods) {
    for (std::string_view method : methods) {
        if (req.method == method) return true;
    }
    writePlainError(res, 405, "method not allowed");
    return false;
}

void Server::Impl::serveWebFile(const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req)) {
        writePlainError(res, 403, "forbidden host");
        return;
    }
    const bool page = req.path == "/" || req.path == "/index.html";
    if (page) {
        if (tokenValid(req)) {
            // The page takes the token out of its address once read; the cookie lets a
            // reload in, and only within this site (HttpOnly: no script reads it).
            res.set_header("Set-Cookie", pageCookie + "; Path=/; HttpOnly; SameSite=Strict");
        } else if (!pageCookieValid(req)) {
            writePlainError(res, 401, "unauthorized");
            return;
        }
    }
    res.set_header("Cache-Control", "no-store");
    const std::string_view name = page ? std::string_view("index.html") : std::string_view(req.path).substr(1);
    for (const WebFile& file : WebFiles()) {
        if (file.name != name) continue;
        res.status = 200;
        res.set_content(std::string(file.bytes), std::string(contentTypeOf(file.name)));
        return;
    }
    writePlainError(res, 404, "404 page not found");
}

base::Expected<void> Server::Impl::close() {
    {
        std::unique_lock lock(stateMu);
        if (closed) {
            // A second caller waits for the first to finish and shares its result.
            stateChanged.wait(lock, [this] { return closeDone; });
            return closeResult;
        }
        closed = true;
    }
    // Streams hold their connections for good; ending them first lets the server drain.
    closeAllStreams();
    base::Expected<void> result;
    if (loop) {
        loop->Stop();
        http.SetListener(INVALID_SOCKET);
        if (!loop->WaitServed(options.ShutdownGrace)) result = base::Fail("context deadline exceeded");
    }
    // What still runs after the grace period is told to give up, then awaited.
    cancelRequests();
    if (loop) loop->Join();
    {
        std::lock_guard lock(stateMu);
        closeResult = result;
        closeDone = true;
    }
    stateChanged.notify_all();
    return result;
}

void RequestHandler::Serve(httplib::Stream& stream) {
    bool closedByClient = false;
    (void)process_request(stream, /*close_connection=*/true, closedByClient, [](httplib::Request&) {});
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    (void)impl_->close();
}

const std::string& Server::Addr() const {
    return impl_->addr;
}

const std::string& Server::Token() const {
    return impl_->token;
}

std::string Server::DashboardURL() const {
    return base::Sprintf("http://%s/?token=%s", impl_->addr.c_str(), impl_->token.c_str());
}

base::Expected<void> Server::Close() {
    return impl_->close();
}

base::Expected<std::unique_ptr<Server>> New(app::App& app, Options options) {
    ignoreSIGPIPE();
    auto token = newToken();
    if (!token) return base::Fail(token.error());
    auto pageKey = newToken();
    if (!pageKey) return base::Fail(pageKey.error());

    auto impl = std::make_unique<Server::Impl>(app, std::move(options));
    impl->token = std::move(*token);
    Server::Impl& s = *impl;

    // A model upload streams to disk and may be as large as the largest catalogue model;
    // every other body is held in memory and bounded by MaxBodyBytes (receive).
    s.http.set_payload_max_length(std::max<size_t>(s.options.MaxBodyBytes, modelUploadLimit(app)));
    // Every method reaches dispatch, which routes by path and checks methods itself.
    const auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.dispatch(req, res); };
    // Methods with a body read it through receive, which bounds it.
    const auto withBody = [&s](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& read) { s.receive(req, res, read); };
    s.http.Get(".*", handler);
    s.http.Post(".*", withBody);
    s.http.Put(".*", withBody);
    s.http.Patch(".*", withBody);
    s.http.Delete(".*", withBody);
    s.http.Options(".*", handler);
    // Runs once the head is in, before the library reads any body. A body is read only
    // for an API route that has passed the access check and names the body's length;
    // every other request is answered from its head alone, so that nobody without the
    // token makes the server read a body. This also answers a POST or PUT without a
    // body (as "curl -X POST" sends it), which the library would refuse.
    s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Content-Length") && s.routes.contains(req.path)) {
            // The route checks again, answering on res; this check only decides.
            httplib::Response refusal;
            if (s.admitAPI(req, refusal)) return httplib::Server::HandlerResponse::Unhandled;
            res.status = refusal.status;
            res.headers = std::move(refusal.headers);
            res.body = std::move(refusal.body);
            return httplib::Server::HandlerResponse::Handled;
        }
        s.dispatch(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Every connection ends after one request, and the library adds a Connection header
    // that says so. A route's own comes first and stays alone: the event stream names
    // its connection kept alive (it lasts as long as the stream).
    s.http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        auto [first, last] = res.headers.equal_range("Connection");
        if (first == last || std::next(first) == last) return;
        const std::string own = first->second;
        res.headers.erase("Connection");
        res.set_header("Connection", own);
    });
    s.http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // The library answers a head or body it refuses before any route runs, without a text.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
            case 400:
                writePlainError(res, 400, "bad request");
                break;
            case 413:
                writePlainError(res, 413, "request body too large");
                break;
            case 414:
                writePlainError(res, 414, "request line too long");
                break;
            default:
                return httplib::Server::HandlerResponse::Unhandled;
        }
        return httplib::Server::HandlerResponse::Handled;
    }));

    auto loop = ListenLoopback({.HeadTimeout = s.options.ReadTimeout,
                                .IOTimeout = s.options.ReadTimeout,
                                .MaxServed = s.options.MaxConnections,
                                .MaxWaiting = s.options.MaxWaitingConnections},
                               [&s](httplib::Stream& stream) { s.http.Serve(stream); });
    if (!loop) return base::Fail(loop.error());
    s.loop = std::move(*loop);
    s.http.SetListener(s.loop->ListenerFd());
    s.addr = base::Sprintf("%s:%d", kLoopbackHost, s.loop->Port());
    // Named after the port, so that two instances on one machine keep their own.
    s.pageCookie = base::Sprintf("orvane_page_%d=%s", s.loop->Port(), pageKey->c_str());
    if (auto started = s.loop->Start(); !started) return base::Fail(started.error());
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace orvane::server
