// Time source and one-shot timers of the trigger machine. The program uses the real clock;
// tests substitute a simulated one that they advance by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace orvane::hotkey {

// Monotonic time points; differences between them are elapsed time.
using TimePoint = std::chrono::steady_clock::time_point;

// Handle of one pending one-shot timer, owned by whoever armed it. It may outlive its clock.
// Thread safety: Stop may be called from any thread.
class Timer {
public:
    virtual ~Timer() = default;
    // True when this call kept the callback from running; false when the callback already ran or
    // has started, or the timer was stopped before.
    virtual bool Stop() = 0;
};

// Time source and timer factory. Thread safety: every method may be called from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    // Runs `callback` once, `delay` from now (as soon as possible for zero or a negative delay), on a
    // timer thread. Dropping the handle does not stop the timer.
    virtual std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback) = 0;
    // The current time.
    virtual TimePoint Now() const = 0;
};

// The production clock: steady-clock time, and one thread owned by the clock that starts due
// callbacks in deadline order, each on a runner thread that no other callback is using, so that a
// slow callback never delays another timer (callbacks may therefore run at the same time). Runners
// are reused: a due callback takes a runner that has finished, and a new one starts only when all
// are busy; a few finished runners wait for later timers. If the system refuses a thread, the
// callback runs on the clock's own thread. Destroying the clock drops the pending timers without
// running them and joins all its threads (after the callbacks that are running return), so it
// must not be destroyed from inside one of its own callbacks.
std::shared_ptr<Clock> NewRealClock();

}  // namespace orvane::hotkey
