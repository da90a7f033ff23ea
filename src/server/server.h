// The local dashboard service: a small HTTP server on 127.0.0.1 and a port the system
// picks, serving the compiled-in dashboard page and the JSON API over the App, its
// stores, model manager, platform and version enforcer, plus a server-sent event
// stream of the App's events. Every API request must carry the run's random token.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/app.h"
#include "base/error.h"

namespace orvane::server {

// Tunables of the service; the defaults are the program's.
struct Options {
    // Interval of the comment line that keeps an event stream's connection alive; positive.
    std::chrono::nanoseconds KeepAlive = std::chrono::seconds(15);
    // How often an idle event stream checks that its client is still there; positive.
    std::chrono::nanoseconds LivenessCheck = std::chrono::seconds(1);
    // Longest time from a connection's acceptance to the end of its request head, and
    // longest wait for each read of a body and each write.
    std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(5);
    // Larger request bodies are refused with 413 "request body too large"; a model
    // upload is bounded by the size of its catalogue model instead.
    size_t MaxBodyBytes = size_t{1} << 20;
    // Event streams open at once; one more is refused with 503 "too many event streams",
    // so that streams can never take every connection thread.
    size_t MaxEventStreams = 64;
    // Connections served at once (event streams included); more wait for a thread.
    size_t MaxConnections = 128;
    // Connections accepted and not served yet (their request head still coming in, or
    // waiting for a thread); one more drops the oldest. A request head is at most
    // 64 KiB: a request line of 8 KiB and 100 header lines. Both bounds shrink to a
    // quarter of the process's descriptor limit when that is lower.
    size_t MaxWaitingConnections = 256;
    // Longest wait of Close for requests in progress before they are cancelled.
    std::chrono::nanoseconds ShutdownGrace = std::chrono::seconds(2);
};

// The running service. It holds the App by reference; the App must outlive it. Every
// request runs on a connection thread of its own; an event stream keeps its thread
// for as long as its client stays. Addr, Token and DashboardURL may be called from
// any thread; Close (run by the destructor too) from any thread but a request's.
class Server {
public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "127.0.0.1:<port>".
    const std::string& Addr() const;
    // 48 lower-case hex digits, fresh for every run.
    const std::string& Token() const;
    // "http://<addr>/?token=<token>".
    std::string DashboardURL() const;

    // Ends every event stream, stops accepting and waits for the requests in
    // progress, at most ShutdownGrace; requests still running are then cancelled and
    // awaited, and the result is "context deadline exceeded". Idempotent.
    base::Expected<void> Close();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    friend base::Expected<std::unique_ptr<Server>> New(app::App& app, Options options);

    std::unique_ptr<Impl> impl_;
};

// Draws the token, binds 127.0.0.1 on a free port and starts serving. Fails when the
// random source fails ("random source failed") or the port cannot be bound
// ("listen tcp 127.0.0.1:0: ..."). Ignores SIGPIPE for the whole process: a client
// that goes away must not end the program.
base::Expected<std::unique_ptr<Server>> New(app::App& app, Options options = {});

}  // namespace orvane::server
