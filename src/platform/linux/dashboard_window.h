// The dashboard's window: a GTK window holding a WebKitGTK web view on the
// dashboard's loopback address. It is created at its first opening, so that the idle
// program carries no web engine, and afterwards only hidden and shown again with its
// page as it was. Navigation stays on the local server (http and https on 127.0.0.1
// and localhost); other web addresses go to the default browser and anything else is
// refused. Closing the window hides it; Ctrl+Q quits the program and Ctrl+W hides the
// window. The theme ("dark", "light", anything else follows the desktop) and the
// glass hint follow SetAppearance: with glass and a compositor the window is
// translucent and the page is told so by a user script run at document start.
//
// Main thread only: created, used and destroyed there.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/linux/gobject_ptr.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;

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
    };

    explicit DashboardWindow(Hooks hooks);
    ~DashboardWindow();
    DashboardWindow(const DashboardWindow&) = delete;
    DashboardWindow& operator=(const DashboardWindow&) = delete;

    // Shows the window raised and focused. The first opening creates it and loads
    // url (nothing when url is empty); later ones show the page as it was.
    void Open(const std::string& url);
    // Applied at once when the window exists, else when it is created.
    void SetAppearance(std::string theme, std::string uiStyle);

private:
    void create(const std::string& url);
    void applyAppearance();
    void applyBlurHint();
    void followCompositor();
    bool darkBackdrop() const;
    void hide();

    Hooks hooks_;
    std::string theme_ = "system";
    std::string uiStyle_ = "glass";
    bool vibrancy_ = false;

    GtkWidget* window_ = nullptr;  // owned; destroyed with the object
    GtkWidget* view_ = nullptr;    // inside window_
    unsigned long compositedChanged_ = 0;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> scripts_;
};

}  // namespace orvane::platform::desktop
