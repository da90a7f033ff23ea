// Small X11 helpers shared by the desktop facilities: owned display connections
// whose protocol errors are kept instead of ending the process, and the window that
// has the keyboard focus. Headers that include this one stay free of Xlib's macros.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The X server went away (it ended, or the connection broke): Xlib's own answer, and the
// toolkit's, is to end the process at once on whichever thread noticed, with no shutdown.
// Once this is called, a lost connection (any connection of the process) instead calls
// onLost once, on the thread that noticed, inside Xlib; onLost starts the program's end
// on a thread of its own and returns. Neither Xlib nor the toolkit and the extension
// libraries over it can go on with a broken connection, so a thread that noticed never
// returns into them: it waits for the program's end, which ends the process, and ends
// it itself with status 1 should that not come within kDisplayLossEndBound. Call on the
// main thread once the toolkit has opened its display (it installs its own handler
// then); a later call replaces onLost (empty: the process ends at once).
void SurviveDisplayLoss(std::function<void()> onLost);
inline constexpr auto kDisplayLossEndBound = std::chrono::seconds(10);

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

// The process of the client that made window, as the X server knows it (the
// X-Resource extension): the same for every window and connection of one program,
// sandboxed or not. 0 when the server cannot tell. Errors are the caller's to catch.
int64_t WindowProcess(Display* display, unsigned long window);

}  // namespace orvane::platform::desktop
