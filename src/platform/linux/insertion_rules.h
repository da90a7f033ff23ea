// The pure rules of text insertion: which keystroke pastes in the focused
// application, chosen by its window class, and how typed text is cut into chunks.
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

}  // namespace orvane::platform::desktop
