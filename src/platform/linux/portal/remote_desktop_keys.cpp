/*
 * Turns a paste method into keysym events and hands them to the RemoteDesktop session in one
 * SendKeys call. Asking for the focused application goes to the callback given at construction,
 * and typing reports that nothing was typed.
 */
#include "platform/linux/portal/remote_desktop_keys.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <utility>

namespace orvane::platform::desktop {

// CtrlShiftV gives six events: Control_L, Shift_L and v down, then v, Shift_L and Control_L up.
std::vector<KeysymEvent> PasteChord(PasteMethod method) {
    std::vector<uint32_t> held;
    uint32_t key = XKB_KEY_v;
    switch (method) {
        case PasteMethod::CtrlV:
            held = {XKB_KEY_Control_L};
            break;
        case PasteMethod::CtrlShiftV:
            held = {XKB_KEY_Control_L, XKB_KEY_Shift_L};
            break;
        case PasteMethod::ShiftInsert:
            held = {XKB_KEY_Shift_L};
            key = XKB_KEY_Insert;
            break;
        case PasteMethod::TypeText:
            return {};
    }
    std::vector<KeysymEvent> events;
    for (uint32_t keysym : held) events.push_back({keysym, true});
    events.push_back({key, true});
    events.push_back({key, false});
    for (auto it = held.rbegin(); it != held.rend(); ++it) events.push_back({*it, false});
    return events;
}

// The session is held by reference, so it must outlive this object.
RemoteDesktopKeys::RemoteDesktopKeys(RemoteDesktop& session, std::function<FocusedApp()> focused)
    : session_(session), focused_(std::move(focused)) {}

FocusedApp RemoteDesktopKeys::Focused() {
    return focused_ ? focused_() : FocusedApp{};
}

// TypeText yields an empty list, so no key is pressed for it.
void RemoteDesktopKeys::Paste(PasteMethod method) {
    (void)session_.SendKeys(PasteChord(method));
}

size_t RemoteDesktopKeys::Type(std::string_view) {
    return 0;
}

}  // namespace orvane::platform::desktop
