// A loopback file server for the downloader tests. It serves one generated file at
// /model.bin with Range support, answers /hop/<n> with a redirect to /hop/<n-1>
// (/hop/0 to the file), answers anything else with 404, and records every request.
// A script of replies, used one per request in arrival order, makes it misbehave.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace orvane::testing {

// How the server answers one request.
struct Reply {
    enum Kind {
        kServe,         // the file, honouring "bytes=N-"
        kDropAfter,     // like kServe, but the connection closes after `bytes` body bytes
        kStallAfter,    // like kServe, but the body stops after `bytes` until Release()
        kStallHeaders,  // nothing at all until Release()
        kStatus,        // `status` with `header` as Content-Range (when set) and no body
        kIgnoreRange,   // 200 with the whole file whatever the request asked for
        kRange,         // 206 with `header` as Content-Range and the requested tail of the file
        kShortRange,    // 206 with a true Content-Range covering only `bytes` of the requested tail
        kWrongBytes,    // like kServe, with one byte of the file changed
        kLength,        // 200 with `bytes` bytes: the file cut short or padded with zeros
        kEndless,       // 200 without a length: the file, then filler until the client leaves
    };
    Kind kind = kServe;
    int64_t bytes = 0;
    int status = 0;
    std::string header;

    static Reply Of(Kind kind, int64_t bytes = 0) { return Reply{kind, bytes, 0, ""}; }
    static Reply Status(int status, std::string header = "") { return Reply{kStatus, 0, status, std::move(header)}; }
    static Reply Range(std::string header) { return Reply{kRange, 0, 0, std::move(header)}; }
};

struct SeenRequest {
    std::string path;
    std::string range;  // the Range header, empty when absent

    bool operator==(const SeenRequest&) const = default;
};
void PrintTo(const SeenRequest& request, std::ostream* os);

class ModelServer {
public:
    explicit ModelServer(std::string content);
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    // Replies for the next requests, appended to what is left of the script.
    void Script(std::vector<Reply> replies);
    // Ends every stall, now and from now on.
    void Release();
    std::vector<SeenRequest> Requests() const;
    // Body bytes handed to the connections so far.
    int64_t BytesSent() const { return sent_; }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    Reply next(const httplib::Request& req);
    void serve(const Reply& reply, const httplib::Request& req, httplib::Response& res);
    // Blocks until Release(); false when the safety cap passed first.
    bool waitForRelease();

    const std::string content_;
    std::string wrong_;
    mutable std::mutex mu_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::deque<Reply> script_;
    std::vector<SeenRequest> requests_;
    std::atomic<int64_t> sent_{0};
    LoopbackServer server_;  // last: stops before the state its handlers use goes away
};

}  // namespace orvane::testing
