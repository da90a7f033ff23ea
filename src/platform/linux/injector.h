// Synthetic keyboard input through XTest on a connection of its own: the paste
// keystroke and typed text.
// - Modifier keys the user holds (the trigger often is) are released for the
//   synthetic events, so that a held Control or Alt never turns the paste into
//   another shortcut or typed letters into shortcuts. Afterwards each is left as the
//   user's hand left it: pressed again while still held, up when let go meanwhile.
//   The server's own report of key events (XInput2 raw events, ours among the
//   user's) tells which.
// - Characters the keymap lacks are typed through spare keycodes remapped for them,
//   two to a keycode (the second with Shift). A borrowed keycode keeps its
//   characters for as long as typing goes on and is given back once typing has been
//   idle for a while: an application reads a key's character only when it handles
//   the key, so a character changed again too soon would type the wrong one. A
//   character's place is remapped within a text only when every place is taken,
//   after it has rested; text of more distinct missing characters than places is
//   therefore typed at the pace of the rest.
// - Caps Lock is set aside while typing, so that the text keeps its own case.
// Every event is announced to SyntheticEvents first, so that the input monitor does
// not take it for the user's.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/insertion_rules.h"
#include "platform/linux/synthetic_events.h"
#include "platform/linux/x11.h"

namespace orvane::platform::desktop {

// How long typing must have been idle before borrowed keycodes are given back.
inline constexpr auto kGiveBackAfter = std::chrono::seconds(2);

// Where a keysym sits: its keycode, and whether it needs Shift.
struct KeyPlace {
    unsigned keycode = 0;
    bool shift = false;
};

// Thread-safe: any thread may call; calls are serialized on the injector's
// connection, which its own thread also uses to give keycodes back.
class Injector {
public:
    // Null when the display cannot be opened or lacks XTest or XInput2. remapRest:
    // how long a borrowed keycode rests before it is remapped for another character.
    static std::unique_ptr<Injector> New(SyntheticEvents& synthetic, std::chrono::milliseconds remapRest);
    // Gives borrowed keycodes back at once.
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // The window that has the keyboard focus now.
    FocusedWindow Focused();
    // Sends Ctrl+V, or Ctrl+Shift+V; TypeText sends nothing (the caller types).
    void Paste(PasteMethod method);
    // Types UTF-8 text, 16 UTF-16 units at a time.
    void Type(std::string_view text);
    // How many keycodes are borrowed right now.
    size_t BorrowedKeys();

private:
    using Clock = std::chrono::steady_clock;
    struct Borrowed {
        std::vector<unsigned long> original;     // its own keysyms, put back when it is given back
        std::array<unsigned long, 2> keysyms{};  // without and with Shift; 0 for none yet
        std::array<Clock::time_point, 2> lastUse{};
    };

    Injector(DisplayPtr display, int xiOpcode, SyntheticEvents& synthetic, std::chrono::milliseconds remapRest);

    void begin();
    void key(unsigned keycode, bool press);
    void tap(unsigned keycode, bool shift);
    std::vector<unsigned> releaseHeld(std::vector<unsigned>& heldAtStart);
    void settleHeld(const std::vector<unsigned>& keys, const std::vector<unsigned>& heldAtStart);
    void readObserved();
    KeyPlace borrow(unsigned long keysym, const std::vector<unsigned>& spare);
    void giveBack();
    void giveBackWhenIdle(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable_any changed_;
    DisplayPtr display_;
    const int xiOpcode_;
    SyntheticEvents& synthetic_;
    const std::chrono::milliseconds remapRest_;
    std::vector<KeyEvent> sent_;      // this operation's events, in sending order
    std::vector<KeyEvent> observed_;  // the server's report of key events since it began
    std::set<unsigned> pressedByUs_;  // keys our last event left down
    std::map<unsigned, Borrowed> borrowed_;
    Clock::time_point giveBackAt_;
    std::jthread giveBacker_;  // last: it uses everything above
};

}  // namespace orvane::platform::desktop
