// Synthetic keyboard input through XTest on a connection of its own: the paste
// keystroke and typed text. Keys the user still holds (the trigger modifier often
// is) are released for the synthetic events and pressed again afterwards, so that a
// held Control or Alt never turns the paste into another shortcut or typed letters
// into shortcuts. Characters the keymap lacks are typed through spare keycodes,
// remapped for the purpose and emptied again afterwards. Every event is announced to
// SyntheticEvents first, so the input monitor does not take it for the user's.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/linux/insertion_rules.h"
#include "platform/linux/synthetic_events.h"
#include "platform/linux/x11.h"

namespace orvane::platform::desktop {

// Thread-safe: any thread may call; calls are serialized on the injector's connection.
class Injector {
public:
    // Null when the display cannot be opened or lacks XTest.
    static std::unique_ptr<Injector> New(SyntheticEvents& synthetic);

    // The window that has the keyboard focus now.
    FocusedWindow Focused();
    // Sends Ctrl+V, or Ctrl+Shift+V; TypeText sends nothing (the caller types).
    void Paste(PasteMethod method);
    // Types UTF-8 text, 16 UTF-16 units at a time.
    void Type(std::string_view text);

private:
    Injector(DisplayPtr display, SyntheticEvents& synthetic);
    void key(unsigned keycode, bool press);
    void tap(unsigned keycode, bool shift);
    std::vector<unsigned> releaseHeldModifiers();
    void pressAgain(const std::vector<unsigned>& keycodes);
    void discardEvents();

    std::mutex mu_;
    DisplayPtr display_;
    SyntheticEvents& synthetic_;
};

}  // namespace orvane::platform::desktop
