// How the HUD's window is put on the screen, which only the back end knows: an X11
// popup that the program places itself, or a Wayland layer surface that the
// compositor places. The window and its drawing are HudWindow's. Main thread only.
#pragma once

#include "platform/linux/hud_model.h"

typedef struct _GtkWindow GtkWindow;

namespace orvane::platform::desktop {

class HudSurface {
public:
    virtual ~HudSurface() = default;

    // Whether the window is made as a popup rather than a top-level window.
    virtual bool Popup() const = 0;
    // Gives the new window (not yet realized) its place among the desktop's windows.
    virtual void Prepare(GtkWindow* window) = 0;
    // Puts the window, width by height pixels, at position; at each update that
    // changes its size or state, and every now and then while it shows.
    virtual void Place(GtkWindow* window, int width, int height, HudPosition position) = 0;
    // The window has just been shown again.
    virtual void Shown(GtkWindow* window) = 0;
};

}  // namespace orvane::platform::desktop
