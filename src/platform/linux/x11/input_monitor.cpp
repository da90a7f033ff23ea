#include "platform/linux/x11/input_monitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <glib.h>

#include "platform/linux/x11/trigger_keys.h"

namespace orvane::platform::desktop {

namespace {

// Shift, Lock, Control and Mod1 to Mod5: the modifier bits of a key grab.
constexpr unsigned kAllModifiers = 0xFF;

}  // namespace

// A GLib source that is ready whenever the connection has events, read or queued:
// Xlib may have read events into its queue during a round trip of our own.
struct InputMonitor::Source {
    GSource base;
    GPollFD fd;
    InputMonitor* monitor;

    static gboolean prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        auto* self = reinterpret_cast<Source*>(source);
        return XEventsQueued(self->monitor->display_.get(), QueuedAlready) > 0;
    }
    static gboolean check(GSource* source) {
        auto* self = reinterpret_cast<Source*>(source);
        return (self->fd.revents & G_IO_IN) != 0 || XEventsQueued(self->monitor->display_.get(), QueuedAlready) > 0;
    }
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<Source*>(source)->monitor->drain();
        return G_SOURCE_CONTINUE;
    }
    static GSourceFuncs funcs;
};

GSourceFuncs InputMonitor::Source::funcs = {&Source::prepare, &Source::check, &Source::dispatch,
                                            nullptr,          nullptr,        nullptr};

std::unique_ptr<InputMonitor> InputMonitor::New(Dispatcher& events, SyntheticEvents& synthetic, int32_t triggerCode) {
    DisplayPtr display = OpenDisplay();
    if (!display) return nullptr;
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &firstEvent, &firstError)) return nullptr;
    int major = 2, minor = 2;
    if (XIQueryVersion(display.get(), &major, &minor) != Success) return nullptr;
    return std::unique_ptr<InputMonitor>(new InputMonitor(std::move(display), opcode, events, synthetic, triggerCode));
}

InputMonitor::InputMonitor(DisplayPtr display, int xiOpcode, Dispatcher& events, SyntheticEvents& synthetic,
                           int32_t triggerCode)
    : display_(std::move(display)), xiOpcode_(xiOpcode), events_(events), synthetic_(synthetic), keys_(triggerCode) {
    Display* dpy = display_.get();
    // Xlib reports keymap changes as MappingNotify once it has loaded the keyboard
    // extension, which its first keysym lookup does.
    (void)XKeysymToKeycode(dpy, XK_Escape);
    refreshKeymap();

    // The keys already down when the monitor starts count as down.
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    for (uint32_t kc = 0; kc < 256; ++kc) {
        if (keys[kc / 8] & (1 << (kc % 8))) keys_.SetDown(kc, true);
    }

    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XISetMask(mask, XI_RawButtonPress);
    XIEventMask eventMask{XIAllMasterDevices, static_cast<int>(sizeof(mask)), mask};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &eventMask, 1);
    XSync(dpy, False);

    source_ = reinterpret_cast<Source*>(g_source_new(&Source::funcs, sizeof(Source)));
    source_->monitor = this;
    source_->fd.fd = ConnectionNumber(dpy);
    source_->fd.events = G_IO_IN;
    g_source_add_poll(&source_->base, &source_->fd);
    g_source_attach(&source_->base, nullptr);
}

InputMonitor::~InputMonitor() {
    for (size_t kc = 0; kc < grabbed_.size(); ++kc) {
        if (grabbed_.test(kc))
            XUngrabKey(display_.get(), static_cast<int>(kc), AnyModifier, DefaultRootWindow(display_.get()));
    }
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
}

void InputMonitor::refreshKeymap() {
    keymapStale_ = false;
    Display* dpy = display_.get();
    int maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode_, &maxKeycode);
    const int count = maxKeycode - minKeycode_ + 1;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode_), count, &keysymsPerKeycode_);
    keymap_.assign(static_cast<size_t>(count), NoSymbol);
    keymapKeys_ = {};
    escapes_.reset();
    if (map != nullptr) {
        for (int i = 0; i < count; ++i) {
            const KeySym* syms = map + static_cast<ptrdiff_t>(i) * keysymsPerKeycode_;
            const KeySym first = syms[0];
            keymap_[static_cast<size_t>(i)] = first;
            if (first == kKeysymFn) keymapKeys_.fn = true;
            if (first == XK_Alt_R || first == XK_Meta_R) keymapKeys_.altRight = true;
            // Escape may sit on a second key (Caps Lock made Escape) or on another level.
            const size_t keycode = static_cast<size_t>(minKeycode_ + i);
            for (int level = 0; level < keysymsPerKeycode_ && keycode < escapes_.size(); ++level) {
                if (syms[level] == XK_Escape) escapes_.set(keycode);
            }
        }
        XFree(map);
    }
    // The grabs follow the keys that carry Escape now.
    updateGrab();
}

unsigned long InputMonitor::keysymOf(uint32_t keycode) const {
    const int index = static_cast<int>(keycode) - minKeycode_;
    if (index < 0 || index >= static_cast<int>(keymap_.size())) return NoSymbol;
    return keymap_[static_cast<size_t>(index)];
}

void InputMonitor::drain() {
    Display* dpy = display_.get();
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handle(event);
    }
    if (rawEscape_ != 0) settleRawEscape();
    if (keymapStale_) refreshKeymap();
}

void InputMonitor::settleRawEscape() {
    Display* dpy = display_.get();
    // The server sends a grabbed press together with its raw one: after a round trip
    // it is in our queue, or it never comes because another client holds the keyboard.
    XSync(dpy, False);
    while (rawEscape_ != 0 && XEventsQueued(dpy, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handle(event);
    }
    if (rawEscape_ == 0) return;
    rawEscape_ = 0;
    // Nothing can be swallowed that another client has: the answer only cancels.
    (void)events_.RaiseOtherKeyDown(true);
}

void InputMonitor::handle(XEvent& event) {
    Display* dpy = display_.get();
    if (event.type == MappingNotify) {
        // Typing remaps keycodes by the dozen: the keymap is read again once for
        // them all, or before a key of the user's needs it.
        XRefreshKeyboardMapping(&event.xmapping);
        keymapStale_ = true;
        return;
    }
    // While Escape is grabbed its press and release come to us as key events, and
    // the raw release may not come at all.
    if (event.type == KeyPress && isEscape(event.xkey.keycode)) {
        keys_.SetDown(event.xkey.keycode, true);
        onGrabbedEscape(event.xkey.keycode, event.xkey.time);
        return;
    }
    if (event.type == KeyRelease && isEscape(event.xkey.keycode)) {
        keys_.SetDown(event.xkey.keycode, false);
        updateGrab();
        return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xiOpcode_) return;
    if (!XGetEventData(dpy, &event.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    switch (event.xcookie.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease:
            onRawKey(static_cast<uint32_t>(raw->detail), event.xcookie.evtype == XI_RawKeyPress,
                     (raw->flags & XIKeyRepeat) != 0);
            break;
        case XI_RawButtonPress:
            if (keys_.TriggerActive() && IsMouseButtonPress(raw->detail)) events_.RaiseMouseDown();
            break;
        default:
            break;
    }
    XFreeEventData(dpy, &event.xcookie);
}

void InputMonitor::onRawKey(uint32_t keycode, bool press, bool repeat) {
    // Our own pasting and typing must not look like the user's keys.
    if (synthetic_.Consume(keycode, press)) return;
    if (keymapStale_) refreshKeymap();
    const RawKeyStep step = keys_.OnKey(
        keycode, press, repeat, [this](uint32_t kc) { return keysymOf(kc); }, keymapKeys_);
    const bool escape = step.otherKey && (step.escape || isEscape(keycode));
    // A grabbed Escape arrives as a key event of its own and is answered there; the
    // raw press stands in when that never comes (settleRawEscape).
    const bool answeredThere = escape && keycode < grabbed_.size() && grabbed_.test(keycode);
    if (answeredThere) rawEscape_ = keycode;
    // The grab follows the trigger before the core hears of the press: from the
    // moment the trigger machine is active, an Escape is the core's to swallow.
    updateGrab();
    switch (step.modifier) {
        case ModifierEvent::TriggerDown:
            events_.RaiseTriggerDown();
            break;
        case ModifierEvent::TriggerUp:
            events_.RaiseTriggerUp();
            break;
        case ModifierEvent::Chord:
            (void)events_.RaiseOtherKeyDown(false);
            break;
        case ModifierEvent::Nothing:
            break;
    }
    if (step.otherKey && !answeredThere) (void)events_.RaiseOtherKeyDown(escape);
}

void InputMonitor::onGrabbedEscape(uint32_t keycode, unsigned long time) {
    Display* dpy = display_.get();
    if (rawEscape_ == keycode) rawEscape_ = 0;
    // The grab froze the keyboard at this press. Swallowed: the keyboard thaws with
    // the grab kept, so the release comes to us too. Let through: the server hands
    // the press to the focused window as if the grab had never been there, and the
    // events that queued up behind it (the release) follow in order.
    const bool swallow = events_.RaiseOtherKeyDown(true);
    XAllowEvents(dpy, swallow ? AsyncKeyboard : ReplayKeyboard, time);
    XFlush(dpy);
}

void InputMonitor::updateGrab() {
    // No grab of a key that is down: a press in progress belongs to whoever has it
    // (letting go of a grab that fired leaves that press's grab as it is).
    const bool want = keys_.TriggerActive() || recording_;
    Display* dpy = display_.get();
    const Window root = DefaultRootWindow(dpy);
    bool changed = false;
    for (size_t kc = 0; kc < escapes_.size(); ++kc) {
        const auto keycode = static_cast<uint32_t>(kc);
        const bool wanted = want && escapes_.test(kc) && !keys_.IsDown(keycode);
        if (wanted == grabbed_.test(kc)) continue;
        changed = true;
        if (wanted) {
            // The keyboard freezes at a grabbed press until the core has answered.
            // Escape alone first: another program holding that grab keeps it, and
            // the key is then only observed.
            XGrabKey(dpy, static_cast<int>(kc), 0, root, False, GrabModeAsync, GrabModeSync);
            XSync(dpy, False);
            grabbed_.set(kc, TakeLastError(dpy) == 0);
            // Then with every set of modifiers one by one: a window manager holds some
            // of them (Alt+Escape), which would fail a grab of all of them at once.
            for (unsigned modifiers = 1; grabbed_.test(kc) && modifiers <= kAllModifiers; ++modifiers) {
                XGrabKey(dpy, static_cast<int>(kc), modifiers, root, False, GrabModeAsync, GrabModeSync);
            }
            // Their failures are left behind here, not taken for the next key's.
            XSync(dpy, False);
            (void)TakeLastError(dpy);
        } else {
            XUngrabKey(dpy, static_cast<int>(kc), AnyModifier, root);
            grabbed_.reset(kc);
        }
    }
    if (changed) {
        XSync(dpy, False);
        (void)TakeLastError(dpy);
    }
}

void InputMonitor::SetTrigger(int32_t code) {
    keys_.SetCode(code);
    updateGrab();
}

void InputMonitor::SetRecording(bool recording) {
    recording_ = recording;
    updateGrab();
}

void InputMonitor::ForgetPress() {
    keys_.ForgetPress();
    updateGrab();
}

}  // namespace orvane::platform::desktop
