#include "platform/linux/wayland/hud_layer.h"

#include <gtk-layer-shell/gtk-layer-shell.h>

namespace orvane::platform::desktop {

bool HudLayerAvailable() {
    // False on X11 displays and on compositors without the protocol.
    return gtk_layer_is_supported();
}

void MakeHudLayer(GtkWindow* window) {
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "orvane-hud");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    // Placed within the work area of the others' exclusive zones, reserving none.
    gtk_layer_set_exclusive_zone(window, 0);
}

void AnchorHudLayer(GtkWindow* window, bool top, int margin) {
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, top);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
    gtk_layer_set_margin(window, top ? GTK_LAYER_SHELL_EDGE_TOP : GTK_LAYER_SHELL_EDGE_BOTTOM, margin);
    gtk_layer_set_margin(window, top ? GTK_LAYER_SHELL_EDGE_BOTTOM : GTK_LAYER_SHELL_EDGE_TOP, 0);
}

}  // namespace orvane::platform::desktop
