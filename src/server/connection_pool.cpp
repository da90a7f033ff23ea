#include "server/connection_pool.h"

#include <system_error>
#include <utility>

namespace orvane::server {

ConnectionPool::ConnectionPool(size_t maxThreads) : maxThreads_(maxThreads > 0 ? maxThreads : 1) {}

ConnectionPool::~ConnectionPool() {
    shutdown();
}

void ConnectionPool::enqueue(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_.size() >= maxThreads_) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to be had now: the task waits for one of the running threads.
        // With none at all it runs here, so that a connection is never left unserved.
        if (threads_.empty()) {
            std::function<void()> own = std::move(tasks_.back());
            tasks_.pop_back();
            lock.unlock();
            own();
        }
    }
}

void ConnectionPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // whatever the task held goes before the thread waits again
        lock.lock();
    }
}

void ConnectionPool::shutdown() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    // The threads run what is still waiting before they end; jthread joins here.
    threads.clear();
}

}  // namespace orvane::server
