// The recording HUD on screen: a window that renders HudModel with Cairo, put on the
// screen by the back end's HudSurface: on X11 a popup (override-redirect: no
// decoration, never focused, never activating anything) on the monitor under the
// pointer inside the desktop's work area; on Wayland, where the compositor offers it,
// a layer-shell surface that the compositor places. With a compositor (an
// RGBA visual and a compositing manager) it has the glass style's translucent
// colours; otherwise the plain style, the window cut to the pill's shape. While
// recording, a band beside the pill shows the words recognised so far; clicks pass
// through it. The animation timer (1/30 s) runs only while the HUD shows. A click on a button goes
// to the core through the Dispatcher's action queue.
//
// Main thread only: created, used and destroyed there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatcher.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/hud_model.h"
#include "platform/linux/hud_surface.h"

typedef struct _cairo cairo_t;
typedef struct _GtkWidget GtkWidget;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoLayout PangoLayout;

namespace orvane::platform::desktop {

// Draws a HudLayout; shared by the window and the frame-cost benchmark. The font is
// the desktop's sans serif at 12.5 pixels, medium weight, with tabular digits.
class HudPainter {
public:
    HudPainter();
    ~HudPainter();
    HudPainter(const HudPainter&) = delete;
    HudPainter& operator=(const HudPainter&) = delete;

    // The font's line height in pixels, for HudModel::Layout.
    double TextHeight() const { return textHeight_; }
    // The width of one line of text in pixels, for HudModel::SetTextWidth.
    double TextWidth(std::string_view text) const;
    // Renders the frame over whatever cr holds (the window clears it first).
    void Draw(cairo_t* cr, const HudLayout& layout) const;

private:
    PangoFontDescription* font_;
    PangoLayout* measure_;  // set up as the words are drawn
    double textHeight_ = 0;
};

class HudWindow {
public:
    HudWindow(Dispatcher& events, std::unique_ptr<HudSurface> surface);
    ~HudWindow();
    HudWindow(const HudWindow&) = delete;
    HudWindow& operator=(const HudWindow&) = delete;

    // An update from the core (state code, see HudStateCode): shows, updates or
    // hides the HUD, with the words recognised so far beside it while recording. The
    // window is created at the first update that shows it.
    void Update(int32_t state, std::string title, std::string words, const HudBands& bands, int64_t elapsedSec);
    // "top", "bottom" or "hidden"; the next update applies it.
    void SetPosition(HudPosition position);
    // Whether the user-interface style asks for glass; it shows only with a compositor.
    void SetGlassStyle(bool glass);

    HudPosition Position() const { return model_.Position(); }
    bool Visible() const { return model_.Visible(); }
    // Whether the animation timer runs.
    bool Animating() const { return timer_ != 0; }

private:
    void ensureWindow();
    void applyVisual();
    void applyShape();
    void place();
    void show();
    void hide();
    void tick();
    void onCompositedChanged();
    void onPointer(std::optional<std::pair<double, double>> point);
    void onClick(double x, double y);

    Dispatcher& events_;
    HudModel model_;
    std::optional<HudPainter> painter_;  // with the window: fonts load at the first showing
    bool glassStyle_ = true;
    bool composited_ = false;
    const std::unique_ptr<HudSurface> surface_;

    GtkWidget* window_ = nullptr;  // owned; destroyed with the HUD
    SignalConnection compositedChanged_;
    unsigned timer_ = 0;
    HudFrame frame_;  // the window as last placed, empty before the first placement
    std::chrono::steady_clock::time_point shownAt_{};
    std::chrono::steady_clock::time_point placedAt_{};
};

}  // namespace orvane::platform::desktop
