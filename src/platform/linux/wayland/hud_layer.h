// The HUD as a layer-shell surface, where GTK runs on Wayland and the compositor
// offers zwlr_layer_shell_v1: an overlay that the compositor itself places, centred
// at the bottom or top edge of the output it chooses (the focused one: a Wayland
// client cannot see where the pointer is), inside the room that panels leave free,
// and that never takes the keyboard focus, so that no key press or release is
// taken from the focused application. Main thread only.
#pragma once

#include <memory>

#include "platform/linux/hud_surface.h"

namespace orvane::platform::desktop {

// Null where no layer surface can be made: on X11 displays, and on compositors
// without the protocol.
std::unique_ptr<HudSurface> NewHudLayer();

}  // namespace orvane::platform::desktop
