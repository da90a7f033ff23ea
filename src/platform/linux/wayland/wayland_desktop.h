// The Wayland back end as the desktop layer sees it: what the compositor offers,
// and the clipboard and key sender built on it. No Wayland header is needed to use it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/linux/inserter.h"

namespace orvane::platform::desktop {

// What the compositor's globals offer the program.
struct WaylandOffers {
    bool virtualKeyboard = false;   // zwp_virtual_keyboard_v1: pasting and typing
    std::string dataControl;        // "ext_data_control_v1", "zwlr_data_control_v1" or empty
    bool foreignToplevels = false;  // the focused window's app id and title
    bool layerShell = false;        // a HUD above every window
    bool inputMethod = false;       // zwp_input_method_v2
};

namespace wayland {
class Connection;
class InputMethod;
class VirtualKeyboard;
}  // namespace wayland

// Thread-safe. Errors of Connect: "cannot connect to the Wayland compositor".
class WaylandDesktop {
public:
    // display: a socket name or path, empty for WAYLAND_DISPLAY.
    static base::Expected<std::unique_ptr<WaylandDesktop>> Connect(const std::string& display = "",
                                                                   FieldInputBounds fieldInput = {});
    ~WaylandDesktop();

    const WaylandOffers& Offers() const { return offers_; }
    // Null where the compositor lacks what they need.
    InsertionClipboard* Clipboard() { return clipboard_.get(); }
    KeySender* Keys();
    FieldInput* Field();
    // The focused window's app id (its title when it has none); empty when unknown.
    std::string ActiveAppName();
    // How many keymaps the key sender has uploaded.
    size_t KeymapUploads();
    // How often the input method waited for a field until its bound had passed.
    size_t FieldTimeouts();

private:
    WaylandDesktop(std::unique_ptr<wayland::Connection> connection, FieldInputBounds fieldInput);

    std::unique_ptr<wayland::Connection> connection_;
    WaylandOffers offers_;
    std::unique_ptr<InsertionClipboard> clipboard_;
    std::unique_ptr<wayland::VirtualKeyboard> keys_;
    std::unique_ptr<wayland::InputMethod> field_;
};

}  // namespace orvane::platform::desktop
