/*
 * Passes events from broadcasting threads to a reader through a bounded queue under one mutex.
 * Offer appends and wakes one waiter, Pop waits and takes the oldest event, and Close wakes every
 * waiter.
 */
#include "app/events.h"

#include <utility>

namespace orvane::app {

bool EventQueue::Offer(SSEEvent event) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || events_.size() >= kCapacity) return false;
        events_.push_back(std::move(event));
    }
    changed_.notify_one();
    return true;
}

EventQueue::PopStatus EventQueue::Pop(SSEEvent& out, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [this] { return closed_ || !events_.empty(); })) return PopStatus::Timeout;
    // The wait ended with its condition true, so an empty queue here means closed_ is set.
    if (events_.empty()) return PopStatus::Closed;
    out = std::move(events_.front());
    events_.pop_front();
    return PopStatus::Event;
}

void EventQueue::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventQueue::IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

size_t EventQueue::Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
}

}  // namespace orvane::app
