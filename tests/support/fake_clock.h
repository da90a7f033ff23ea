// A simulated clock for tests: time stands still until the test advances it, and due timers run on
// the advancing thread, in deadline order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "hotkey/clock.h"

namespace orvane::testing {

// Thread safety: every method may be called from any thread; callbacks run without the clock's
// lock held, so they may arm and stop timers.
class FakeClock final : public hotkey::Clock {
public:
    FakeClock();

    std::unique_ptr<hotkey::Timer> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback) override;
    hotkey::TimePoint Now() const override;

    // Moves time forward by `delta`, running every timer that falls due on the way (timers armed
    // by those callbacks included) in deadline order, ties in arming order. While a callback runs,
    // Now() is that timer's deadline.
    void Advance(std::chrono::nanoseconds delta);
    // Time passed since the clock was created.
    std::chrono::nanoseconds Elapsed() const;
    // Timers neither run, stopped nor taken.
    std::size_t Pending() const;
    // Every delay passed to AfterFunc, in order.
    std::vector<std::chrono::nanoseconds> Armed() const;
    // Removes the earliest pending timer as a timer thread would that has just started its
    // callback: Stop() on its handle returns false from now on, and the callback is handed to the
    // test to run whenever it likes. Empty when no timer is pending.
    std::function<void()> TakeNext();

    // The timers and the current time, shared with the timer handles.
    struct Queue;

private:
    hotkey::TimePoint start_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace orvane::testing
