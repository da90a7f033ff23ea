// The HUD as a layer-shell surface, where GTK runs on Wayland and the compositor
// offers zwlr_layer_shell_v1: an overlay that the compositor itself places, centred
// at the bottom or top edge of the output it chooses (the focused one: a Wayland
// client cannot see where the pointer is), inside the room that panels leave free,
// and that never takes the keyboard focus, so that no key press or release is
// taken from the focused application. Main thread only.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace orvane::platform::desktop {

// Whether a HUD window made now becomes a layer surface.
bool HudLayerAvailable();

// Makes window (a top-level window, not yet realized) the HUD's layer surface:
// overlay layer, no keyboard interactivity, no exclusive zone, namespace "orvane-hud".
void MakeHudLayer(GtkWindow* window);

// Anchors the surface to the top or the bottom edge, centred, margin pixels from it.
void AnchorHudLayer(GtkWindow* window, bool top, int margin);

}  // namespace orvane::platform::desktop
