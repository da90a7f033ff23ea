// The controller's event stream: one event is a type and a JSON payload, handed to
// every subscriber's small queue. Broadcasting never waits for a reader; a reader
// that falls behind misses events instead of slowing the program down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::app {

// One event: "state", "levels", "permissions", "model_progress", "version_status",
// "history_added" or "config_updated", with its payload as JSON text. The payload is
// serialised once, never changed afterwards and shared by every subscriber.
struct SSEEvent {
    std::string Type;
    std::shared_ptr<const std::string> Data;
};

// A subscriber's queue of at most kCapacity events. Any thread may call any method;
// Offer never blocks.
class EventQueue {
public:
    static constexpr size_t kCapacity = 32;

    enum class PopStatus { Event, Timeout, Closed };

    // Adds the event unless the queue is full or closed; false when it was dropped.
    bool Offer(SSEEvent event);
    // Takes the oldest event, waiting up to timeout. Events queued before Close are
    // still handed out; after them the queue reports Closed.
    PopStatus Pop(SSEEvent& out, std::chrono::nanoseconds timeout);
    // Ends the stream; further offers are dropped and waiting readers wake up.
    void Close();
    bool IsClosed() const;
    size_t Size() const;

private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::deque<SSEEvent> events_;
    bool closed_ = false;
};

}  // namespace orvane::app
