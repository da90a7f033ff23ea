/*
 * Keeps one connection to the Wayland compositor and moves its events and requests through one
 * thread. Open binds the globals and hears of the first toplevels on the calling thread, then
 * starts run, which in turn executes posted work, sends requests, sleeps in poll and dispatches
 * what arrived. The eventfd lets Post and the destructor end that sleep. Toplevel events fill
 * toplevels_ on that thread, and their outcome goes to active_ and focusChanges_, which mu_ guards
 * together with the work queue for other threads.
 */
#include "platform/linux/wayland/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ext-data-control-v1-client.h"
#include "input-method-unstable-v2-client.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace orvane::platform::desktop::wayland {

namespace {

// Binds at the lower of both versions, since asking for more than the compositor offers is a
// protocol error. Offered 1 and wanted 2 binds 1; offered 5 and wanted 2 binds 2, so no event
// arrives that the listeners here don't know.
template <class T>
T* bindGlobal(wl_registry* registry, uint32_t name, const wl_interface* interface, uint32_t offered, uint32_t wanted) {
    return static_cast<T*>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

}  // namespace

base::Expected<std::unique_ptr<Connection>> Connection::Open(const std::string& display) {
    wl_display* connected = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (connected == nullptr) return base::Fail("cannot connect to the Wayland compositor");
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        wl_display_disconnect(connected);
        return base::Fail("cannot connect to the Wayland compositor");
    }
    // From here the destructor owns the display and the eventfd, so the failing returns below need
    // no cleanup; it skips the join while no thread has started.
    std::unique_ptr<Connection> connection(new Connection(connected, wake));
    // The globals are known before the thread starts: they never change after.
    static const wl_registry_listener listener = {
        .global = [](void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) { static_cast<Connection*>(data)->bind(registry, name, interface, version); },
        .global_remove = [](void*, wl_registry*, uint32_t) {},
    };
    connection->registry_ = wl_display_get_registry(connected);
    wl_registry_add_listener(connection->registry_, &listener, connection.get());
    // The round trip returns once the compositor has announced its globals and bind has run for
    // them; watchToplevels needs the manager bound there.
    if (wl_display_roundtrip(connected) < 0) return base::Fail("cannot connect to the Wayland compositor");
    connection->watchToplevels();
    // The toplevels' first description arrives with this one.
    if (wl_display_roundtrip(connected) < 0) return base::Fail("cannot connect to the Wayland compositor");
    // Started last: until now the calling thread dispatches and writes globals_ and toplevels_
    // without a lock.
    connection->thread_ = std::jthread([raw = connection.get()](std::stop_token stop) { raw->run(stop); });
    return connection;
}

Connection::Connection(wl_display* display, int wake) : display_(display), wake_(wake) {}

Connection::~Connection() {
    if (thread_.joinable()) {
        // The stop is requested before the wake. The other way round, the thread could wake, see
        // no stop and sleep again in a poll without timeout, and join would hang.
        thread_.request_stop();
        const uint64_t one = 1;
        (void)write(wake_, &one, sizeof one);
        thread_.join();
    }
    // Work posted after the loop's last pass runs here, on the destroying thread, so that a Call
    // waiting for its result still gets one.
    runQueued();
    // Proxies go before the disconnect, as destroying one still uses the display.
    for (auto& [handle, toplevel] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (globals_.toplevels) zwlr_foreign_toplevel_manager_v1_destroy(globals_.toplevels);
    if (globals_.inputMethods) zwp_input_method_manager_v2_destroy(globals_.inputMethods);
    if (globals_.keyboards) zwp_virtual_keyboard_manager_v1_destroy(globals_.keyboards);
    if (globals_.extDataControl) ext_data_control_manager_v1_destroy(globals_.extDataControl);
    if (globals_.wlrDataControl) zwlr_data_control_manager_v1_destroy(globals_.wlrDataControl);
    if (globals_.seat) wl_seat_destroy(globals_.seat);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
    close(wake_);
}

void Connection::bind(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    // A string_view, so that == compares the text and not the pointers.
    const std::string_view which = interface;
    // The first seat is the user's; the others (rare) are left alone.
    if (which == wl_seat_interface.name && !globals_.seat) {
        globals_.seat = bindGlobal<wl_seat>(registry, name, &wl_seat_interface, version, 1);
    } else if (which == zwp_virtual_keyboard_manager_v1_interface.name) {
        globals_.keyboards = bindGlobal<zwp_virtual_keyboard_manager_v1>(
            registry, name, &zwp_virtual_keyboard_manager_v1_interface, version, 1);
    } else if (which == ext_data_control_manager_v1_interface.name) {
        globals_.extDataControl =
            bindGlobal<ext_data_control_manager_v1>(registry, name, &ext_data_control_manager_v1_interface, version, 1);
    } else if (which == zwlr_data_control_manager_v1_interface.name) {
        globals_.wlrDataControl = bindGlobal<zwlr_data_control_manager_v1>(
            registry, name, &zwlr_data_control_manager_v1_interface, version, 2);
    } else if (which == zwlr_foreign_toplevel_manager_v1_interface.name) {
        globals_.toplevels = bindGlobal<zwlr_foreign_toplevel_manager_v1>(
            registry, name, &zwlr_foreign_toplevel_manager_v1_interface, version, 3);
    } else if (which == "zwlr_layer_shell_v1") {
        // Not bound, just noted as present.
        globals_.layerShell = true;
    } else if (which == zwp_input_method_manager_v2_interface.name) {
        globals_.inputMethods =
            bindGlobal<zwp_input_method_manager_v2>(registry, name, &zwp_input_method_manager_v2_interface, version, 1);
    }
}

// A window's title, app id and state come as separate events. They collect in the pending fields
// until done makes them current together, so Active never shows a half-updated window. The
// listeners are static because libwayland keeps the pointer to them. Without the manager active_
// stays empty.
void Connection::watchToplevels() {
    if (!globals_.toplevels) return;
    static const zwlr_foreign_toplevel_handle_v1_listener handleListener = {
        .title = [](void* data, zwlr_foreign_toplevel_handle_v1* handle,
                    const char* title) { static_cast<Connection*>(data)->toplevels_[handle].pending.title = title; },
        .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1* handle,
                     const char* appId) { static_cast<Connection*>(data)->toplevels_[handle].pending.appId = appId; },
        .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .state =
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
                bool active = false;
                // The array's size is in bytes: 8 bytes hold two states. An activated state that
                // is missing, as in an empty array, means the window is not active.
                const auto* state = static_cast<const uint32_t*>(states->data);
                for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
                    active = active || state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
                static_cast<Connection*>(data)->toplevels_[handle].pendingActive = active;
            },
        .done =
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
                auto* self = static_cast<Connection*>(data);
                Toplevel& toplevel = self->toplevels_[handle];
                // Copied, not moved: an update may carry a title alone, and the app id must still
                // be in pending for the next done.
                toplevel.current = toplevel.pending;
                const bool was = toplevel.active;
                toplevel.active = toplevel.pendingActive;
                std::lock_guard lock(self->mu_);
                // Counts changes of the flag, not updates: a new title on the active window
                // refreshes active_ and adds nothing. Focus going from one window to another adds
                // two, one for the loss and one for the gain, so compare counts for equality.
                if (toplevel.active != was) ++self->focusChanges_;
                if (toplevel.active) {
                    self->active_ = toplevel.current;
                } else if (was) {
                    self->active_ = {};
                }
            },
        .closed =
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
                auto* self = static_cast<Connection*>(data);
                // A closing active window counts as a loss of focus at once, without waiting for a
                // done.
                if (self->toplevels_[handle].active) {
                    std::lock_guard lock(self->mu_);
                    self->active_ = {};
                    ++self->focusChanges_;
                }
                self->toplevels_.erase(handle);
                zwlr_foreign_toplevel_handle_v1_destroy(handle);
            },
        .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
    };
    static const zwlr_foreign_toplevel_manager_v1_listener managerListener = {
        .toplevel =
            [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
                auto* self = static_cast<Connection*>(data);
                // Creates the entry, so that the destructor finds the handle even if no event for
                // it ever comes.
                self->toplevels_[handle];
                zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, self);
            },
        .finished = [](void*, zwlr_foreign_toplevel_manager_v1*) {},
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(globals_.toplevels, &managerListener, this);
}

ActiveWindow Connection::Active() {
    std::lock_guard lock(mu_);
    return active_;
}

std::optional<uint64_t> Connection::FocusChanges() {
    // Read without the lock, as globals_ is fixed after Open. Nullopt keeps "cannot tell" apart
    // from a count of 0.
    if (!globals_.toplevels) return std::nullopt;
    std::lock_guard lock(mu_);
    return focusChanges_;
}

// Runs its own read loop inside queued work, which run executes before it prepares a read of its
// own. Events already queued are dispatched and done is asked before the clock is, so a deadline
// already past still gets one check.
bool Connection::DispatchUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
        if (done()) return true;
        // Rounded up: 0.4 ms left becomes a 1 ms wait instead of 0, which would end the wait
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Nonzero means events are already queued; the next turn dispatches them. After a zero,
        // the read must be either carried out or cancelled on each path.
        if (wl_display_prepare_read(display_) != 0) continue;
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            return false;
        }
        pollfd fd = {.fd = wl_display_get_fd(display_), .events = POLLIN, .revents = 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) > 0) {
            // This just queues the events; their handlers run at the top of the next turn.
            if (wl_display_read_events(display_) < 0) return false;
        } else {
            wl_display_cancel_read(display_);
        }
    }
}

void Connection::Post(std::function<void()> work) {
    {
        // Queued before the wake, so that the woken thread finds the work.
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    (void)write(wake_, &one, sizeof one);
}

void Connection::runQueued() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mu_);
        // Taken out under the lock but run without it, so work may itself call Post. What it adds
        // waits for the next pass, which its wake brings on at once.
        work.swap(queue_);
    }
    for (auto& item : work) item();
}

void Connection::run(std::stop_token stop) {
    // A connection the compositor ended still runs the queued work (its requests go
    // nowhere), so that no caller waits forever.
    bool connected = true;
    while (!stop.stop_requested()) {
        runQueued();
        bool unsent = false;
        if (connected) {
            while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
            // Sends what the queued work and the event handlers requested; until then it sits in
            // the client's buffer.
            if (wl_display_flush(display_) < 0) {
                unsent = errno == EAGAIN;
                if (!unsent) {
                    wl_display_cancel_read(display_);
                    connected = false;
                }
            }
        }
        // Requests the socket had no room for go out once it has.
        const short events = static_cast<short>(POLLIN | (unsent ? POLLOUT : 0));
        pollfd fds[2] = {{.fd = wake_, .events = POLLIN, .revents = 0},
                         {.fd = wl_display_get_fd(display_), .events = events, .revents = 0}};
        // Once disconnected, the display's entry is left out: a hung-up socket would make each
        // poll return at once.
        const int ready = poll(fds, connected ? 2 : 1, -1);
        if (fds[0].revents & POLLIN) {
            // The eventfd adds up its writes and one read resets it: three posts give a count of
            // 3, and the next runQueued takes all three.
            uint64_t count;
            (void)read(wake_, &count, sizeof count);
        }
        if (!connected) continue;
        // Room to write alone, or a poll cut short by a signal, cancels the read; the next turn
        // flushes again.
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display_) < 0) connected = false;
        } else {
            wl_display_cancel_read(display_);
        }
        // The toplevel handlers run here, on the thread that owns toplevels_.
        if (connected && wl_display_dispatch_pending(display_) < 0) connected = false;
    }
}

}  // namespace orvane::platform::desktop::wayland
