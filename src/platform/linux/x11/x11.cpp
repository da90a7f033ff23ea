#include "platform/linux/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace orvane::platform::desktop {

namespace {

// The error handler is process-wide: errors on our own connections are recorded,
// those of the toolkit's connection go on to the handler it installed.
struct ErrorRegistry {
    std::mutex mu;
    std::map<Display*, int> lastError;
    XErrorHandler previous = nullptr;
    bool installed = false;
    // Set by SurviveDisplayLoss.
    std::function<void()> onLost;
};

std::atomic<bool> displayLost{false};
std::atomic<bool> ending{false};  // a program's end is under way

ErrorRegistry& registry() {
    static ErrorRegistry r;
    return r;
}

int onError(Display* display, XErrorEvent* event) {
    auto& r = registry();
    XErrorHandler previous;
    {
        std::lock_guard lock(r.mu);
        auto it = r.lastError.find(display);
        if (it != r.lastError.end()) {
            it->second = event->error_code;
            return 0;
        }
        previous = r.previous;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

// Any connection that broke, on the thread that noticed. Xlib and the libraries over it
// are not made to go on after that (an extension's next call on the broken connection
// crashed), so this thread never returns into them: the end under way ends the process,
// and should it not come in time, this thread does.
int onIOError(Display*) {
    auto& r = registry();
    std::function<void()> onLost;
    {
        std::lock_guard lock(r.mu);
        if (!displayLost.exchange(true)) {
            onLost = r.onLost;
            ending = static_cast<bool>(onLost);
        }
    }
    // Outside the lock: the program's end closes connections.
    if (onLost) onLost();
    if (ending) std::this_thread::sleep_for(kDisplayLossEndBound);
    std::_Exit(1);
}

template <class T>
struct XFreeDeleter {
    void operator()(T* p) const {
        if (p != nullptr) XFree(p);
    }
};

// A window property of 32-bit items, read as one value.
bool readCardinal(Display* display, Window window, Atom property, Atom type, unsigned long& value) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &after, &raw) !=
        Success) {
        return false;
    }
    std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> data(raw);
    if (actualType != type || format != 32 || count != 1 || data == nullptr) return false;
    // Xlib hands 32-bit items back as longs.
    value = *reinterpret_cast<unsigned long*>(data.get());
    return true;
}

bool readClass(Display* display, Window window, FocusedWindow& out) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return false;
    out.instance = hint.res_name ? hint.res_name : "";
    out.className = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return true;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
    if (display == nullptr) return;
    XCloseDisplay(display);
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.lastError.erase(display);
}

DisplayPtr OpenDisplay() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.installed) {
        r.previous = XSetErrorHandler(&onError);
        r.installed = true;
    }
    r.lastError[display] = 0;
    return DisplayPtr(display);
}

void SurviveDisplayLoss(std::function<void()> onLost) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.onLost = std::move(onLost);
    // Replaces the toolkit's handler, which ends the process at once.
    XSetIOErrorHandler(&onIOError);
}

int TakeLastError(Display* display) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.lastError.find(display);
    if (it == r.lastError.end()) return 0;
    return std::exchange(it->second, 0);
}

FocusedWindow QueryFocusedWindow(Display* display) {
    FocusedWindow out;
    const Window root = DefaultRootWindow(display);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);

    Window candidate = 0;
    unsigned long value = 0;
    if (readCardinal(display, root, active, XA_WINDOW, value) && value != 0) {
        candidate = value;
    } else {
        int revert = 0;
        XGetInputFocus(display, &candidate, &revert);
        if (candidate == PointerRoot) candidate = 0;
    }
    // Walk up to the window that carries WM_CLASS: the focus may sit on a child.
    for (Window w = candidate; w != 0 && w != root;) {
        if (readClass(display, w, out)) {
            out.window = w;
            if (readCardinal(display, w, pidAtom, XA_CARDINAL, value)) out.pid = static_cast<int64_t>(value);
            break;
        }
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, w, &rootReturn, &parent, &children, &count) == 0) break;
        if (children != nullptr) XFree(children);
        w = parent;
    }
    (void)TakeLastError(display);
    return out;
}

int64_t WindowProcess(Display* display, unsigned long window) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (window == 0 || !XResQueryExtension(display, &event, &error)) return 0;
    // Client ids came with version 1.2.
    if (!XResQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 2)) return 0;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return 0;
    pid_t pid = -1;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[i]);
    }
    XResClientIdsDestroy(count, ids);
    return pid > 0 ? pid : 0;
}

}  // namespace orvane::platform::desktop
