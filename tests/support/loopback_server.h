// A cpp-httplib server on 127.0.0.1 and an ephemeral port, listening on its own
// thread for the life of the object. Tests register handlers on server() before
// calling Start(), then talk to url().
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
    // Binds and starts listening; returns once requests are accepted.
    void Start();
    // Stops listening and waits for the handlers in progress; the destructor does it
    // too. A fixture whose handlers use its other members calls it before those go.
    void Stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "") const;

private:
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
};

// "http://127.0.0.1:<port><path>" for a loopback port on which nothing listens.
std::string UnusedPortURL(const std::string& path = "");

}  // namespace orvane::testing
