// The recording HUD as data: what the core last sent, the animation and hover state,
// and the pure computation of everything the window draws (panel size and place,
// rectangles, bar heights, colours, texts, button hit areas). The window only
// renders a HudLayout and feeds pointer and timer events back in.
//
// Coordinates: pixels with the origin at the top-left corner, y growing downwards,
// as X11 and Cairo have them. The panel always has its dark look, whatever the
// desktop's theme; only the glass or plain style changes its colours.
//
// Plain data without locks: owned and used by the HUD window on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace orvane::platform::desktop {

struct HudRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Half-open on both axes, so that neighbouring rectangles never both contain a point.
    bool Contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    HudRect Inset(double d) const { return {x + d, y + d, width - 2 * d, height - 2 * d}; }
    bool operator==(const HudRect&) const = default;
};

// sRGB with straight alpha, each 0..1.
struct HudColor {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 0;

    bool operator==(const HudColor&) const = default;
};

// "top" and "hidden"; every other value (the empty one included) is Bottom.
enum class HudPosition { Bottom, Top, Hidden };
HudPosition ParseHudPosition(std::string_view position);

// One monitor: where it is, and the part of it that panels and docks leave free.
// Each monitor has a work area of its own: the desktop's one rectangle
// (_NET_WORKAREA) spans every monitor and says nothing of a second one's panels.
struct HudMonitor {
    HudRect geometry;
    HudRect workArea;
};

// The screen as the placement sees it at one update.
struct HudScreen {
    std::vector<HudMonitor> monitors;  // in the display's order
    int primary = 0;                   // index into monitors
    std::optional<std::pair<double, double>> pointer;
};

// The HUD's distance from the edge of the work area it sits at: 14 below the top for
// "top", else 18 above the bottom.
double HudEdgeMargin(HudPosition position);

// The top-left corner of a panel of the given size: on the first monitor that holds
// the pointer (else the primary, else the first), centred across its work area, 18
// above its bottom or 14 below its top. nullopt without monitors or when hidden.
std::optional<std::pair<double, double>> PlaceHud(const HudScreen& screen, double width, double height,
                                                  HudPosition position);

// The usable part of one monitor: its work area, cut to the monitor, or the whole
// monitor when the work area misses it.
HudRect MonitorWorkArea(const HudMonitor& monitor);

// Window opacity while fading in: 0 at the moment of showing, 1 after 0.12 s.
double HudFadeAlpha(double secondsSinceShown);

// Measures one line of text in the HUD's font: its width in pixels.
using HudTextWidth = std::function<double(std::string_view text)>;

// The band of recognised words: at most this wide, its text kept this far from its
// ends, this tall, and this far from the pill.
inline constexpr double kHudWordsMaxWidth = 520;
inline constexpr double kHudWordsPadding = 12;
inline constexpr double kHudWordsHeight = 28;
inline constexpr double kHudWordsGap = 6;

// The newest of the words that fit in maxWidth pixels as one line. The words are
// taken with each run of white space made one space and none at the ends (invalid
// UTF-8 reads as U+FFFD); they come back whole when they fit, else as "…" followed
// by the longest end of whole characters (grapheme clusters) that fits with it,
// without a space after the "…". "…" alone when not even the last character fits
// beside it, and "" when the words are empty or not even "…" fits.
std::string FitHudWords(std::string_view words, double maxWidth, const HudTextWidth& width);

// The window the HUD draws in: the pill, and the band of words on the side of the
// pill that faces the middle of the screen (above it at the bottom, below it at the
// top), both centred across the window. Window coordinates.
struct HudFrame {
    double width = 0;
    double height = 0;
    double pillX = 0;  // the pill's top-left corner
    double pillY = 0;
    std::optional<HudRect> words;  // the band, when there are words to show

    bool operator==(const HudFrame&) const = default;
};

// The frame for a pill of pillWidth (HudModel::kHeight high) and words of
// wordsWidth pixels (nullopt: none shown): the band is the words' width plus the
// padding on both sides, never wider than kHudWordsMaxWidth.
HudFrame LayoutHudFrame(double pillWidth, std::optional<double> wordsWidth, HudPosition position);

enum class HudButtonKind { Cancel, Stop };

struct HudButton {
    HudButtonKind kind = HudButtonKind::Cancel;
    HudRect rect;   // the hit area and the circle drawn in it
    HudColor fill;  // the circle, brighter while hovered
    HudRect glyph;  // the cross's corners, or the stop square
    HudColor glyphColor{};
    double glyphLine = 0;    // the cross's stroke width (round caps)
    double glyphRadius = 0;  // the stop square's corner radius
    bool hovered = false;

    bool operator==(const HudButton&) const = default;
};

// The band of recognised words as drawn, in window coordinates.
struct HudWordsBand {
    HudRect rect;  // the background, inset by half a stroke
    double radius = 0;
    HudColor fill;
    HudColor stroke;
    std::string text;  // one line at the rectangle's top, the newest words that fit
    HudRect textRect;
    HudColor textColor;
};

// Everything one frame draws, in drawing order: the band of words in window
// coordinates, then the pill and what it holds in pill coordinates (the window's
// coordinates moved by frame.pillX and frame.pillY).
struct HudLayout {
    int32_t state = 0;  // 1..5
    double width = 0;   // the pill's
    double height = 0;

    HudFrame frame;
    std::optional<HudWordsBand> words;

    HudRect pill;  // the background, inset by half a stroke
    double pillRadius = 0;
    HudColor fill;
    HudColor stroke;
    double strokeWidth = 1;
    // Glass style: a white sheen from sheenTop at the top of sheenRect to sheenBottom
    // at its bottom, clipped to the pill.
    bool sheen = false;
    HudRect sheenRect;
    HudColor sheenTop;
    HudColor sheenBottom;

    HudColor accent;
    std::optional<HudRect> halo;  // a pulsing ring behind the dot while recording
    HudColor haloColor;
    HudRect dot;

    std::vector<HudRect> bars;  // nine bars, or none
    HudColor barColor;
    double barRadius = 1.5;

    std::string text;
    HudRect textRect;  // one line at the rectangle's top, truncated at the end
    HudColor textColor;

    std::optional<HudButton> stop;
    std::optional<HudButton> cancel;
};

// Font facts the layout needs from the renderer.
inline constexpr double kHudFontSize = 12.5;  // pixels, medium weight, tabular digits

class HudModel {
public:
    static constexpr double kHeight = 44;
    static constexpr float kInitialBand = 0.08f;

    // Applies an update from the core. State 0 (or the position "hidden") hides the
    // HUD and leaves the rest as it was; otherwise the state, title, elapsed time,
    // the bands (each clamped to 0.05..1) and the words are taken. The words (the
    // core's subtitle) show while recording, in states 1 and 2.
    void Update(int32_t state, std::string title, const HudBands& bands, int64_t elapsedSec, std::string words = {});
    // How the words are measured; without it no words show.
    void SetTextWidth(HudTextWidth width);
    void SetPosition(HudPosition position) { position_ = position; }
    HudPosition Position() const { return position_; }
    void SetGlass(bool glass) { glass_ = glass; }
    bool Glass() const { return glass_; }

    // Shown: the last update had a visible state and the position is not "hidden".
    bool Visible() const { return visible_; }
    int32_t State() const { return state_; }

    // One animation step (every 1/30 s while shown): the phase advances by 0.14 and
    // each drawn bar moves 42% of the way to its target.
    void Tick();

    // The pointer moved to (x, y) in window coordinates, or left the window (nullopt).
    // True when a button's hover state changed, that is, when a redraw is due.
    bool SetPointer(std::optional<std::pair<double, double>> point);

    // The button a click at (x, y) in window coordinates presses: cancel in states 1
    // and 2, otherwise stop in state 2; nullopt elsewhere.
    std::optional<HudButtonKind> Hit(double x, double y) const;

    // Panel width for the current state: 228, 296, 248, and for messages the title's
    // UTF-16 length x 6.8 + 60 within 168..360.
    double Width() const;
    // The window around the pill and the words shown now.
    HudFrame Frame() const;
    // The words shown now, as drawn (see FitHudWords); empty when none show.
    std::string Words() const;

    // The frame to draw; textHeight is the font's line height in pixels.
    HudLayout Layout(double textHeight) const;

    // The line of text: the elapsed time while recording, else the title.
    std::string Text() const;

    double Phase() const { return phase_; }
    const HudBands& DisplayBands() const { return displayBands_; }

private:
    std::optional<HudRect> cancelRect() const;
    std::optional<HudRect> stopRect() const;
    // The point in pill coordinates.
    std::pair<double, double> inPill(double x, double y) const;
    void fitWords();

    bool visible_ = false;
    HudPosition position_ = HudPosition::Bottom;
    bool glass_ = true;
    int32_t state_ = 0;
    std::string title_;
    std::string words_;
    HudTextWidth textWidth_;
    std::string fitted_;  // words_ as they fit the band
    double fittedWidth_ = 0;
    int64_t elapsedSec_ = 0;
    HudBands bands_{kInitialBand, kInitialBand, kInitialBand, kInitialBand, kInitialBand,
                    kInitialBand, kInitialBand, kInitialBand, kInitialBand};
    HudBands displayBands_ = bands_;
    double phase_ = 0;
    bool hoverCancel_ = false;
    bool hoverStop_ = false;
};

}  // namespace orvane::platform::desktop
