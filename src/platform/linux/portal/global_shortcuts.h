// The trigger key on desktops that keep the keyboard to themselves (GNOME, KDE
// Plasma): one shortcut of the desktop portal's GlobalShortcuts interface, whose
// Activated and Deactivated signals are the trigger's press and release. The desktop
// owns the key; the program binds its one shortcut once (the desktop remembers it, so
// no dialog comes at later starts) and learns the key the user gave it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/dispatcher.h"

namespace orvane::platform::desktop {

struct GlobalShortcutsOptions {
    // The session bus's address; empty for the session's own.
    std::string busAddress{};
    // The application's id: registered with the portal first, as a program outside a
    // sandbox has no id the portal could find; a desktop file of that name must exist.
    std::string appId{"org.brenwick.orvane"};
    // The key offered when the shortcut is first bound, in the shortcut notation of
    // the freedesktop shortcuts convention. A lone modifier cannot be a desktop
    // shortcut, so the default is a chord.
    std::string preferredTrigger{"CTRL+ALT+space"};
    std::string description{"Hold to dictate"};
};

// Owns a thread of its own with a GLib main context and a private bus connection,
// so it depends on no other main loop. Press and release reach the trigger machine
// through the Dispatcher: one press when the key goes down (the repeated Activated
// of auto-repeat is no press), one release when it comes up.
class GlobalShortcuts {
public:
    static constexpr const char* kShortcutId = "hold-to-talk";

    // Whether the desktop portal on the bus at busAddress (empty: the session's)
    // offers global shortcuts; asked at start, within timeout (the bus may start the
    // portal for the question).
    static bool Offered(const std::string& busAddress, std::chrono::milliseconds timeout);

    GlobalShortcuts(GlobalShortcutsOptions options, Dispatcher& events);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Waits until the shortcut is bound (then the key the desktop gave it, as the
    // desktop words it), the portal refused, or the timeout passed.
    base::Expected<std::string> WaitBound(std::chrono::milliseconds timeout);

    // The key as the desktop words it; empty until bound.
    std::string TriggerDescription() const;

    // Lets the user change the shortcut: for a bound one the desktop's own dialog,
    // where its portal has one (GlobalShortcuts version 2 and later); for one the
    // desktop did not bind (the user declined its question), a new binding, which asks
    // again. False when neither can be (a bound shortcut on an older portal, no
    // portal): the desktop's keyboard settings are then the way. Any thread; the
    // dialog comes asynchronously, and the new key then shows in TriggerDescription.
    bool Configure();

    // Ends the portal session and joins the thread; no event is raised afterwards.
    void Stop();

private:
    struct Worker;
    void finish(base::Expected<std::string> outcome);

    Dispatcher& events_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::optional<base::Expected<std::string>> outcome_;  // set once binding ends
    std::string description_;
    std::atomic<bool> connected_{false};     // the portal answered
    std::atomic<bool> configurable_{false};  // bound, on a portal with ConfigureShortcuts
    std::unique_ptr<Worker> worker_;         // used only on thread_ until it is joined
    std::thread thread_;
};

}  // namespace orvane::platform::desktop
