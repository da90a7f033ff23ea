// The queue that carries desktop events (trigger, mouse, cancel, HUD clicks) to the
// core: one consumer worker runs the actions in the order they were queued, each to
// completion before the next, so the trigger machine sees key and mouse events in
// the order the keyboard produced them. Producers (the input monitor on the
// user-interface thread) must never wait on the core, so Enqueue never blocks: once
// kCapacity actions are waiting, a further action runs on a worker of its own and
// may then run out of order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/worker_group.h"

namespace orvane::platform {

// Thread-safe; the consumer starts with the object. Stop (or the destructor) ends
// the consumer after the action it is running, drops the actions still waiting and
// joins the overflow workers; it must not be called from an action.
class ActionQueue {
public:
    static constexpr size_t kCapacity = 128;

    ActionQueue();
    ~ActionQueue();
    ActionQueue(const ActionQueue&) = delete;
    ActionQueue& operator=(const ActionQueue&) = delete;

    // Queues one action; an empty action, or any action after Stop, is ignored.
    void Enqueue(std::function<void()> action);

    // Blocks until nothing is waiting or running (queued or overflow) or the
    // timeout passes; true when idle.
    bool WaitIdle(std::chrono::nanoseconds timeout);

    void Stop();

private:
    void consume(std::stop_token stop);
    bool idleLocked() const { return pending_.empty() && !running_ && overflowRunning_ == 0; }

    std::mutex mu_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> pending_;
    bool running_ = false;
    size_t overflowRunning_ = 0;
    bool stopped_ = false;
    base::WorkerGroup overflow_;
    std::jthread consumer_;  // last: started after every other member exists
};

}  // namespace orvane::platform
