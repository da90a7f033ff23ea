// The tests' fingers on the real desktops (scripts/desktops.sh): each presses keys
// as the desktop's own hardware would, through the compositor's remote-control
// interface, which needs no consent: mutter's org.gnome.Mutter.RemoteDesktop on
// GNOME, KWin's EIS (through the root's libei) on KDE.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

namespace orvane::platform::desktop {

// A key of the chord, as each finger names it: mutter takes keysyms, libei evdev codes.
struct ChordKey {
    guint32 keysym;
    guint32 evdev;
};
inline constexpr ChordKey kControl{0xffe3, 29};  // Control_L, KEY_LEFTCTRL
inline constexpr ChordKey kAlt{0xffe9, 56};      // Alt_L, KEY_LEFTALT
inline constexpr ChordKey kSpace{0x20, 57};      // space, KEY_SPACE
inline constexpr ChordKey kShift{0xffe1, 42};    // Shift_L, KEY_LEFTSHIFT
inline constexpr ChordKey kEscape{0xff1b, 1};    // Escape, KEY_ESC
inline constexpr ChordKey kLetterA{0x61, 30};    // a, KEY_A

// Presses keys on the desktop as its own hardware would.
class Finger {
public:
    virtual ~Finger() = default;
    virtual bool Ready() const = 0;
    virtual void Key(ChordKey key, bool pressed) = 0;
};

// GNOME's finger, on the session bus at address.
std::unique_ptr<Finger> MutterFinger(const std::string& address);
// KDE's finger, on the session bus at address, through the libei library at libei.
std::unique_ptr<Finger> KWinFinger(const std::string& address, const std::string& libei);

}  // namespace orvane::platform::desktop
