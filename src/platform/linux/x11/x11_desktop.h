// The X11 back end as the desktop layer sees it: the trigger from XInput2, the paste
// and typing by XTest, the X11 clipboard, the focused window's identity, and what the
// shared windows need from an X server. Used on X11 sessions and, through XWayland,
// on Wayland ones whose compositor lacks the wlroots protocols. No X11 header is
// needed to use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatcher.h"
#include "platform/linux/focused_app.h"
#include "platform/linux/hud_surface.h"
#include "platform/linux/inserter.h"
#include "platform/linux/trigger_source.h"
#include "platform/linux/x11/injector.h"

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GtkWindow GtkWindow;

namespace orvane::platform::desktop {

class InputMonitor;
class MainThread;
class SyntheticEvents;
class X11Clipboard;

// What creates the input monitor: null while it cannot be (no display connection, no
// XInput2). Tests drive their own.
using InputMonitorFactory =
    std::function<std::unique_ptr<InputMonitor>(Dispatcher& events, SyntheticEvents& synthetic, int32_t triggerCode)>;

// Created and destroyed on the main thread; Keys and Clipboard are thread-safe.
class X11Desktop {
public:
    // The clipboard lives on main's thread, on display (an XWayland one where the
    // toolkit runs on Wayland; not owned) or the toolkit's own when null; waits: how
    // typing treats a borrowed keycode.
    X11Desktop(MainThread& main, RemapWaits waits, GdkDisplay* display = nullptr);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // Null without XTest.
    KeySender* Keys();
    InsertionClipboard& Clipboard();
    // How many keycodes typing has borrowed.
    size_t BorrowedKeys();

    // The input monitor, made by newMonitor (InputMonitor::New when empty) as it is
    // armed, and again while it is missing. It outlives neither this nor events.
    std::unique_ptr<TriggerSource> NewTrigger(Dispatcher& events, InputMonitorFactory newMonitor = {});

    // An override-redirect popup on the monitor under the pointer, inside the work
    // area: of display (an XWayland one, where the toolkit runs on Wayland; not
    // owned), or of the toolkit's own display when null.
    static std::unique_ptr<HudSurface> NewHudPopup(GdkDisplay* display = nullptr);
    // The focused window by _NET_ACTIVE_WINDOW or the input focus, over a connection
    // of its own; empty without a display.
    static std::unique_ptr<FocusSource> NewFocusSource();
    // The X server's time for a window's presentation, so that the window manager sees
    // a fresh request; the toolkit's current time off X11.
    static uint32_t PresentTime(GtkWindow* window);
    // Makes Xlib safe for the threads of the process; before any connection opens.
    static void InitThreads();
    // See SurviveDisplayLoss (x11.h): any connection of the process, XWayland's too.
    static void OnDisplayLoss(std::function<void()> onLost);

private:
    std::unique_ptr<SyntheticEvents> synthetic_;
    std::unique_ptr<Injector> injector_;
    std::unique_ptr<X11Clipboard> clipboard_;
};

}  // namespace orvane::platform::desktop
