#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hotkey/clock.h"
#include "hotkey/machine.h"
#include "support/thread_count.h"

namespace orvane::hotkey {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that end much sooner unless something is broken.
constexpr auto kPatience = 30s;

// A flag that one thread raises and another waits for.
class Signal {
public:
    void Raise() {
        std::lock_guard lock(mu_);
        raised_ = true;
        cv_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kPatience, [this] { return raised_; });
    }
    bool Raised() {
        std::lock_guard lock(mu_);
        return raised_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};

TEST(RealClockTest, TimerFiresOnATimerThreadAfterItsDelay) {
    auto clock = NewRealClock();
    Signal fired;
    std::thread::id ranOn;
    const TimePoint armedAt = clock->Now();
    TimePoint firedAt;
    auto timer = clock->AfterFunc(20ms, [&] {
        ranOn = std::this_thread::get_id();
        firedAt = clock->Now();
        fired.Raise();
    });
    ASSERT_TRUE(fired.Wait());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_GE(firedAt - armedAt, 20ms);
    EXPECT_FALSE(timer->Stop());
}

TEST(RealClockTest, StopPreventsTheCallback) {
    auto clock = NewRealClock();
    Signal stoppedRan, later;
    auto stopped = clock->AfterFunc(10ms, [&] { stoppedRan.Raise(); });
    EXPECT_TRUE(stopped->Stop());
    EXPECT_FALSE(stopped->Stop());
    // Callbacks start in deadline order, so the stopped one would have started first; destroying
    // the clock waits for every callback that started.
    auto after = clock->AfterFunc(30ms, [&] { later.Raise(); });
    ASSERT_TRUE(later.Wait());
    clock.reset();
    EXPECT_FALSE(stoppedRan.Raised());
}

TEST(RealClockTest, ASlowCallbackDoesNotDelayAnotherTimer) {
    auto clock = NewRealClock();
    Signal slowStarted, other;
    std::promise<void> release;
    // A recording start that opens a slow device, then the watchdog of another timer.
    auto slow = clock->AfterFunc(0ms, [&slowStarted, released = release.get_future().share()] {
        slowStarted.Raise();
        released.wait();
    });
    ASSERT_TRUE(slowStarted.Wait());
    auto next = clock->AfterFunc(1ms, [&] { other.Raise(); });
    const bool ranMeanwhile = other.Wait();
    release.set_value();
    EXPECT_TRUE(ranMeanwhile);
}

TEST(RealClockTest, TimerArmedLaterButDueEarlierIsNotHeldUp) {
    auto clock = NewRealClock();
    Signal early;
    auto distant = clock->AfterFunc(1h, [] {});
    auto soon = clock->AfterFunc(1ms, [&] { early.Raise(); });
    EXPECT_TRUE(early.Wait());
}

TEST(RealClockTest, DestroyingTheClockDropsPendingTimers) {
    auto clock = NewRealClock();
    auto captured = std::make_shared<int>(0);
    bool ran = false;
    auto timer = clock->AfterFunc(1h, [captured, &ran] { ran = true; });
    EXPECT_EQ(captured.use_count(), 2);
    clock.reset();
    EXPECT_EQ(captured.use_count(), 1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(timer->Stop());
}

TEST(RealClockTest, RunnersAreReusedAndJoinedWhenTheClockGoes) {
    constexpr int kTimers = 10;
    orvane::testing::ThreadCount runners;
    auto clock = NewRealClock();
    for (int i = 0; i < kTimers; ++i) {
        Signal fired;
        // Armed once the previous callback has returned, with time for its runner to
        // wait for the next one: a thread started per callback would make ten.
        auto timer = clock->AfterFunc(i == 0 ? 0ms : 20ms, [&] {
            runners.Note();
            fired.Raise();
        });
        ASSERT_TRUE(fired.Wait());
    }
    EXPECT_LT(runners.started.load(), kTimers);
    clock.reset();
    // The runners that wait for later timers are joined too.
    EXPECT_EQ(runners.ended.load(), runners.started.load());
}

TEST(RealClockTest, DestroyingTheClockWaitsForRunningCallbacks) {
    auto clock = NewRealClock();
    Signal started;
    std::promise<void> release;
    bool finished = false;  // written by the callback, read after the clock is gone
    auto timer = clock->AfterFunc(0ms, [&, released = release.get_future().share()] {
        started.Raise();
        released.wait();
        finished = true;
    });
    ASSERT_TRUE(started.Wait());
    std::jthread releaser([&] { release.set_value(); });
    clock.reset();
    EXPECT_TRUE(finished);
}

// The hold timer fires on a thread of the clock; the handler refuses the start by cancelling from
// inside OnStartRecording, as the dictation controller does.
class RefusingHandler : public Handler {
public:
    void OnStartRecording(bool locked) override {
        note(locked ? "start(true)" : "start(false)");
        note(machine->IsActive() ? "active" : "inactive");
        machine->ForceCancel("refused");
        done.Raise();
    }
    void OnStopAndTranscribe() override { note("stop"); }
    void OnCancelRecording(std::string reason) override { note("cancel(" + reason + ")"); }

    std::vector<std::string> Log() {
        std::lock_guard lock(mu);
        return log;
    }

    Machine* machine = nullptr;
    Signal done;
    std::thread::id startedOn;

private:
    void note(const std::string& what) {
        std::lock_guard lock(mu);
        if (log.empty()) startedOn = std::this_thread::get_id();
        log.push_back(what);
    }
    std::mutex mu;
    std::vector<std::string> log;
};

TEST(RealClockTest, MachineWithoutAClockUsesTheRealOne) {
    RefusingHandler handler;
    Machine machine(nullptr, &handler, {.HoldDelay = 1ms});
    handler.machine = &machine;
    machine.TriggerDown();
    ASSERT_TRUE(handler.done.Wait());
    machine.TriggerUp();
    EXPECT_EQ(handler.Log(), (std::vector<std::string>{"start(false)", "active", "cancel(refused)"}));
    EXPECT_NE(handler.startedOn, std::this_thread::get_id());
    EXPECT_EQ(machine.CurrentState(), State::Idle);
}

}  // namespace
}  // namespace orvane::hotkey
