// The pure rules of text insertion: which keystroke pastes in the focused
// application, chosen by its window class, how typed text is cut into chunks, and
// how the keys the user holds are put back after our own key events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::desktop {

enum class PasteMethod {
    CtrlV,       // ordinary applications
    CtrlShiftV,  // terminal emulators, where Ctrl+V reaches the program inside
    TypeText,    // terminals without a clipboard-paste key: the text is typed
};

// The paste method for a window whose WM_CLASS is (instance, className); both
// parts are compared without regard to case. Unknown windows paste with Ctrl+V.
PasteMethod PasteMethodFor(std::string_view instance, std::string_view className);

// Cuts UTF-16 text into chunks of at most maxUnits units, never between the two
// halves of a surrogate pair (a pair that would straddle a cut starts the next
// chunk). maxUnits below 2 counts as 2, so that a pair always fits.
std::vector<std::u16string_view> ChunkUTF16(std::u16string_view text, size_t maxUnits);

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string ToUTF16(std::string_view text);

// One key going down or up.
struct KeyEvent {
    unsigned keycode = 0;
    bool press = false;
    bool operator==(const KeyEvent&) const = default;
};

// What must be sent so that, after our synthetic events, each of the keys is in the
// state the user's own hand left it in. The server reports key events in its
// order, observed: ours come back in the order we sent them (ours), the user's
// among them, so an observed event is ours when it equals the next of ours not yet
// seen back. A key's logical state is that of the last event on it; the user's,
// that of the user's last event on it, or heldAtStart when there is none. Where
// the two differ, one press or release puts it right, in the order of keys.
std::vector<KeyEvent> HeldKeyCorrections(const std::vector<unsigned>& keys, const std::vector<unsigned>& heldAtStart,
                                         const std::vector<KeyEvent>& ours, const std::vector<KeyEvent>& observed);

}  // namespace orvane::platform::desktop
