// The dashboard's window: a GTK window holding a WebKitGTK web view on the
// dashboard's loopback address. The web engine is large and most runs never show the
// window, so it lives in a module of its own (orvane-dashboard.so, dashboard_view.cpp)
// that LoadDashboardWindow loads at the first opening; the idle program carries no
// web engine. Once made, the window is only hidden and shown again with its page as
// it was. Navigation stays on the local server (http and https on 127.0.0.1 and
// localhost); other web addresses go to the default browser and anything else is
// refused. Closing the window hides it; Ctrl+Q quits the program and Ctrl+W hides the
// window. The theme ("dark", "light", anything else follows the desktop) and the
// glass hint follow SetAppearance: with glass and a compositor the window is
// translucent and the page is told so by a user script run at document start.
//
// Main thread only: loaded, created, used and destroyed there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct _GtkWindow GtkWindow;

namespace orvane::platform::desktop {

enum class Navigation { Stay, Browser, Refuse };

// Where a navigation to uri goes: the empty address and http or https on 127.0.0.1
// or localhost stay in the window, other http and https addresses go to the browser,
// every other address (file:, data:, about:, ...) is refused.
Navigation NavigationFor(std::string_view uri);

// An http or https address with a host: what the desktop hands to the browser.
bool IsWebAddress(std::string_view uri);

// The user script that tells the page whether the translucent backdrop shows and
// whether transparency is to be reduced.
std::string PageHintScript(bool vibrancy, bool reduceTransparency);

// The window's fixed measures.
inline constexpr int kDashboardWidth = 1020;
inline constexpr int kDashboardHeight = 700;
inline constexpr int kDashboardMinWidth = 780;
inline constexpr int kDashboardMinHeight = 540;

class DashboardWindow {
public:
    struct Hooks {
        std::function<void(const std::string& uri)> browser;  // shows an outside address
        std::function<void()> quit;                           // Ctrl+Q
        // The time of a presentation request, as the display's window manager wants it
        // (the X server's, so that it sees a fresh request); empty for the toolkit's
        // current time.
        std::function<uint32_t(GtkWindow* window)> presentTime;
    };

    virtual ~DashboardWindow() = default;

    // Shows the window raised and focused. The first opening creates it and loads
    // url (nothing when url is empty); later ones show the page as it was.
    virtual void Open(const std::string& url) = 0;
    // Applied at once when the window exists, else when it is created.
    virtual void SetAppearance(std::string theme, std::string uiStyle) = 0;
};

// The module's file name, and where an installed program finds it from its own
// folder (the build tree keeps it next to the program).
inline constexpr const char* kDashboardModuleName = "orvane-dashboard.so";
std::string DashboardModulePath();

// Loads the module at path (kept loaded for the rest of the run) and makes the
// window. Errors: the loader's message, or "no dashboard window in <path>".
base::Expected<std::unique_ptr<DashboardWindow>> LoadDashboardWindow(const std::string& path,
                                                                     DashboardWindow::Hooks hooks);

}  // namespace orvane::platform::desktop

// The module's one entry point: a new window (owned by the caller) with hooks.
extern "C" orvane::platform::desktop::DashboardWindow* orvane_dashboard_window_new(
    const orvane::platform::desktop::DashboardWindow::Hooks* hooks);
