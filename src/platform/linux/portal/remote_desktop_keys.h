// The paste chord through a RemoteDesktop session: the key sender of insertion on
// desktops that keep the keyboard to themselves. It pastes and cannot type (the
// desktops drop every keysym their layout lacks), so a dictation always goes by
// the clipboard.
#pragma once

#include <functional>
#include <string_view>

#include "platform/linux/inserter.h"
#include "platform/linux/portal/remote_desktop.h"

namespace orvane::platform::desktop {

// Thread-safe, as the session is.
class RemoteDesktopKeys final : public KeySender {
public:
    // focused tells the focused application (from the accessibility bus); without
    // it the application is unknown and the field's role alone picks the chord.
    explicit RemoteDesktopKeys(RemoteDesktop& session, std::function<FocusedApp()> focused = {});

    FocusedApp Focused() override;
    void Paste(PasteMethod method) override;
    bool CanType() override { return false; }
    size_t Type(std::string_view text) override;

private:
    RemoteDesktop& session_;
    const std::function<FocusedApp()> focused_;
};

// The key events of a paste chord, by keysym: the modifiers down, the key, the
// modifiers up in reverse order. Empty for TypeText.
std::vector<KeysymEvent> PasteChord(PasteMethod method);

}  // namespace orvane::platform::desktop
