// The rules of text insertion: which keystroke pastes in the focused application,
// chosen by its name, by what its focused object is and by whether it runs
// programs on pseudo-terminals; how typed text is cut into chunks; and how the
// keys the user holds are put back after our own key events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::desktop {

enum class PasteMethod {
    CtrlV,        // ordinary applications
    CtrlShiftV,   // terminal emulators, where Ctrl+V reaches the program inside
    ShiftInsert,  // applications whose Ctrl+V does something else but that paste the clipboard so
    TypeText,     // no key pastes the clipboard: the text is typed
};

// What the accessibility bus says the focused object is.
enum class FocusRole {
    Unknown,   // no answer, or neither of the below
    Terminal,  // a terminal
    Text,      // an editable text field or document
};

// The paste method for a window whose WM_CLASS is (instance, className), both
// compared without regard to case, whose focused object has role, and whose
// process runs a program on a pseudo-terminal of its own when terminalChild. The
// application's name decides first (applications with rules of their own, known
// terminals); then a terminal role; then a text field (an editor with a terminal
// pane pastes into its text with Ctrl+V); then the pseudo-terminal child. The
// rest paste with Ctrl+V.
PasteMethod PasteMethodFor(std::string_view instance, std::string_view className, FocusRole role = FocusRole::Unknown,
                           bool terminalChild = false);

// Whether one of the process's children has a pseudo-terminal for its controlling
// terminal that the process itself does not have: a terminal emulator's shell.
// procRoot is where the process table is mounted.
bool HasTerminalChild(int64_t pid, const std::string& procRoot = "/proc");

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
