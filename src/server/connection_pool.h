// The connection threads of the HTTP server. The library's own pool has a fixed
// size chosen at its build; this one starts empty and grows on demand up to a
// ceiling, so that long-lived event streams never leave ordinary requests without a
// thread while idle runs cost no threads at all.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::server {

// Thread-safe. Each task (one connection) runs on an idle thread, or on a new one
// while fewer than maxThreads exist, or waits for the first thread to come free.
// shutdown (called once by the HTTP server when it stops) runs the waiting tasks
// and joins every thread; the destructor does the same if it was never called.
class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t maxThreads);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void enqueue(std::function<void()> task) override;
    void shutdown() override;

private:
    void work();

    const size_t maxThreads_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace orvane::server
