// Delivery of desktop events to the core, shared by every Platform implementation.
// The desktop layer calls one Raise method per event; the Dispatcher copies the
// matching callback under a shared lock, releases the lock, and delivers:
//   - trigger down/up, mouse down, force cancel and the two HUD clicks through the
//     ActionQueue, in the order raised;
//   - the menu actions (open dashboard, copy last, the three selections, autostart
//     toggle, quit) each on a worker thread of its own;
//   - other-key-down synchronously on the raising thread, because its answer
//     decides whether the key press is swallowed.
// An empty callback drops the event; an empty OnOtherKeyDown answers false.
#pragma once

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>

#include "base/worker_group.h"
#include "platform/action_queue.h"
#include "platform/platform.h"

namespace orvane::platform {

// Thread-safe: SetCallbacks and every Raise method may be called from any thread,
// also while callbacks run. Callbacks never run under the Dispatcher's lock, so they
// may call SetCallbacks or raise further events. Stop (or the destructor) joins the
// action queue and the menu workers; it must not be called from a callback.
class Dispatcher {
public:
    Dispatcher() = default;
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Replaces all callbacks at once; events raised afterwards use the new set.
    void SetCallbacks(Callbacks callbacks);

    void RaiseTriggerDown();
    void RaiseTriggerUp();
    bool RaiseOtherKeyDown(bool isEscape);
    void RaiseMouseDown();
    void RaiseForceCancel(const std::string& reason);
    void RaiseHudCancelClick();
    void RaiseHudStopClick();
    void RaiseOpenDashboard();
    void RaiseCopyLast();
    void RaiseSelectTrigger(const std::string& value);
    void RaiseSelectCleanup(const std::string& value);
    void RaiseSelectLanguage(const std::string& value);
    void RaiseToggleAutostart(bool enabled);
    void RaiseRequestQuit();

    // Puts one action of the desktop layer on the action queue; empty actions are ignored.
    void Enqueue(std::function<void()> action);

    // Blocks until the action queue and the menu workers are idle or the timeout
    // passes; true when idle.
    bool WaitIdle(std::chrono::nanoseconds timeout);

    void Stop();

private:
    template <class Fn>
    Fn callback(Fn Callbacks::*field) const;
    template <class Fn, class... Args>
    void queue(Fn Callbacks::*field, Args... args);
    template <class Fn, class... Args>
    void spawn(Fn Callbacks::*field, Args... args);

    mutable std::shared_mutex mu_;
    Callbacks callbacks_;
    base::WorkerGroup menuWorkers_;
    ActionQueue actions_;
};

}  // namespace orvane::platform
