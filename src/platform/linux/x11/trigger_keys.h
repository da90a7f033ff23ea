// The pure rules of the input monitor: which keys a trigger consists of, when it
// counts as held, and which other modifiers turn a press into a chord. Keys are
// X keysyms of the current keymap (an unsigned long in Xlib); the monitor tracks
// which keys are down from raw events and asks these functions what that means.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <span>

namespace orvane::platform::desktop {

using Keysym = unsigned long;

// XF86Fn, the keysym of a keyboard's Fn key where the keymap has one (Xlib's own
// definition is not usable outside its header).
inline constexpr Keysym kKeysymFn = 0x100811D0;

// Which of the keys some triggers stand for the current keymap has.
struct KeymapKeys {
    bool fn = false;        // XF86Fn
    bool altRight = false;  // Alt_R or Meta_R

    bool operator==(const KeymapKeys&) const = default;
};

// The modifier keys that are down, each by its keysym's role.
struct HeldKeys {
    bool controlLeft = false;
    bool controlRight = false;
    bool shift = false;
    bool altLeft = false;   // Alt_L or Meta
    bool altRight = false;  // Alt_R or Meta_R
    bool level3 = false;    // ISO_Level3_Shift (AltGr)
    bool superLeft = false;
    bool superRight = false;
    bool fn = false;  // XF86Fn

    bool operator==(const HeldKeys&) const = default;
};

// The held modifiers among the keysyms of the keys that are down.
HeldKeys HeldFromKeysyms(std::span<const Keysym> down);

// A key that the monitor reads as a modifier change rather than a key press.
bool IsModifierKeysym(Keysym key);

// Whether key is one of trigger code's own keys. Code 3 is XF86Fn when the keymap
// has it, else Super_R. Code 4 is the right Alt (Alt_R or Meta_R) when the keymap has
// it, else AltGr (ISO_Level3_Shift): on layouts that type @, € or { with AltGr, it
// would start a hold with each of them. Unknown codes have no keys.
bool IsTriggerKey(Keysym key, int32_t code, KeymapKeys keymap);

// Whether the trigger counts as held in this state of the modifiers.
bool IsTriggerHeld(const HeldKeys& held, int32_t code, KeymapKeys keymap);

// Shift or Super is down, or Alt (either Alt or AltGr) unless the trigger is 4;
// Control never counts, and neither does the trigger's own key (Super_R for code 3
// without XF86Fn, the right Alt or AltGr for code 4).
bool HasOtherModifiers(const HeldKeys& held, int32_t code, KeymapKeys keymap);

// What one modifier change means for the core.
enum class ModifierEvent { Nothing, TriggerDown, TriggerUp, Chord };

struct ModifierStep {
    ModifierEvent event = ModifierEvent::Nothing;
    bool triggerActive = false;  // the state after the change

    bool operator==(const ModifierStep&) const = default;
};

// One modifier key went down or up (key), leaving the modifiers in state held.
// triggerActive says whether a trigger press has been reported and not released.
// A chord (another modifier with the trigger) is reported as a key press that is not
// Escape; for codes 1, 2 and 4 only the trigger's own key can start a press.
ModifierStep OnModifierChange(const HeldKeys& held, Keysym key, int32_t code, KeymapKeys keymap, bool triggerActive);

// What one raw key event means for the core: a modifier change, or the press of
// another key (Escape or not).
struct RawKeyStep {
    ModifierEvent modifier = ModifierEvent::Nothing;
    bool otherKey = false;
    bool escape = false;

    bool operator==(const RawKeyStep&) const = default;
};

// The keys that are down and whether a trigger press is in progress, followed from
// raw key events. Auto-repeat is not a new press: an event flagged as a repeat, or
// a press of a key that is already down (raw events need not carry the flag), only
// keeps the key down. Lives on the input monitor's thread.
class RawKeys {
public:
    explicit RawKeys(int32_t code) : code_(code) {}

    // Selects the trigger (kTriggerKeys code); a different one forgets a press in
    // progress.
    void SetCode(int32_t code);
    // Forgets a press in progress without reporting its release.
    void ForgetPress() { triggerActive_ = false; }
    void SetDown(uint32_t keycode, bool down);
    bool IsDown(uint32_t keycode) const { return keycode < down_.size() && down_.test(keycode); }
    bool TriggerActive() const { return triggerActive_; }

    // One raw key event; keysymOf gives a keycode's keysym in the current keymap.
    RawKeyStep OnKey(uint32_t keycode, bool press, bool repeatFlag, const std::function<Keysym(uint32_t)>& keysymOf,
                     KeymapKeys keymap);

private:
    int32_t code_;
    bool triggerActive_ = false;
    std::bitset<256> down_;
};

// Mouse buttons that count as a press while the trigger is held: every button but
// the wheel's (4 to 7).
bool IsMouseButtonPress(int button);

}  // namespace orvane::platform::desktop
