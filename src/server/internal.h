// What the service's source files share: the server's state, the response helpers
// and the request-body decoder. cpp-httplib stays behind this header.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/events.h"
#include "base/context.h"
#include "server/connection_loop.h"
#include "server/server.h"

namespace orvane::server {

inline constexpr const char* kJSONType = "application/json; charset=utf-8";
inline constexpr const char* kPlainType = "text/plain; charset=utf-8";
// The one route whose body is streamed instead of read into memory.
inline constexpr const char* kModelsImportPath = "/api/models/import";

// The compact JSON text of a value and a newline, with the given status.
template <class Json>
void writeJSON(httplib::Response& res, int status, const Json& value) {
    res.status = status;
    res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", kJSONType);
}

// {"error": message} with the given status.
void writeJSONError(httplib::Response& res, int status, const std::string& message);
// The message and a newline as plain text, with the given status.
void writePlainError(httplib::Response& res, int status, const std::string& message);

// Parses a request body as one JSON value; errors are the parser's message (an
// empty body included), such as "parse error at line 1, column 1: ...".
base::Expected<nlohmann::json> parseBody(const std::string& body);

// A request-body field the route knows: its key and where its value goes.
struct BodyField {
    std::string_view key;
    std::variant<std::string*, bool*> out;
};

// Decodes a request body as one JSON object and fills the named fields; unknown keys
// are ignored, null leaves a field as it is. Errors: parseBody's, "request body must
// be a JSON object, got <kind>", or the field decoder's `invalid value for "<key>": ...`.
base::Expected<void> decodeBody(const std::string& body, std::initializer_list<BodyField> fields);

// The library's request handling without its listener and threads: the connection
// loop owns the sockets and hands each connection over as a stream.
class RequestHandler final : public httplib::Server {
public:
    // Reads and answers one request; the answer closes the connection.
    void Serve(httplib::Stream& stream);
    // The library ends streamed answers once its own listener is gone; the connection
    // loop's listener stands in for it while serving lasts (INVALID_SOCKET: no more).
    void SetListener(int fd) { svr_sock_ = fd; }
};

struct Server::Impl {
    using Route = void (Impl::*)(const httplib::Request&, httplib::Response&);

    Impl(app::App& app, Options options);

    // Every request passes here: the API routes behind the access check, every other
    // path to the web files.
    void dispatch(const httplib::Request& req, httplib::Response& res);
    // Requests with a body come through here: a model upload goes to its route as a
    // stream; any other body is read whole, up to MaxBodyBytes (413 "request body too
    // large" beyond), and then dispatched.
    void receive(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);
    bool hostAllowed(const httplib::Request& req) const;
    bool originAllowed(const httplib::Request& req) const;
    bool tokenValid(const httplib::Request& req) const;
    // The access check of the API routes (host, origin, token, a body's length); false
    // after answering the refusal.
    bool admitAPI(const httplib::Request& req, httplib::Response& res) const;
    // False (after answering 405) unless the request's method is one of methods.
    static bool allowMethods(const httplib::Request& req, httplib::Response& res,
                             std::initializer_list<std::string_view> methods);
    void serveWebFile(const httplib::Request& req, httplib::Response& res);
    bool pageCookieValid(const httplib::Request& req) const;

    // API routes (routes.cpp).
    void bootstrap(const httplib::Request& req, httplib::Response& res);
    void settings(const httplib::Request& req, httplib::Response& res);
    void secrets(const httplib::Request& req, httplib::Response& res);
    void history(const httplib::Request& req, httplib::Response& res);
    void historyExport(const httplib::Request& req, httplib::Response& res);
    void historyExportFile(const httplib::Request& req, httplib::Response& res);
    void historyCopy(const httplib::Request& req, httplib::Response& res);
    void models(const httplib::Request& req, httplib::Response& res);
    void modelsRescan(const httplib::Request& req, httplib::Response& res);
    void modelsDownload(const httplib::Request& req, httplib::Response& res);
    void modelsCancel(const httplib::Request& req, httplib::Response& res);
    void modelsDelete(const httplib::Request& req, httplib::Response& res);
    // The upload of a model file: the body streams into the model
    // manager's import; modelsImportRefused answers the requests that carry no body
    // to stream.
    void modelsImport(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);
    void modelsImportRefused(const httplib::Request& req, httplib::Response& res);
    void audioDevices(const httplib::Request& req, httplib::Response& res);
    void audioTestStart(const httplib::Request& req, httplib::Response& res);
    void audioTestStop(const httplib::Request& req, httplib::Response& res);
    void permissionsRequest(const httplib::Request& req, httplib::Response& res);
    void triggerShortcut(const httplib::Request& req, httplib::Response& res);
    void testInsertion(const httplib::Request& req, httplib::Response& res);
    void ollamaModels(const httplib::Request& req, httplib::Response& res);
    void versionRecheck(const httplib::Request& req, httplib::Response& res);
    void openExternal(const httplib::Request& req, httplib::Response& res);
    // The event stream (event_stream.cpp).
    void events(const httplib::Request& req, httplib::Response& res);

    // Subscribes and registers a new event stream's queue. Errors: "too many event
    // streams", "server is shutting down".
    base::Expected<std::shared_ptr<app::EventQueue>> openStream();
    // Unsubscribes the queue and forgets it; safe to call twice.
    void closeStream(const std::shared_ptr<app::EventQueue>& queue);
    // Ends every open stream and refuses new ones.
    void closeAllStreams();

    base::Expected<void> close();

    app::App& app;
    const Options options;
    std::string token;
    // The page's cookie, "orvane_page_<port>=<key>": a reload of the page, whose
    // address no longer carries the token, is let in by it. The key is drawn apart
    // from the token and opens nothing but the page.
    std::string pageCookie;
    std::string addr;
    const std::map<std::string, Route, std::less<>> routes;

    // The cancellation of every request's long operations; cancelled by close() once
    // the grace period has passed.
    base::ContextPtr requestCtx;
    base::CancelFunc cancelRequests;

    RequestHandler http;

    std::mutex streamsMu;  // guards streams and streamsClosed
    std::set<std::shared_ptr<app::EventQueue>> streams;
    bool streamsClosed = false;

    std::mutex stateMu;  // guards closed, closeDone and closeResult
    std::condition_variable stateChanged;
    bool closed = false;  // close() has begun
    bool closeDone = false;
    base::Expected<void> closeResult;
    // Last, so that its connection threads end before anything they use goes.
    std::unique_ptr<ConnectionLoop> loop;
};

}  // namespace orvane::server
