#include "platform/action_queue.h"

#include <utility>

namespace orvane::platform {

ActionQueue::ActionQueue() : consumer_([this](std::stop_token stop) { consume(stop); }) {}

ActionQueue::~ActionQueue() {
    Stop();
}

void ActionQueue::Enqueue(std::function<void()> action) {
    if (!action) return;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        if (pending_.size() < kCapacity) {
            pending_.push_back(std::move(action));
            wake_.notify_one();
            return;
        }
        ++overflowRunning_;
    }
    overflow_.Spawn([this, action = std::move(action)] {
        action();
        std::lock_guard lock(mu_);
        --overflowRunning_;
        idle_.notify_all();
    });
}

void ActionQueue::consume(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, stop, [this] { return !pending_.empty(); });
        if (stop.stop_requested()) return;
        std::function<void()> action = std::move(pending_.front());
        pending_.pop_front();
        running_ = true;
        lock.unlock();
        action();
        // The action's captures are released before the queue counts as idle again.
        action = nullptr;
        lock.lock();
        running_ = false;
        if (idleLocked()) idle_.notify_all();
    }
}

bool ActionQueue::WaitIdle(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return idleLocked(); });
}

void ActionQueue::Stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    consumer_.request_stop();
    if (consumer_.joinable()) consumer_.join();
    overflow_.Stop();
    // Every worker is joined now; an overflow action refused by the stopped group
    // never ran and must not count as running.
    std::lock_guard lock(mu_);
    pending_.clear();
    running_ = false;
    overflowRunning_ = 0;
    idle_.notify_all();
}

}  // namespace orvane::platform
