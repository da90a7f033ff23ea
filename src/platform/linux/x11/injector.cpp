#include "platform/linux/x11/injector.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>

namespace orvane::platform::desktop {

namespace {

constexpr size_t kChunkUnits = 16;
// Keycodes that carry nothing are borrowed for missing characters, up to this many;
// when there are fewer than kFewestBorrowed, the highest keycodes (rarely on a
// keyboard) are borrowed too.
constexpr size_t kMostBorrowed = 64;
constexpr size_t kFewestBorrowed = 8;
// How often the give-back looks for the answer to its ping.
constexpr auto kEchoLookAgain = std::chrono::milliseconds(50);
// Rounds of putting held keys right; a user acting while we do needs a second.
constexpr int kSettleRounds = 3;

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

// Keys of the current keyboard group are used on their first and Shift levels
// only; keysyms on other levels count as missing.

bool shiftReachesLevel1(XkbDescPtr desc, int keycode, int group) {
    XkbKeyTypePtr type = XkbKeyKeyType(desc, keycode, group);
    if (type == nullptr) return false;
    for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (entry.active && entry.mods.mask == ShiftMask && entry.level == 1) return true;
    }
    return false;
}

// The length of a code point in UTF-8.
size_t utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Whether a top-level window lists _NET_WM_PING among its WM_PROTOCOLS.
bool answersPing(Display* dpy, Window window) {
    if (window == 0) return false;
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(dpy, window, &protocols, &count) == 0) return false;
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    const bool found = std::find(protocols, protocols + count, ping) != protocols + count;
    XFree(protocols);
    return found;
}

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

std::unique_ptr<Injector> Injector::New(SyntheticEvents& synthetic, RemapWaits waits) {
    DisplayPtr display = OpenDisplay();
    if (!display) return nullptr;
    Display* dpy = display.get();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) return nullptr;
    int xiOpcode = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode, &event, &error)) return nullptr;
    int xiMajor = 2, xiMinor = 2;
    if (XIQueryVersion(dpy, &xiMajor, &xiMinor) != Success) return nullptr;
    // Our keys are sent even while another client grabs the server.
    XTestGrabControl(dpy, True);
    // The server's report of every key event, ours and the user's.
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XIEventMask eventMask{XIAllMasterDevices, static_cast<int>(sizeof(mask)), mask};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &eventMask, 1);
    XSync(dpy, False);
    return std::unique_ptr<Injector>(new Injector(std::move(display), xiOpcode, synthetic, waits));
}

Injector::Injector(DisplayPtr display, int xiOpcode, SyntheticEvents& synthetic, RemapWaits waits)
    : display_(std::move(display)),
      xiOpcode_(xiOpcode),
      synthetic_(synthetic),
      waits_(waits),
      giveBacker_([this](std::stop_token stop) { giveBackWhenIdle(stop); }) {}

Injector::~Injector() {
    giveBacker_.request_stop();
    giveBacker_.join();
    std::lock_guard lock(mu_);
    if (!borrowed_.empty()) giveBack();
}

void Injector::readObserved() {
    // Every event the server generated before the reply to this round trip is in
    // the queue once it returns.
    Display* dpy = display_.get();
    XSync(dpy, False);
    readEvents();
}

void Injector::handleEvent(XEvent& event) {
    Display* dpy = display_.get();
    if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    }
    if (event.type == ClientMessage) {
        // A ping's echo comes back as the ping itself, sent to the root window.
        const auto& message = event.xclient;
        if (echo_ && message.format == 32 && message.window == DefaultRootWindow(dpy) &&
            static_cast<Atom>(message.data.l[0]) == XInternAtom(dpy, "_NET_WM_PING", True) &&
            static_cast<unsigned long>(message.data.l[1]) == *echo_ &&
            static_cast<unsigned long>(message.data.l[2]) == pinged_) {
            echoed();
        }
        return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xiOpcode_) return;
    if (!XGetEventData(dpy, &event.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
        observed_.push_back({static_cast<unsigned>(raw->detail), event.xcookie.evtype == XI_RawKeyPress});
        lastEventTime_ = raw->time;
    }
    XFreeEventData(dpy, &event.xcookie);
}

void Injector::findPinged() {
    if (pingKnown_) return;
    Display* dpy = display_.get();
    const unsigned long focused = QueryFocusedWindow(dpy).window;
    pinged_ = answersPing(dpy, focused) ? focused : 0;
    pingKnown_ = true;
}

void Injector::sendPing() {
    Display* dpy = display_.get();
    const Window root = DefaultRootWindow(dpy);
    // The echo goes to the root window for whoever listens to its substructure. The
    // time stamp is the time of our latest key, made later than the last ping's so
    // that a late echo of that one never stands for this one.
    readObserved();
    (void)TakeLastError(dpy);  // earlier requests' errors are not the ping's
    echo_ = std::max(lastEventTime_, lastPing_ + 1);
    lastPing_ = *echo_;
    pingUpTo_ = tapped_;
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = pinged_;
    ping.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "_NET_WM_PING", False));
    ping.xclient.data.l[1] = static_cast<long>(*echo_);
    ping.xclient.data.l[2] = static_cast<long>(pinged_);
    XSendEvent(dpy, pinged_, False, NoEventMask, &ping);
    XSync(dpy, False);
    // The window is gone, and no key of ours is left for it to read.
    if (TakeLastError(dpy) != 0) echoed();
}

void Injector::echoed() {
    XSelectInput(display_.get(), DefaultRootWindow(display_.get()), NoEventMask);
    echo_.reset();
    confirmed_ = pingUpTo_;
}

void Injector::readEvents() {
    Display* dpy = display_.get();
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handleEvent(event);
    }
}

bool Injector::confirmHandled() {
    Display* dpy = display_.get();
    sendPing();
    const auto deadline = Clock::now() + waits_.answer;
    for (;;) {
        readEvents();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!echo_ || left.count() <= 0) break;
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(left.count()));
    }
    if (!echo_) return true;
    XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
    echo_.reset();
    return false;
}

void Injector::begin() {
    // What happened before this operation is not its business.
    readObserved();
    observed_.clear();
    sent_.clear();
}

FocusedApp Injector::Focused() {
    std::lock_guard lock(mu_);
    begin();
    FocusedWindow window = QueryFocusedWindow(display_.get());
    // The server's word on the process holds in a sandbox too, where the window's own may not.
    const int64_t process = WindowProcess(display_.get(), window.window);
    return {std::move(window.instance), std::move(window.className), process != 0 ? process : window.pid};
}

size_t Injector::BorrowedKeys() {
    std::lock_guard lock(mu_);
    return borrowed_.size();
}

void Injector::key(unsigned keycode, bool press) {
    if (keycode == 0) return;  // a key the keymap does not have
    synthetic_.Expect(keycode, press);
    sent_.push_back({keycode, press});
    XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, CurrentTime);
}

void Injector::tap(unsigned keycode, bool shift) {
    const unsigned shiftKey = XKeysymToKeycode(display_.get(), XK_Shift_L);
    if (shift) key(shiftKey, true);
    key(keycode, true);
    key(keycode, false);
    if (shift) key(shiftKey, false);
}

std::vector<unsigned> Injector::releaseHeld(std::vector<unsigned>& heldAtStart) {
    Display* dpy = display_.get();
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    if (XModifierKeymap* modmap = XGetModifierMapping(dpy)) {
        for (int i = 0; i < 8 * modmap->max_keypermod; ++i) {
            const unsigned keycode = modmap->modifiermap[i];
            if (keycode == 0 || !(keys[keycode / 8] & (1 << (keycode % 8)))) continue;
            // Pressing a lock key again would toggle it.
            if (isLockKeysym(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0))) continue;
            if (std::find(heldAtStart.begin(), heldAtStart.end(), keycode) == heldAtStart.end())
                heldAtStart.push_back(keycode);
        }
        XFreeModifiermap(modmap);
    }
    // Keys we left down last time are let go of too: where the user has since
    // released them on another keyboard, our XTest keyboard still holds them.
    std::vector<unsigned> released = heldAtStart;
    for (unsigned keycode : pressedByUs_) {
        if (std::find(released.begin(), released.end(), keycode) == released.end()) released.push_back(keycode);
    }
    for (unsigned keycode : released) key(keycode, false);
    return released;
}

void Injector::settleHeld(const std::vector<unsigned>& keys, const std::vector<unsigned>& heldAtStart) {
    if (keys.empty()) return;
    for (int round = 0; round < kSettleRounds; ++round) {
        readObserved();
        const std::vector<KeyEvent> corrections = HeldKeyCorrections(keys, heldAtStart, sent_, observed_);
        if (corrections.empty()) break;
        for (const KeyEvent& correction : corrections) key(correction.keycode, correction.press);
    }
    for (unsigned keycode : keys) {
        auto last = std::find_if(sent_.rbegin(), sent_.rend(), [&](const KeyEvent& e) { return e.keycode == keycode; });
        if (last != sent_.rend() && last->press) {
            pressedByUs_.insert(keycode);
        } else {
            pressedByUs_.erase(keycode);
        }
    }
}

void Injector::Paste(PasteMethod method) {
    if (method == PasteMethod::TypeText) return;
    std::lock_guard lock(mu_);
    begin();
    Display* dpy = display_.get();
    std::vector<unsigned> heldAtStart;
    const std::vector<unsigned> held = releaseHeld(heldAtStart);
    if (method == PasteMethod::ShiftInsert) {
        tap(XKeysymToKeycode(dpy, XK_Insert), true);
    } else {
        const unsigned control = XKeysymToKeycode(dpy, XK_Control_L);
        key(control, true);
        tap(XKeysymToKeycode(dpy, XK_v), method == PasteMethod::CtrlShiftV);
        key(control, false);
    }
    settleHeld(held, heldAtStart);
    XSync(dpy, False);
}

Injector::Borrowing Injector::borrow(KeySym keysym, const std::vector<unsigned>& spare) {
    Display* dpy = display_.get();
    for (auto& [keycode, borrowed] : borrowed_) {
        for (size_t level = 0; level < 2; ++level) {
            if (borrowed.keysyms[level] == keysym) return {{keycode, level == 1}};
        }
    }
    // A free place: a spare keycode, else the Shift level of a borrowed one; else
    // the place whose last key is oldest, once the application has handled it.
    unsigned keycode = 0;
    size_t level = 0;
    for (unsigned candidate : spare) {
        if (!borrowed_.contains(candidate)) {
            keycode = candidate;
            borrowed_[keycode].original = keysymsOf(dpy, keycode);
            break;
        }
    }
    if (keycode == 0) {
        for (auto& [candidate, borrowed] : borrowed_) {
            if (borrowed.keysyms[1] == NoSymbol) {
                keycode = candidate;
                level = 1;
                break;
            }
        }
    }
    if (keycode == 0) {
        if (borrowed_.empty()) return {};  // no keycode at all to type it with
        uint64_t oldest = UINT64_MAX;
        for (const auto& [candidate, borrowed] : borrowed_) {
            for (size_t l = 0; l < 2; ++l) {
                if (borrowed.lastTap[l] < oldest) {
                    oldest = borrowed.lastTap[l];
                    keycode = candidate;
                    level = l;
                }
            }
        }
        findPinged();
        if (oldest > confirmed_) {
            if (pinged_ != 0) {
                // Waiting longer would keep the user waiting on a hung application;
                // remapping anyway could type a wrong character.
                if (!confirmHandled()) return {.place = {}, .stop = true};
            } else {
                const auto rested = borrowed_[keycode].lastUse[level] + waits_.rest;
                if (Clock::now() < rested) {
                    XFlush(dpy);
                    std::this_thread::sleep_until(rested);
                }
            }
        }
    }
    Borrowed& borrowed = borrowed_[keycode];
    borrowed.keysyms[level] = keysym;
    // The other place keeps its character: its keys still on their way read the same.
    KeySym syms[2] = {borrowed.keysyms[0], borrowed.keysyms[1] != NoSymbol ? borrowed.keysyms[1] : keysym};
    XChangeKeyboardMapping(dpy, static_cast<int>(keycode), 2, syms, 1);
    return {{keycode, level == 1}};
}

void Injector::giveBack() {
    Display* dpy = display_.get();
    if (echo_) {
        XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
        echo_.reset();
    }
    for (auto& [keycode, borrowed] : borrowed_) {
        std::vector<KeySym> syms = borrowed.original;
        if (syms.empty()) syms.push_back(NoSymbol);
        XChangeKeyboardMapping(dpy, static_cast<int>(keycode), static_cast<int>(syms.size()), syms.data(), 1);
    }
    borrowed_.clear();
    XSync(dpy, False);
}

void Injector::giveBackWhenIdle(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (borrowed_.empty()) {
            changed_.wait(lock, stop, [&] { return !borrowed_.empty(); });
            continue;
        }
        if (Clock::now() >= giveBackAt_) {
            // Keys the application has not handled yet would read the keycodes'
            // own keysyms: an application that answers the ping confirms first, and
            // one that stopped answering keeps them a while longer. The answer is
            // looked for now and then, never waited for with the lock held.
            if (pinged_ != 0 && confirmed_ < tapped_ && Clock::now() < typedAt_ + kGiveUpAfter) {
                if (echo_) {
                    readEvents();
                } else {
                    sendPing();
                }
                if (confirmed_ < tapped_) {
                    giveBackAt_ = Clock::now() + kEchoLookAgain;
                    continue;
                }
            }
            giveBack();
            continue;
        }
        const auto due = giveBackAt_;
        changed_.wait_until(lock, stop, due, [&] { return giveBackAt_ != due; });
    }
}

size_t Injector::Type(std::string_view text) {
    std::lock_guard lock(mu_);
    begin();
    pingKnown_ = false;
    Display* dpy = display_.get();
    XkbDescPtr desc = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (desc == nullptr) return 0;
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    const int group = state.group;

    // Where each keysym of the current group sits, on its first or its Shift level.
    // Keycodes that carry nothing are spare; so are the highest keycodes when
    // there are too few of those. Borrowed keycodes are reached through borrowed_.
    std::map<KeySym, KeyPlace> places;
    std::vector<unsigned> spare, highest;
    for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
        if (borrowed_.contains(static_cast<unsigned>(kc))) continue;
        if (XkbKeyNumSyms(desc, kc) == 0) {
            if (spare.size() < kMostBorrowed) spare.push_back(static_cast<unsigned>(kc));
            continue;
        }
        if (group >= XkbKeyNumGroups(desc, kc)) continue;
        const int levels =
            std::min<int>(XkbKeyGroupWidth(desc, kc, group), shiftReachesLevel1(desc, kc, group) ? 2 : 1);
        for (int level = 0; level < levels; ++level) {
            const KeySym sym = XkbKeySymEntry(desc, kc, level, group);
            if (sym != NoSymbol && !places.contains(sym)) places[sym] = {static_cast<unsigned>(kc), level == 1};
        }
    }
    for (int kc = desc->max_key_code;
         kc >= desc->min_key_code && spare.size() + borrowed_.size() + highest.size() < kFewestBorrowed; --kc) {
        if (XkbKeyNumSyms(desc, kc) != 0 && !borrowed_.contains(static_cast<unsigned>(kc)))
            highest.push_back(static_cast<unsigned>(kc));
    }
    XkbFreeKeyboard(desc, 0, True);
    spare.insert(spare.end(), highest.begin(), highest.end());

    // Caps Lock would turn the case of the letters typed: it is set aside meanwhile.
    const bool capsLocked = (state.locked_mods & LockMask) != 0;
    if (capsLocked) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
    std::vector<unsigned> heldAtStart;
    const std::vector<unsigned> held = releaseHeld(heldAtStart);
    bool borrowedAny = false;
    bool stopped = false;
    size_t typed = 0;
    const std::u16string units = ToUTF16(text);
    for (std::u16string_view chunk : ChunkUTF16(units, kChunkUnits)) {
        for (char32_t cp : codePoints(chunk)) {
            const KeySym sym = keysymFor(cp);
            if (sym != NoSymbol) {
                if (auto it = places.find(sym); it != places.end()) {
                    tap(it->second.keycode, it->second.shift);
                } else {
                    const Borrowing borrowing = borrow(sym, spare);
                    if (borrowing.stop) {
                        stopped = true;
                        break;
                    }
                    const KeyPlace place = borrowing.place;
                    if (place.keycode != 0) {
                        tap(place.keycode, place.shift);
                        Borrowed& borrowed = borrowed_[place.keycode];
                        borrowed.lastUse[place.shift] = Clock::now();
                        borrowed.lastTap[place.shift] = ++tapped_;
                        borrowedAny = true;
                    }
                }
            }
            typed += utf8Length(cp);
        }
        XFlush(dpy);
        if (stopped) break;
    }
    settleHeld(held, heldAtStart);
    if (capsLocked) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
    XSync(dpy, False);
    if (borrowedAny) {
        findPinged();
        typedAt_ = Clock::now();
        giveBackAt_ = typedAt_ + kGiveBackAfter;
        changed_.notify_all();
    }
    return typed;
}

}  // namespace orvane::platform::desktop
