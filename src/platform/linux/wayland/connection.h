// The back end's own connection to the compositor: the globals it offers, bound
// once, and one thread that dispatches its events. Every protocol object lives on
// that thread; other threads reach it with Call and Post, as the main loop is
// reached on the GTK side. The focused window is followed here too, from the
// compositor's list of toplevel windows (the activated one).
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"

struct ext_data_control_manager_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;
struct zwp_input_method_manager_v2;
struct zwp_virtual_keyboard_manager_v1;

namespace orvane::platform::desktop::wayland {

// The globals the back end uses, null where the compositor lacks one; and the
// name of one it only reports.
struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
    ext_data_control_manager_v1* extDataControl = nullptr;
    zwlr_data_control_manager_v1* wlrDataControl = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevels = nullptr;
    zwp_input_method_manager_v2* inputMethods = nullptr;
    bool layerShell = false;
};

// The activated toplevel window.
struct ActiveWindow {
    std::string appId;
    std::string title;
};

// Thread-safe. Errors of Open: "cannot connect to the Wayland compositor".
class Connection {
public:
    // display: a socket name or path, empty for WAYLAND_DISPLAY.
    static base::Expected<std::unique_ptr<Connection>> Open(const std::string& display);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Fixed once Open returns; the objects are used on the connection's thread only.
    const Globals& globals() const { return globals_; }
    wl_display* display() const { return display_; }
    bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Queues work for the connection's thread.
    void Post(std::function<void()> work);
    // Runs work on the connection's thread and returns its result.
    template <class F>
    std::invoke_result_t<F> Call(F&& work);

    // On the connection's thread, inside work it runs: dispatches the compositor's
    // events until done says so (true) or the deadline passes (false). What other
    // threads queue meanwhile waits until the work is over.
    bool DispatchUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    // The window with the keyboard focus as the compositor last described it; empty
    // without the toplevel list.
    ActiveWindow Active();
    // How often the keyboard focus has gone to another window, or left one; nullopt
    // without the toplevel list, which alone tells.
    std::optional<uint64_t> FocusChanges();

private:
    struct Toplevel {
        ActiveWindow pending, current;
        bool pendingActive = false, active = false;
    };

    Connection(wl_display* display, int wake);
    void bind(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    void watchToplevels();
    void run(std::stop_token stop);
    void runQueued();

    wl_display* const display_;
    const int wake_;  // an eventfd that wakes the thread for queued work
    wl_registry* registry_ = nullptr;
    Globals globals_;

    std::mutex mu_;
    std::vector<std::function<void()>> queue_;
    ActiveWindow active_;        // under mu_, from toplevels_ on the thread
    uint64_t focusChanges_ = 0;  // under mu_

    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;  // connection thread only
    std::jthread thread_;                                             // last: it uses everything above
};

template <class F>
std::invoke_result_t<F> Connection::Call(F&& work) {
    using R = std::invoke_result_t<F>;
    if (OnThread()) return work();
    std::packaged_task<R()> task(std::forward<F>(work));
    std::future<R> result = task.get_future();
    Post([&task] { task(); });
    return result.get();
}

}  // namespace orvane::platform::desktop::wayland
