// Small X11 helpers shared by the desktop facilities: owned display connections
// whose protocol errors are kept instead of ending the process, and the window that
// has the keyboard focus. Headers that include this one stay free of Xlib's macros.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace orvane::platform::desktop {

struct DisplayCloser {
    void operator()(Display* display) const;
};
// A connection of our own to the X server. Each one is used by one thread at a time.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to the display named by DISPLAY; null when none can be opened.
// Protocol errors on it (a grab another client holds, a window that went away) are
// recorded and ignored, so that they never end the process.
DisplayPtr OpenDisplay();

// The error code of the last protocol error on a connection of OpenDisplay, and
// resets it to 0. Call after XSync to learn whether the requests before it failed.
int TakeLastError(Display* display);

// The top-level window with the keyboard focus, as far as the X server knows it.
struct FocusedWindow {
    unsigned long window = 0;  // 0 when no window has the focus
    std::string instance;      // WM_CLASS instance name
    std::string className;     // WM_CLASS class name
    int64_t pid = 0;           // _NET_WM_PID, 0 when not set
};

// _NET_ACTIVE_WINDOW when a window manager sets it, else the input focus walked up
// to the nearest window that carries WM_CLASS.
FocusedWindow QueryFocusedWindow(Display* display);

}  // namespace orvane::platform::desktop
