// The virtual display as the window tests see it: its top-level windows, pictures of
// them to compare with what the layout says, the work area a window manager would
// publish, a compositing manager's selection, and the PNG files people look at.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/hud_model.h"
#include "platform/linux/x11/x11.h"

namespace orvane::platform::desktop::testing {

// Pixels as the X server holds them: ARGB, premultiplied, alpha 1 for windows
// without an alpha channel.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;

    // The colour at (x, y) with straight alpha.
    HudColor At(int x, int y) const;
};

// Top over bottom, both with straight alpha.
HudColor Over(const HudColor& top, const HudColor& bottom);
// Whether two colours agree within tolerance on every channel (0..1 scale).
bool Near(const HudColor& a, const HudColor& b, double tolerance = 3.0 / 255);
std::string Describe(const HudColor& c);

struct TopLevel {
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool mapped = false;
    bool overrideRedirect = false;
};

// A connection of the test's own to the display.
class Screen {
public:
    Screen();
    bool Ok() const { return display_ != nullptr; }
    Display* display() const { return display_.get(); }

    int Width() const;
    int Height() const;

    // The top-level window whose WM_WINDOW_ROLE is role, or whose title is title and
    // _NET_WM_PID is pid.
    std::optional<TopLevel> FindByRole(const std::string& role);
    std::optional<TopLevel> FindByTitle(const std::string& title, int64_t pid);
    std::optional<TopLevel> Refresh(unsigned long window);
    // The smallest size the window asks the window manager for; (0, 0) when none.
    std::pair<int, int> MinimumSize(unsigned long window);

    // What the screen shows in the rectangle, and what a window holds itself (with
    // its alpha channel when it has one).
    std::optional<Image> Capture(int x, int y, int width, int height);
    std::optional<Image> CaptureWindow(unsigned long window);
    // What the screen shows in the rectangle once something is drawn there and it has
    // stayed the same for `settle`; nullopt when that does not happen within timeout.
    std::optional<Image> CaptureDrawn(int x, int y, int width, int height, std::chrono::nanoseconds timeout,
                                      std::chrono::milliseconds settle = std::chrono::milliseconds(100));

    // Paints the desktop behind every window in one colour (0xRRGGBB).
    void PaintDesktop(unsigned long rgb);
    // Publishes _NET_WORKAREA for desktop 0 as a window manager would; Clear removes it.
    void SetWorkArea(long x, long y, long width, long height);
    void ClearWorkArea();
    // Takes or gives up the compositing manager's selection of screen 0, as a
    // compositor starting or ending would.
    void ClaimCompositor();
    void ReleaseCompositor();

    // Asks the window to close, as a window manager's close button does.
    void RequestClose(unsigned long window);
    void MovePointer(int x, int y);

private:
    DisplayPtr display_;
    unsigned long compositorOwner_ = 0;
};

// Where no window manager runs, one that publishes the work area announces itself
// (_NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED) for as long as this object lives: the
// toolkit reads _NET_WORKAREA only from a window manager that says it sets it, and
// it looks for one at most every 15 seconds, so this comes before the toolkit starts.
// Under a real window manager it does nothing.
class WindowManagerStandIn {
public:
    WindowManagerStandIn();

private:
    DisplayPtr display_;
};

// test-output/screenshots/desktop/ of the source tree, created when missing.
std::filesystem::path ScreenshotDir();
bool SavePNG(const Image& image, const std::filesystem::path& path);

}  // namespace orvane::platform::desktop::testing
