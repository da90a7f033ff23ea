#include "platform/linux/injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace orvane::platform::desktop {

namespace {

constexpr size_t kChunkUnits = 16;
// At most this many keycodes are borrowed for characters the keymap lacks.
constexpr size_t kBorrowedKeys = 16;
// How long applications get to handle keys typed through a borrowed keycode
// before its keysym changes again.
constexpr auto kKeymapSettle = std::chrono::milliseconds(200);

// The keysym that types a code point: Latin-1 keysyms equal the code point, the
// rest of Unicode has keysyms 0x01000000 + code point. Control characters that
// have keys map to them; others have none.
KeySym keysymFor(char32_t cp) {
    if (cp == U'\n') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return NoSymbol;
    if (cp < 0x100) return cp;
    return 0x01000000 + cp;
}

bool isLockKeysym(KeySym keysym) {
    return keysym == XK_Caps_Lock || keysym == XK_Num_Lock || keysym == XK_Shift_Lock || keysym == XK_Scroll_Lock;
}

// Where a keysym sits in the current keyboard group: its keycode, and whether it
// needs Shift (level 2). Keys on other levels count as missing.
struct KeyPlace {
    unsigned keycode = 0;
    bool shift = false;
};

std::u32string codePoints(std::u16string_view chunk) {
    std::u32string out;
    for (size_t i = 0; i < chunk.size(); ++i) {
        char32_t unit = chunk[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < chunk.size()) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (chunk[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(unit);
    }
    return out;
}

// The core keysyms of one keycode, without trailing empty entries.
std::vector<KeySym> keysymsOf(Display* dpy, unsigned keycode) {
    int perKeycode = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(keycode), 1, &perKeycode);
    std::vector<KeySym> syms;
    if (map != nullptr) {
        syms.assign(map, map + perKeycode);
        XFree(map);
    }
    while (!syms.empty() && syms.back() == NoSymbol) syms.pop_back();
    return syms;
}

}  // namespace

std::unique_ptr<Injector> Injector::New(SyntheticEvents& synthetic) {
    DisplayPtr display = OpenDisplay();
    if (!display) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor)) return nullptr;
    // Our keys are sent even while another client grabs the server.
    XTestGrabControl(display.get(), True);
    return std::unique_ptr<Injector>(new Injector(std::move(display), synthetic));
}

Injector::Injector(DisplayPtr display, SyntheticEvents& synthetic)
    : display_(std::move(display)), synthetic_(synthetic) {}

void Injector::discardEvents() {
    // Nothing is selected here, but mapping changes reach every client.
    Display* dpy = display_.get();
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
}

FocusedWindow Injector::Focused() {
    std::lock_guard lock(mu_);
    discardEvents();
    return QueryFocusedWindow(display_.get());
}

void Injector::key(unsigned keycode, bool press) {
    synthetic_.Expect(keycode, press);
    XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, CurrentTime);
}

void Injector::tap(unsigned keycode, bool shift) {
    const unsigned shiftKey = XKeysymToKeycode(display_.get(), XK_Shift_L);
    if (shift) key(shiftKey, true);
    key(keycode, true);
    key(keycode, false);
    if (shift) key(shiftKey, false);
}

std::vector<unsigned> Injector::releaseHeldModifiers() {
    Display* dpy = display_.get();
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    std::vector<unsigned> held;
    XModifierKeymap* modmap = XGetModifierMapping(dpy);
    if (modmap == nullptr) return held;
    for (int i = 0; i < 8 * modmap->max_keypermod; ++i) {
        const unsigned keycode = modmap->modifiermap[i];
        if (keycode == 0 || !(keys[keycode / 8] & (1 << (keycode % 8)))) continue;
        // Pressing a lock key again would toggle it.
        if (isLockKeysym(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0))) continue;
        if (std::find(held.begin(), held.end(), keycode) != held.end()) continue;
        held.push_back(keycode);
    }
    XFreeModifiermap(modmap);
    for (unsigned keycode : held) key(keycode, false);
    return held;
}

void Injector::pressAgain(const std::vector<unsigned>& keycodes) {
    for (unsigned keycode : keycodes) key(keycode, true);
}

void Injector::Paste(PasteMethod method) {
    if (method == PasteMethod::TypeText) return;
    std::lock_guard lock(mu_);
    discardEvents();
    Display* dpy = display_.get();
    const std::vector<unsigned> held = releaseHeldModifiers();
    const unsigned control = XKeysymToKeycode(dpy, XK_Control_L);
    const unsigned v = XKeysymToKeycode(dpy, XK_v);
    key(control, true);
    tap(v, method == PasteMethod::CtrlShiftV);
    key(control, false);
    pressAgain(held);
    XSync(dpy, False);
}

void Injector::Type(std::string_view text) {
    std::lock_guard lock(mu_);
    discardEvents();
    Display* dpy = display_.get();
    XkbDescPtr desc = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (desc == nullptr) return;
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    const int group = state.group;

    // Where each keysym of the current group sits, on its first or its Shift level.
    // Keycodes that carry nothing are borrowed first for missing characters; when
    // there are too few, the highest keycodes (rarely on a keyboard) are borrowed too.
    std::map<KeySym, KeyPlace> places;
    std::vector<unsigned> spare, highest;
    for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
        if (XkbKeyNumSyms(desc, kc) == 0) {
            if (spare.size() < kBorrowedKeys) spare.push_back(static_cast<unsigned>(kc));
            continue;
        }
        if (group >= XkbKeyNumGroups(desc, kc)) continue;
        const int levels = XkbKeyGroupWidth(desc, kc, group);
        for (int level = 0; level < std::min(levels, 2); ++level) {
            const KeySym sym = XkbKeySymEntry(desc, kc, level, group);
            if (sym != NoSymbol && !places.contains(sym)) places[sym] = {static_cast<unsigned>(kc), level == 1};
        }
    }
    for (int kc = desc->max_key_code; kc >= desc->min_key_code && spare.size() + highest.size() < kBorrowedKeys; --kc) {
        if (XkbKeyNumSyms(desc, kc) != 0) highest.push_back(static_cast<unsigned>(kc));
    }
    XkbFreeKeyboard(desc, 0, True);
    spare.insert(spare.end(), highest.begin(), highest.end());

    const std::vector<unsigned> held = releaseHeldModifiers();
    // The borrowed keycodes' own keysyms, put back at the end.
    std::map<unsigned, std::vector<KeySym>> borrowedFrom;
    // Applications read a remapped key's keysym when they handle the key, which may
    // be after later requests: a borrowed keycode keeps its keysym for the whole
    // call, and is reused or given back only after a pause for them to catch up.
    std::map<KeySym, unsigned> assigned;
    size_t nextSpare = 0;
    const std::u16string units = ToUTF16(text);
    for (std::u16string_view chunk : ChunkUTF16(units, kChunkUnits)) {
        for (char32_t cp : codePoints(chunk)) {
            const KeySym sym = keysymFor(cp);
            if (sym == NoSymbol) continue;
            if (auto it = places.find(sym); it != places.end()) {
                tap(it->second.keycode, it->second.shift);
                continue;
            }
            if (auto it = assigned.find(sym); it != assigned.end()) {
                tap(it->second, false);
                continue;
            }
            if (spare.empty()) continue;  // no keycode at all to type it with
            if (nextSpare == spare.size()) {
                XSync(dpy, False);
                std::this_thread::sleep_for(kKeymapSettle);
                assigned.clear();
                nextSpare = 0;
            }
            const unsigned keycode = spare[nextSpare++];
            if (!borrowedFrom.contains(keycode)) borrowedFrom[keycode] = keysymsOf(dpy, keycode);
            KeySym syms[2] = {sym, sym};
            XChangeKeyboardMapping(dpy, static_cast<int>(keycode), 2, syms, 1);
            assigned[sym] = keycode;
            tap(keycode, false);
        }
        XFlush(dpy);
    }
    if (!borrowedFrom.empty()) {
        XSync(dpy, False);
        std::this_thread::sleep_for(kKeymapSettle);
    }
    for (auto& [keycode, syms] : borrowedFrom) {
        if (syms.empty()) syms.push_back(NoSymbol);
        XChangeKeyboardMapping(dpy, static_cast<int>(keycode), static_cast<int>(syms.size()), syms.data(), 1);
    }
    pressAgain(held);
    XSync(dpy, False);
    discardEvents();
}

}  // namespace orvane::platform::desktop
