// The dashboard service's sockets: the loopback listener, the accept loop that
// collects every request head within a deadline and a size bound before a thread
// is spent on it, and the stream over each connection that the HTTP library reads
// and writes. A slow or oversized head costs one descriptor and a bounded buffer
// for a bounded time, never a thread, and the connections held at once stay a
// small share of the process's descriptors, so that the control socket, the
// single-instance socket and the stores' files always find one.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fs.h"
#include "server/connection_pool.h"

namespace orvane::server {

struct ConnectionLimits {
    // From a connection's acceptance to the end of its request head.
    std::chrono::nanoseconds HeadTimeout = std::chrono::seconds(5);
    // Each later read (a request body) and each write.
    std::chrono::nanoseconds IOTimeout = std::chrono::seconds(5);
    // Connections served at once, each on a thread of its own.
    size_t MaxServed = 128;
    // Connections accepted but not served yet: their head still coming in, or
    // waiting for a thread. One more drops the oldest of them.
    size_t MaxWaiting = 256;
};

// Runs the HTTP library's handling of one connection's requests over a stream; it
// returns when the connection is done with.
using ServeConnection = std::function<void(httplib::Stream&)>;

// Thread-safe. Owns the listener, the accept thread and the connection threads.
class ConnectionLoop {
public:
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    int Port() const { return port_; }
    int ListenerFd() const { return listener_.get(); }

    // Starts accepting; the port is bound already, so that what the connections are
    // served with can be made first. Once only. Errors: "listen tcp 127.0.0.1:0: <reason>".
    base::Expected<void> Start();

    // Stops accepting, closes the listener (new connections are refused from then on)
    // and drops the connections not served yet. Idempotent; not from a connection thread.
    void Stop();
    // Waits at most timeout for the connections being served to end; false when
    // some still run.
    bool WaitServed(std::chrono::nanoseconds timeout);
    // Stops, then waits for every connection thread to end.
    void Join();

    struct Waiting;

private:
    ConnectionLoop(base::UniqueFd listener, base::UniqueFd wake, int port, ConnectionLimits limits,
                   ServeConnection serve);
    friend base::Expected<std::unique_ptr<ConnectionLoop>> ListenLoopback(ConnectionLimits limits,
                                                                          ServeConnection serve);

    void acceptLoop();
    // Hands a connection whose head is in to a connection thread.
    void serve(Waiting conn);
    void wakeUp();

    base::UniqueFd listener_;    // closed by Stop, once the accept thread has ended
    const base::UniqueFd wake_;  // readable when a served connection ends or Stop is called
    const int port_;
    const ConnectionLimits limits_;
    const ServeConnection serve_;

    std::mutex mu_;  // guards served_ and stopping_
    std::condition_variable servedChanged_;
    size_t served_ = 0;
    bool stopping_ = false;

    ConnectionPool pool_;
    std::jthread acceptThread_;
    std::once_flag stopped_;
    std::once_flag joined_;
};

// Binds 127.0.0.1 on a port the system picks, ready to Start. The connection
// bounds are cut down to a quarter of the process's descriptor limit when that is
// lower. Errors: "listen tcp 127.0.0.1:0: <reason>".
base::Expected<std::unique_ptr<ConnectionLoop>> ListenLoopback(ConnectionLimits limits, ServeConnection serve);

}  // namespace orvane::server
