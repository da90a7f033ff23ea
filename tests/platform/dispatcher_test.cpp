#include "platform/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync_points.h"

namespace orvane::platform {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kWait;

// Event names with the thread each one arrived on.
class EventLog {
public:
    void Add(std::string event) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard lock(mu_);
        return {threads_.begin(), threads_.end()};
    }

private:
    std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
};

// A full set of callbacks that log every event, tagged with the set's name.
Callbacks loggingCallbacks(EventLog& log, const std::string& tag = "") {
    Callbacks cb;
    cb.OnTriggerDown = [&log, tag] { log.Add(tag + "trigger_down"); };
    cb.OnTriggerUp = [&log, tag] { log.Add(tag + "trigger_up"); };
    cb.OnOtherKeyDown = [&log, tag](bool isEscape) {
        log.Add(tag + (isEscape ? "escape" : "other_key"));
        return isEscape;
    };
    cb.OnMouseDown = [&log, tag] { log.Add(tag + "mouse_down"); };
    cb.OnForceCancel = [&log, tag](const std::string& reason) { log.Add(tag + "force_cancel:" + reason); };
    cb.OnHudCancelClick = [&log, tag] { log.Add(tag + "hud_cancel"); };
    cb.OnHudStopClick = [&log, tag] { log.Add(tag + "hud_stop"); };
    cb.OnOpenDashboard = [&log, tag] { log.Add(tag + "open_dashboard"); };
    cb.OnCopyLast = [&log, tag] { log.Add(tag + "copy_last"); };
    cb.OnSelectTrigger = [&log, tag](const std::string& v) { log.Add(tag + "trigger:" + v); };
    cb.OnSelectCleanup = [&log, tag](const std::string& v) { log.Add(tag + "cleanup:" + v); };
    cb.OnSelectLanguage = [&log, tag](const std::string& v) { log.Add(tag + "language:" + v); };
    cb.OnToggleAutostart = [&log, tag](bool on) { log.Add(tag + (on ? "autostart:on" : "autostart:off")); };
    cb.OnRequestQuit = [&log, tag] { log.Add(tag + "quit"); };
    return cb;
}

TEST(DispatcherTest, QueuedEventsArriveInOrderOnTheActionWorker) {
    Dispatcher dispatcher;
    EventLog log;
    dispatcher.SetCallbacks(loggingCallbacks(log));
    dispatcher.RaiseTriggerDown();
    dispatcher.RaiseMouseDown();
    dispatcher.RaiseTriggerUp();
    dispatcher.RaiseForceCancel("sleep");
    dispatcher.RaiseHudCancelClick();
    dispatcher.RaiseHudStopClick();
    dispatcher.RaiseForceCancel("wake");
    dispatcher.RaiseTriggerDown();
    ASSERT_TRUE(dispatcher.WaitIdle(kWait));
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"trigger_down", "mouse_down", "trigger_up", "force_cancel:sleep",
                                                      "hud_cancel", "hud_stop", "force_cancel:wake", "trigger_down"}));
    auto threads = log.Threads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(DispatcherTest, MenuEventsEachRunOnAWorkerOfTheirOwn) {
    Dispatcher dispatcher;
    EventLog log;
    Counter arrived;
    std::atomic<int> metTogether{0};
    // Every menu callback waits until all seven have started: that only completes
    // when each one runs on a thread of its own at the same time.
    auto meet = [&](std::string event) {
        log.Add(std::move(event));
        arrived.Add();
        if (arrived.WaitFor(7)) ++metTogether;
    };
    Callbacks cb;
    cb.OnOpenDashboard = [&] { meet("open_dashboard"); };
    cb.OnCopyLast = [&] { meet("copy_last"); };
    cb.OnSelectTrigger = [&](const std::string& v) { meet("trigger:" + v); };
    cb.OnSelectCleanup = [&](const std::string& v) { meet("cleanup:" + v); };
    cb.OnSelectLanguage = [&](const std::string& v) { meet("language:" + v); };
    cb.OnToggleAutostart = [&](bool on) { meet(on ? "autostart:on" : "autostart:off"); };
    cb.OnRequestQuit = [&] { meet("quit"); };
    dispatcher.SetCallbacks(cb);

    dispatcher.RaiseOpenDashboard();
    dispatcher.RaiseCopyLast();
    dispatcher.RaiseSelectTrigger("fn");
    dispatcher.RaiseSelectCleanup("raw");
    dispatcher.RaiseSelectLanguage("de");
    dispatcher.RaiseToggleAutostart(false);
    dispatcher.RaiseRequestQuit();
    ASSERT_TRUE(dispatcher.WaitIdle(kWait));

    EXPECT_EQ(metTogether, 7);
    auto events = log.Events();
    EXPECT_EQ(std::set<std::string>(events.begin(), events.end()),
              (std::set<std::string>{"open_dashboard", "copy_last", "trigger:fn", "cleanup:raw", "language:de",
                                     "autostart:off", "quit"}));
    auto threads = log.Threads();
    EXPECT_EQ(threads.size(), 7u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(DispatcherTest, OtherKeyDownAnswersSynchronouslyOnTheRaisingThread) {
    Dispatcher dispatcher;
    EventLog log;
    dispatcher.SetCallbacks(loggingCallbacks(log));
    EXPECT_TRUE(dispatcher.RaiseOtherKeyDown(true));
    EXPECT_FALSE(dispatcher.RaiseOtherKeyDown(false));
    // No waiting: both answers were given before the calls returned.
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"escape", "other_key"}));
    EXPECT_EQ(log.Threads(), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(DispatcherTest, AbsentCallbacksDropTheirEvents) {
    Dispatcher dispatcher;
    EXPECT_FALSE(dispatcher.RaiseOtherKeyDown(true));  // nothing set at all

    EventLog log;
    Callbacks only;
    only.OnTriggerUp = [&] { log.Add("trigger_up"); };
    only.OnSelectLanguage = [&](const std::string& v) { log.Add("language:" + v); };
    dispatcher.SetCallbacks(only);

    dispatcher.RaiseTriggerDown();
    dispatcher.RaiseTriggerUp();
    EXPECT_FALSE(dispatcher.RaiseOtherKeyDown(true));
    EXPECT_FALSE(dispatcher.RaiseOtherKeyDown(false));
    dispatcher.RaiseMouseDown();
    dispatcher.RaiseForceCancel("sleep");
    dispatcher.RaiseHudCancelClick();
    dispatcher.RaiseHudStopClick();
    dispatcher.RaiseOpenDashboard();
    dispatcher.RaiseCopyLast();
    dispatcher.RaiseSelectTrigger("fn");
    dispatcher.RaiseSelectCleanup("raw");
    dispatcher.RaiseSelectLanguage("fr");
    dispatcher.RaiseToggleAutostart(true);
    dispatcher.RaiseRequestQuit();
    ASSERT_TRUE(dispatcher.WaitIdle(kWait));
    auto events = log.Events();
    EXPECT_EQ(std::multiset<std::string>(events.begin(), events.end()),
              (std::multiset<std::string>{"trigger_up", "language:fr"}));
}

TEST(DispatcherTest, DeliveryUsesTheCallbackAndArgumentsOfTheMomentOfRaising) {
    Dispatcher dispatcher;
    EventLog log;
    dispatcher.SetCallbacks(loggingCallbacks(log, "a."));
    Gate release;
    Gate busy;
    dispatcher.Enqueue([&] {
        busy.Open();
        release.Wait();
    });
    ASSERT_TRUE(busy.Wait());

    std::string reason = "sleep";
    dispatcher.RaiseForceCancel(reason);
    dispatcher.RaiseTriggerDown();
    reason.assign(100, 'x');
    dispatcher.SetCallbacks(loggingCallbacks(log, "b."));
    dispatcher.RaiseTriggerUp();
    release.Open();
    ASSERT_TRUE(dispatcher.WaitIdle(kWait));
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"a.force_cancel:sleep", "a.trigger_down", "b.trigger_up"}));
}

TEST(DispatcherTest, CallbacksMayReplaceTheSetAndRaiseEvents) {
    Dispatcher dispatcher;
    EventLog log;
    Callbacks first;
    first.OnOtherKeyDown = [&](bool) {
        Callbacks second = loggingCallbacks(log, "second.");
        dispatcher.SetCallbacks(second);
        dispatcher.RaiseTriggerDown();
        return true;
    };
    dispatcher.SetCallbacks(first);
    EXPECT_TRUE(dispatcher.RaiseOtherKeyDown(false));
    EXPECT_FALSE(dispatcher.RaiseOtherKeyDown(false));
    ASSERT_TRUE(dispatcher.WaitIdle(kWait));
    auto events = log.Events();
    EXPECT_EQ(std::set<std::string>(events.begin(), events.end()),
              (std::set<std::string>{"second.other_key", "second.trigger_down"}));
}

TEST(DispatcherTest, ReplacingCallbacksWhileEventsAreDelivered) {
    Dispatcher dispatcher;
    // Each set owns shared state through its captures; a set that is replaced while
    // one of its callbacks runs must stay alive until that callback returns.
    std::atomic<int> delivered{0};
    auto makeSet = [&](bool answer) {
        auto owned = std::make_shared<std::vector<int>>(64, 1);
        Callbacks cb;
        cb.OnTriggerDown = [owned, &delivered] { delivered += (*owned)[63]; };
        cb.OnOtherKeyDown = [owned, &delivered, answer](bool) {
            delivered += (*owned)[0];
            return answer;
        };
        cb.OnCopyLast = [owned, &delivered] { delivered += (*owned)[31]; };
        return cb;
    };

    constexpr int kRounds = 2000;
    dispatcher.SetCallbacks(makeSet(true));
    std::atomic<bool> done{false};
    std::jthread replacer([&] {
        for (int i = 0; !done; ++i) dispatcher.SetCallbacks(makeSet(i % 2 == 0));
    });
    std::jthread keys([&] {
        for (int i = 0; i < kRounds; ++i) dispatcher.RaiseOtherKeyDown(false);
    });
    std::jthread events([&] {
        for (int i = 0; i < kRounds; ++i) {
            dispatcher.RaiseTriggerDown();
            if (i % 50 == 0) dispatcher.RaiseCopyLast();
        }
    });
    keys.join();
    events.join();
    done = true;
    replacer.join();
    ASSERT_TRUE(dispatcher.WaitIdle(kWait));
    // Every set is complete, so whichever set was current, every event was delivered once.
    EXPECT_EQ(delivered.load(), kRounds * 2 + kRounds / 50);
}

}  // namespace
}  // namespace orvane::platform
