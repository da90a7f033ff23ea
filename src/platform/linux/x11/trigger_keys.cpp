/*
 * Turns raw key events into trigger presses, releases and chords. RawKeys::OnKey records which
 * keycodes are down and, when a modifier changes, works out the modifier state afresh from the
 * keysyms of the keys that are down. OnModifierChange then weighs that state against the stored
 * triggerActive_ and returns both the event to report and the flag's next value. The free
 * functions keep no state of their own, so everything that lasts between events is in RawKeys.
 */
#include "platform/linux/x11/trigger_keys.h"

#include <X11/keysym.h>

#include <vector>

namespace orvane::platform::desktop {

HeldKeys HeldFromKeysyms(std::span<const Keysym> down) {
    HeldKeys held;
    for (Keysym key : down) {
        switch (key) {
            case XK_Control_L:
                held.controlLeft = true;
                break;
            case XK_Control_R:
                held.controlRight = true;
                break;
            case XK_Shift_L:
            case XK_Shift_R:
                held.shift = true;
                break;
            case XK_Alt_L:
            case XK_Meta_L:
                held.altLeft = true;
                break;
            case XK_Alt_R:
            case XK_Meta_R:
                held.altRight = true;
                break;
            case XK_ISO_Level3_Shift:
                held.level3 = true;
                break;
            case XK_Super_L:
                held.superLeft = true;
                break;
            case XK_Super_R:
                held.superRight = true;
                break;
            case kKeysymFn:
                held.fn = true;
                break;
            default:
                break;
        }
    }
    return held;
}

bool IsModifierKeysym(Keysym key) {
    switch (key) {
        case XK_Control_L:
        case XK_Control_R:
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
        case XK_ISO_Level3_Shift:
        case kKeysymFn:
            return true;
        default:
            return false;
    }
}

bool IsTriggerKey(Keysym key, int32_t code, KeymapKeys keymap) {
    switch (code) {
        case 0:
            return key == XK_Control_L || key == XK_Control_R;
        case 1:
            return key == XK_Control_L;
        case 2:
            return key == XK_Control_R;
        case 3:
            return key == (keymap.fn ? kKeysymFn : XK_Super_R);
        case 4:
            // The comparison binds tighter than the conditional: with a right Alt in the keymap
            // either of its keysyms matches, and ISO_Level3_Shift counts only without one.
            return keymap.altRight ? key == XK_Alt_R || key == XK_Meta_R : key == XK_ISO_Level3_Shift;
        default:
            return false;
    }
}

bool IsTriggerHeld(const HeldKeys& held, int32_t code, KeymapKeys keymap) {
    switch (code) {
        case 0:
            return held.controlLeft || held.controlRight;
        case 1:
            return held.controlLeft;
        case 2:
            return held.controlRight;
        case 3:
            return keymap.fn ? held.fn : held.superRight;
        case 4:
            return keymap.altRight ? held.altRight : held.level3;
        default:
            return false;
    }
}

bool HasOtherModifiers(const HeldKeys& held, int32_t code, KeymapKeys keymap) {
    // With XF86Fn in the keymap, code 3 means Fn, so Super_R is an ordinary modifier and makes a
    // chord with it.
    const bool superRightIsTrigger = code == 3 && !keymap.fn;
    const bool super = held.superLeft || (held.superRight && !superRightIsTrigger);
    // Code 4 leaves out both right Alt and AltGr, whichever of them the keymap makes the trigger;
    // left Alt still makes a chord.
    const bool alt = code == 4 ? held.altLeft : (held.altLeft || held.altRight || held.level3);
    return held.shift || super || alt;
}

ModifierStep OnModifierChange(const HeldKeys& held, Keysym key, int32_t code, KeymapKeys keymap, bool triggerActive) {
    const bool isHeld = IsTriggerHeld(held, code, keymap);
    const bool chord = HasOtherModifiers(held, code, keymap);
    if (isHeld && !triggerActive) {
        const bool ownKeyOnly = code == 1 || code == 2 || code == 4;
        // With code 1, holding Control_L and then letting go of Shift leaves Control_L held alone;
        // as the changed key is Shift, no press starts. Codes 0 and 3 have no such test, so there
        // the same release gives TriggerDown.
        if (ownKeyOnly && !IsTriggerKey(key, code, keymap)) return {ModifierEvent::Nothing, false};
        // The press never becomes active, so letting go of the trigger afterwards reports no
        // TriggerUp.
        if (chord) return {ModifierEvent::Chord, false};
        return {ModifierEvent::TriggerDown, true};
    }
    // For code 0 this waits until both Controls are up, since either one keeps the trigger held.
    if (!isHeld && triggerActive) return {ModifierEvent::TriggerUp, false};
    // The trigger stays active through a chord, so its TriggerUp still follows. A further modifier
    // change while another modifier is down reports Chord again.
    if (isHeld && triggerActive && chord) return {ModifierEvent::Chord, true};
    return {ModifierEvent::Nothing, triggerActive};
}

void RawKeys::SetCode(int32_t code) {
    // The same trigger set again (the program does so whenever a setting is saved)
    // is no change: a press in progress stays, or its release would never be told.
    if (code == code_) return;
    code_ = code;
    triggerActive_ = false;
}

void RawKeys::SetDown(uint32_t keycode, bool down) {
    // The set holds keycodes 0 to 255, and bitset::set throws beyond its size, so larger ones are
    // dropped.
    if (keycode < down_.size()) down_.set(keycode, down);
}

RawKeyStep RawKeys::OnKey(uint32_t keycode, bool press, bool repeatFlag,
                          const std::function<Keysym(uint32_t)>& keysymOf, KeymapKeys keymap) {
    if (keycode >= down_.size()) return {};
    // Must be read before the set is updated, or every press would look like a repeat. A release
    // is never a repeat, whatever its flag.
    const bool repeat = press && (repeatFlag || down_.test(keycode));
    down_.set(keycode, press);
    if (repeat) return {};
    const Keysym keysym = keysymOf(keycode);
    if (IsModifierKeysym(keysym)) {
        std::vector<Keysym> held;
        for (size_t kc = 0; kc < down_.size(); ++kc) {
            if (down_.test(kc)) held.push_back(keysymOf(static_cast<uint32_t>(kc)));
        }
        const ModifierStep step = OnModifierChange(HeldFromKeysyms(held), keysym, code_, keymap, triggerActive_);
        triggerActive_ = step.triggerActive;
        return {.modifier = step.event};
    }
    // The release is already recorded in down_; only presses of ordinary keys are reported.
    if (!press) return {};
    return {.otherKey = true, .escape = keysym == XK_Escape};
}

bool IsMouseButtonPress(int button) {
    // Buttons 1 to 3 and 8 upwards count; 0 and negative numbers do not.
    return button >= 1 && (button < 4 || button > 7);
}

}  // namespace orvane::platform::desktop
