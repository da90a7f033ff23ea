#include "platform/linux/wayland/hud_layer.h"

#include <gtk-layer-shell/gtk-layer-shell.h>

namespace orvane::platform::desktop {

namespace {

class HudLayer final : public HudSurface {
public:
    bool Popup() const override { return false; }

    // Overlay layer, no keyboard interactivity, no exclusive zone, namespace "orvane-hud".
    void Prepare(GtkWindow* window) override {
        gtk_layer_init_for_window(window);
        gtk_layer_set_namespace(window, "orvane-hud");
        gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
        gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        // Placed within the work area of the others' exclusive zones, reserving none.
        gtk_layer_set_exclusive_zone(window, 0);
    }

    // Anchored to the top or the bottom edge, centred, the edge margin from it.
    void Place(GtkWindow* window, int, int, HudPosition position) override {
        const bool top = position == HudPosition::Top;
        const int margin = static_cast<int>(HudEdgeMargin(position));
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, top);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
        gtk_layer_set_margin(window, top ? GTK_LAYER_SHELL_EDGE_TOP : GTK_LAYER_SHELL_EDGE_BOTTOM, margin);
        gtk_layer_set_margin(window, top ? GTK_LAYER_SHELL_EDGE_BOTTOM : GTK_LAYER_SHELL_EDGE_TOP, 0);
    }

    void Shown(GtkWindow*) override {}
};

}  // namespace

std::unique_ptr<HudSurface> NewHudLayer() {
    if (!gtk_layer_is_supported()) return nullptr;
    return std::make_unique<HudLayer>();
}

}  // namespace orvane::platform::desktop
