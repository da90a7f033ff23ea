// A cpp-httplib server on a loopback address (127.0.0.1 unless told otherwise) and
// an ephemeral port, listening on its own thread for the life of the object. Tests
// register handlers on server() before calling Start(), then talk to url().
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace orvane::testing {

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    // Binds to host and starts listening; returns once requests are accepted.
    // Throws std::runtime_error when the address cannot be bound.
    void Start(const std::string& host = "127.0.0.1");
    // Stops listening and waits for the handlers in progress; the destructor does it
    // too. A fixture whose handlers use its other members calls it before those go.
    void Stop();
    int port() const { return port_; }
    // "http://<host>:<port>" followed by path (an IPv6 host in brackets).
    std::string url(const std::string& path = "") const;

private:
    httplib::Server server_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::jthread thread_;
};

// "http://127.0.0.1:<port><path>" for a loopback port on which nothing listens.
std::string UnusedPortURL(const std::string& path = "");

}  // namespace orvane::testing
