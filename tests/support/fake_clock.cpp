#include "support/fake_clock.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace orvane::testing {

// Deadline first, then arming order.
using Key = std::pair<hotkey::TimePoint, std::uint64_t>;

struct FakeClock::Queue {
    mutable std::mutex mu;
    hotkey::TimePoint now;
    std::uint64_t nextId = 0;
    std::map<Key, std::function<void()>> pending;
    std::vector<std::chrono::nanoseconds> armed;
};

namespace {

class FakeTimer final : public hotkey::Timer {
public:
    FakeTimer(std::weak_ptr<FakeClock::Queue> queue, Key key) : queue_(std::move(queue)), key_(key) {}

    bool Stop() override {
        auto queue = queue_.lock();
        if (!queue) return false;
        std::function<void()> dropped;
        std::lock_guard lock(queue->mu);
        auto it = queue->pending.find(key_);
        if (it == queue->pending.end()) return false;
        dropped = std::move(it->second);
        queue->pending.erase(it);
        return true;
    }

private:
    std::weak_ptr<FakeClock::Queue> queue_;
    Key key_;
};

}  // namespace

// An arbitrary start well away from the clock's zero, so that no test depends on it.
FakeClock::FakeClock() : start_(std::chrono::hours(1000)), queue_(std::make_shared<Queue>()) {
    queue_->now = start_;
}

std::unique_ptr<hotkey::Timer> FakeClock::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback) {
    std::lock_guard lock(queue_->mu);
    Key key{queue_->now + std::max(delay, std::chrono::nanoseconds(0)), queue_->nextId++};
    queue_->pending.emplace(key, std::move(callback));
    queue_->armed.push_back(delay);
    return std::make_unique<FakeTimer>(queue_, key);
}

hotkey::TimePoint FakeClock::Now() const {
    std::lock_guard lock(queue_->mu);
    return queue_->now;
}

void FakeClock::Advance(std::chrono::nanoseconds delta) {
    std::unique_lock lock(queue_->mu);
    const hotkey::TimePoint target = queue_->now + delta;
    while (!queue_->pending.empty() && queue_->pending.begin()->first.first <= target) {
        auto first = queue_->pending.begin();
        queue_->now = std::max(queue_->now, first->first.first);
        auto callback = std::move(first->second);
        queue_->pending.erase(first);
        lock.unlock();
        callback();
        callback = nullptr;
        lock.lock();
    }
    queue_->now = std::max(queue_->now, target);
}

std::chrono::nanoseconds FakeClock::Elapsed() const {
    return Now() - start_;
}

std::size_t FakeClock::Pending() const {
    std::lock_guard lock(queue_->mu);
    return queue_->pending.size();
}

std::vector<std::chrono::nanoseconds> FakeClock::Armed() const {
    std::lock_guard lock(queue_->mu);
    return queue_->armed;
}

std::function<void()> FakeClock::TakeNext() {
    std::lock_guard lock(queue_->mu);
    if (queue_->pending.empty()) return {};
    auto callback = std::move(queue_->pending.begin()->second);
    queue_->pending.erase(queue_->pending.begin());
    return callback;
}

}  // namespace orvane::testing
