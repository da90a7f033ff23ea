/*
 * Fits the X11 facilities to the interfaces the desktop layer works with. X11Desktop owns a single
 * SyntheticEvents and hands it to both the injector and each trigger it makes, which is how the
 * monitor can tell the program's own keys from the user's. The trigger, the popup and the focus
 * source are separate objects given to the caller; the popup does its work through GTK and GDK,
 * while the focus source reads from an X connection it opened itself.
 */
#include "platform/linux/x11/x11_desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/linux/x11/clipboard.h"
#include "platform/linux/x11/input_monitor.h"
#include "platform/linux/x11/synthetic_events.h"
#include "platform/linux/x11/x11.h"

namespace orvane::platform::desktop {

namespace {

// The input monitor, re-created while it is missing; it keeps the trigger and the
// recording for the monitor it makes next.
class X11Trigger final : public TriggerSource {
public:
    X11Trigger(Dispatcher& events, SyntheticEvents& synthetic, InputMonitorFactory newMonitor)
        : events_(events), synthetic_(synthetic), newMonitor_(std::move(newMonitor)) {}

    // May be called again at any time: a monitor that exists is kept, and one that could not be
    // made is tried again. False means there is still none.
    bool Arm() override {
        if (!monitor_) {
            monitor_ =
                newMonitor_ ? newMonitor_(events_, synthetic_, code_) : InputMonitor::New(events_, synthetic_, code_);
        }
        // The factory is given the trigger code but not the recording state, so a new monitor has
        // to be told it here.
        if (monitor_) monitor_->SetRecording(recording_);
        return monitor_ != nullptr;
    }
    // Only the monitor goes; code_ and recording_ stay for the one the next Arm makes.
    void Disarm() override { monitor_.reset(); }
    bool Armed() const override { return monitor_ != nullptr; }
    void SetTrigger(int32_t code) override {
        // Stored even without a monitor, so a trigger chosen while disarmed takes effect on Arm.
        code_ = code;
        if (monitor_) monitor_->SetTrigger(code);
    }
    void SetRecording(bool recording) override {
        recording_ = recording;
        if (monitor_) monitor_->SetRecording(recording);
    }
    void ForgetPress() override {
        if (monitor_) monitor_->ForgetPress();
    }
    bool EscapeGrabbed() const override { return monitor_ && monitor_->EscapeGrabbed(); }

private:
    Dispatcher& events_;
    SyntheticEvents& synthetic_;
    const InputMonitorFactory newMonitor_;
    std::unique_ptr<InputMonitor> monitor_;
    int32_t code_ = 0;
    bool recording_ = false;
};

class X11HudPopup final : public HudSurface {
public:
    explicit X11HudPopup(GdkDisplay* display) : display_(display) {}

    bool Popup() const override { return true; }
    // Place reads the display back from the window, so the screen set here also decides whose
    // monitors and pointer it measures.
    void Prepare(GtkWindow* window) override {
        if (display_ != nullptr) gtk_window_set_screen(window, gdk_display_get_default_screen(display_));
    }

    // Gathers the monitors, the primary one and the pointer into a HudScreen, leaves the choice of
    // a spot to PlaceHud, and remembers the result for Shown.
    void Place(GtkWindow* window, int width, int height, HudPosition position) override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        HudScreen screen;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle g{}, w{};
            gdk_monitor_get_geometry(monitor, &g);
            gdk_monitor_get_workarea(monitor, &w);
            screen.monitors.push_back({.geometry = {double(g.x), double(g.y), double(g.width), double(g.height)},
                                       .workArea = {double(w.x), double(w.y), double(w.width), double(w.height)}});
            // Without a primary monitor nothing matches, and screen.primary keeps its initial
            // value.
            if (monitor == primary) screen.primary = i;
        }
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (pointer != nullptr) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            screen.pointer = std::pair{double(x), double(y)};
        }

        // When PlaceHud gives no spot the window is not moved, and at_ keeps the last one for
        // Shown.
        if (auto at = PlaceHud(screen, width, height, position)) {
            // The cast cuts towards zero: 10.9 becomes 10 and -10.9 becomes -10.
            at_ = {static_cast<int>(at->first), static_cast<int>(at->second)};
            gtk_window_move(window, at_.first, at_.second);
        }
    }

    // A popup shown again comes back where it was hidden: it moves once mapped.
    void Shown(GtkWindow* window) override { gtk_window_move(window, at_.first, at_.second); }

private:
    GdkDisplay* const display_;
    std::pair<int, int> at_{0, 0};  // where the last placement put it
};

class X11FocusSource final : public FocusSource {
public:
    // The connection is opened once, here; if that fails, Focused returns an empty result for as
    // long as this object lives.
    X11FocusSource() : display_(OpenDisplay()) {}

    FocusedApp Focused() override {
        if (!display_) return {};
        const FocusedWindow window = QueryFocusedWindow(display_.get());
        return {.instance = window.instance, .className = window.className, .pid = window.pid};
    }

private:
    DisplayPtr display_;
};

}  // namespace

// Members are built in the order the header declares them, so synthetic_ exists before injector_
// is given a reference to it, and is destroyed after it. Keep that order in the header.
X11Desktop::X11Desktop(MainThread& main, RemapWaits waits, GdkDisplay* display)
    : synthetic_(std::make_unique<SyntheticEvents>()),
      injector_(Injector::New(*synthetic_, waits)),
      clipboard_(std::make_unique<X11Clipboard>(main, display)) {}

// Defined here because the header only declares SyntheticEvents and X11Clipboard, and a unique_ptr
// needs the complete type to delete.
X11Desktop::~X11Desktop() = default;

KeySender* X11Desktop::Keys() {
    return injector_.get();
}

InsertionClipboard& X11Desktop::Clipboard() {
    return *clipboard_;
}

size_t X11Desktop::BorrowedKeys() {
    // Without XTest there is no injector, and so nothing borrowed.
    return injector_ ? injector_->BorrowedKeys() : 0;
}

std::unique_ptr<TriggerSource> X11Desktop::NewTrigger(Dispatcher& events, InputMonitorFactory newMonitor) {
    return std::make_unique<X11Trigger>(events, *synthetic_, std::move(newMonitor));
}

std::unique_ptr<HudSurface> X11Desktop::NewHudPopup(GdkDisplay* display) {
    return std::make_unique<X11HudPopup>(display);
}

std::unique_ptr<FocusSource> X11Desktop::NewFocusSource() {
    return std::make_unique<X11FocusSource>();
}

uint32_t X11Desktop::PresentTime(GtkWindow* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    // A window not yet realized has no GdkWindow and gets GDK_CURRENT_TIME, as does one on another
    // back end. The check must come first, since gdk_x11_get_server_time works only on X11
    // windows; it asks the server and waits for the answer.
    return gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow) ? gdk_x11_get_server_time(gdkWindow) : GDK_CURRENT_TIME;
}

void X11Desktop::InitThreads() {
    XInitThreads();
}

void X11Desktop::OnDisplayLoss(std::function<void()> onLost) {
    SurviveDisplayLoss(std::move(onLost));
}

}  // namespace orvane::platform::desktop
