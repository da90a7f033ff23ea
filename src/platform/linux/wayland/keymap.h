// The keymaps the virtual keyboard uploads: one key for each keysym the text
// needs (any Unicode character has one), so that typing depends neither on the
// user's layout nor on a level or a modifier.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::desktop::wayland {

// The keysym that types the character: Return for a line break, Tab for a tab,
// else the character's own; nullopt for other control characters.
std::optional<uint32_t> KeysymFor(char32_t character);

struct Keymap {
    std::string text;                   // XKB text format, as the compositor takes it
    std::map<uint32_t, uint32_t> keys;  // keysym -> evdev key code
    uint32_t controlMask = 0, shiftMask = 0;
};

// At most this many keysyms fit one keymap (X keycodes 9 to 255).
inline constexpr size_t kKeymapCapacity = 247;

// A keymap with one key per keysym (distinct, at most kKeymapCapacity), compiled
// and written out again by xkbcommon; nullopt when it does not compile.
std::optional<Keymap> BuildKeymap(const std::vector<uint32_t>& keysyms);

}  // namespace orvane::platform::desktop::wayland
