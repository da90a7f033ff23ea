// Synthetic keyboard input through XTest on a connection of its own: the paste
// keystroke and typed text, the key sender of insertion on X11.
// - Modifier keys the user holds (the trigger often is) are released for the
//   synthetic events, so that a held Control or Alt never turns the paste into
//   another shortcut or typed letters into shortcuts. Afterwards each is left as the
//   user's hand left it: pressed again while still held, up when let go meanwhile.
//   The server's own report of key events (XInput2 raw events, ours among the
//   user's) tells which.
// - Characters the keymap lacks are typed through spare keycodes remapped for them,
//   two to a keycode (the second with Shift). A borrowed keycode keeps its
//   characters for as long as typing goes on and is given back once typing has been
//   idle for a while and its keys are handled (a minute at most). An application
//   reads a key's character only when it handles the key, with the keymap of that
//   moment, so a place is remapped for another character only once the application
//   has handled every key typed through it. Applications that answer the window
//   manager's ping (_NET_WM_PING) say so: they handle events in order, so the echo
//   of a ping sent after the keys proves those keys handled. Others get a fixed
//   rest instead. An application that does not answer within its bound is not
//   typed into further: the rest of the text is handed back rather than risk a
//   wrong character.
// - Caps Lock is set aside while typing, so that the text keeps its own case.
// Every event is announced to SyntheticEvents first, so that the input monitor does
// not take it for the user's.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/inserter.h"
#include "platform/linux/insertion_rules.h"
#include "platform/linux/x11/synthetic_events.h"
#include "platform/linux/x11/x11.h"

typedef union _XEvent XEvent;

namespace orvane::platform::desktop {

// How long typing must have been idle before borrowed keycodes are given back, and
// how long they are kept for an application that has not handled their keys.
inline constexpr auto kGiveBackAfter = std::chrono::seconds(2);
inline constexpr auto kGiveUpAfter = std::chrono::seconds(60);

// How long a borrowed place waits before it is remapped for another character.
struct RemapWaits {
    // Applications that answer the ping: the longest wait for the echo, after which
    // typing stops.
    std::chrono::milliseconds answer{3000};
    // Applications that do not: the rest after the place's last key.
    std::chrono::milliseconds rest{200};
};

// Where a keysym sits: its keycode, and whether it needs Shift.
struct KeyPlace {
    unsigned keycode = 0;
    bool shift = false;
};

// Thread-safe: any thread may call; calls are serialized on the injector's
// connection, which its own thread also uses to give keycodes back.
class Injector final : public KeySender {
public:
    // Null when the display cannot be opened or lacks XTest or XInput2.
    static std::unique_ptr<Injector> New(SyntheticEvents& synthetic, RemapWaits waits);
    // Gives borrowed keycodes back at once.
    ~Injector() override;
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // The window that has the keyboard focus now.
    FocusedApp Focused() override;
    // Sends Ctrl+V, Ctrl+Shift+V or Shift+Insert; TypeText sends nothing (the
    // caller types).
    void Paste(PasteMethod method) override;
    // Types UTF-8 text, 16 UTF-16 units at a time. Returns how many bytes of it were
    // typed: all of them, unless the focused application stopped answering while a
    // place waited to be remapped for the next character.
    size_t Type(std::string_view text) override;
    // How many keycodes are borrowed right now.
    size_t BorrowedKeys();

private:
    using Clock = std::chrono::steady_clock;
    struct Borrowed {
        std::vector<unsigned long> original;     // its own keysyms, put back when it is given back
        std::array<unsigned long, 2> keysyms{};  // without and with Shift; 0 for none yet
        std::array<Clock::time_point, 2> lastUse{};
        std::array<uint64_t, 2> lastTap{};  // the number of the place's last key
    };
    // Where borrow() found a place; stop when the application stopped answering.
    struct Borrowing {
        KeyPlace place;
        bool stop = false;
    };

    Injector(DisplayPtr display, int xiOpcode, SyntheticEvents& synthetic, RemapWaits waits);

    void begin();
    void key(unsigned keycode, bool press);
    void tap(unsigned keycode, bool shift);
    std::vector<unsigned> releaseHeld(std::vector<unsigned>& heldAtStart);
    void settleHeld(const std::vector<unsigned>& keys, const std::vector<unsigned>& heldAtStart);
    void readObserved();
    void handleEvent(XEvent& event);
    void readEvents();
    void sendPing();
    void echoed();
    Borrowing borrow(unsigned long keysym, const std::vector<unsigned>& spare);
    void findPinged();
    bool confirmHandled();
    void giveBack();
    void giveBackWhenIdle(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable_any changed_;
    DisplayPtr display_;
    const int xiOpcode_;
    SyntheticEvents& synthetic_;
    const RemapWaits waits_;
    std::vector<KeyEvent> sent_;      // this operation's events, in sending order
    std::vector<KeyEvent> observed_;  // the server's report of key events since it began
    std::set<unsigned> pressedByUs_;  // keys our last event left down
    std::map<unsigned, Borrowed> borrowed_;
    uint64_t tapped_ = 0;     // keys typed through borrowed places, numbered from 1
    uint64_t confirmed_ = 0;  // the application has handled keys up to this number
    // This text's focused window when it answers the ping, else 0; whether that
    // has been looked up yet.
    unsigned long pinged_ = 0;
    bool pingKnown_ = false;
    unsigned long lastEventTime_ = 0;    // the server time of the last key event seen
    std::optional<unsigned long> echo_;  // the time stamp of the ping whose echo is awaited
    uint64_t pingUpTo_ = 0;              // the keys that ping was sent after
    unsigned long lastPing_ = 0;         // the time stamp of the last ping sent
    Clock::time_point typedAt_;
    Clock::time_point giveBackAt_;
    std::jthread giveBacker_;  // last: it uses everything above
};

}  // namespace orvane::platform::desktop
