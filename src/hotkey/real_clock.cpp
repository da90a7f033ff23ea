#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/worker_group.h"
#include "hotkey/clock.h"

namespace orvane::hotkey {
namespace {

// Finished callback runners kept for later timers: the machine's hold timer and watchdog, and
// a transient message's hide, rarely run at the same time.
constexpr size_t kIdleRunners = 2;

// Deadline first, then arming order, so timers due at the same time start in the order they were armed.
using TimerKey = std::pair<TimePoint, std::uint64_t>;

// The pending timers; timer handles reach it through weak pointers so that they stay safe to
// stop after the clock is gone.
struct TimerQueue {
    std::mutex mu;
    std::condition_variable_any changed;
    std::map<TimerKey, std::function<void()>> pending;
    std::uint64_t nextId = 0;
};

class RealTimer final : public Timer {
public:
    RealTimer(std::weak_ptr<TimerQueue> queue, TimerKey key) : queue_(std::move(queue)), key_(key) {}

    bool Stop() override {
        auto queue = queue_.lock();
        if (!queue) return false;
        std::function<void()> dropped;
        {
            std::lock_guard lock(queue->mu);
            auto it = queue->pending.find(key_);
            if (it == queue->pending.end()) return false;
            dropped = std::move(it->second);
            queue->pending.erase(it);
            queue->changed.notify_all();
        }
        // The callback's captures are destroyed here, outside the queue's lock.
        return true;
    }

private:
    std::weak_ptr<TimerQueue> queue_;
    TimerKey key_;
};

class RealClock final : public Clock {
public:
    RealClock() : queue_(std::make_shared<TimerQueue>()), worker_([this](std::stop_token stop) { run(stop); }) {}

    RealClock(const RealClock&) = delete;
    RealClock& operator=(const RealClock&) = delete;

    std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback) override {
        std::lock_guard lock(queue_->mu);
        TimerKey key{std::chrono::steady_clock::now() + delay, queue_->nextId++};
        queue_->pending.emplace(key, std::move(callback));
        queue_->changed.notify_all();
        return std::make_unique<RealTimer>(queue_, key);
    }

    TimePoint Now() const override { return std::chrono::steady_clock::now(); }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(queue_->mu);
        auto& pending = queue_->pending;
        while (!stop.stop_requested()) {
            if (pending.empty()) {
                queue_->changed.wait(lock, stop, [&] { return !pending.empty(); });
                continue;
            }
            const TimerKey first = pending.begin()->first;
            if (first.first > std::chrono::steady_clock::now()) {
                // Wake early when the earliest timer is stopped or an earlier one is armed.
                queue_->changed.wait_until(lock, stop, first.first,
                                           [&] { return pending.empty() || pending.begin()->first != first; });
                continue;
            }
            auto callback = std::move(pending.begin()->second);
            pending.erase(pending.begin());
            lock.unlock();
            // Each callback runs on a runner of its own, so that a slow one (a recording start
            // that opens a device) never holds up the next timer.
            runners_.Spawn(std::move(callback));
            lock.lock();
        }
    }

    std::shared_ptr<TimerQueue> queue_;
    // The callbacks that run; joined once the worker has ended, so that no new one starts meanwhile.
    base::WorkerGroup runners_{kIdleRunners};
    // Last member: it starts after the queue exists, and its destructor requests stop and joins
    // before the running callbacks are joined and the queue with its pending callbacks goes.
    std::jthread worker_;
};

}  // namespace

std::shared_ptr<Clock> NewRealClock() {
    return std::make_shared<RealClock>();
}

}  // namespace orvane::hotkey
