// The tray item: a StatusNotifierItem through libayatana-appindicator3, whose GTK
// menu the library exports over the D-Bus menu protocol. The menu renders MenuModel:
// it is built once with the model's fixed entries, and each MenuState changes only
// the entries that differ (nothing at all when the state is the same). Choosing an
// entry raises its callback through the Dispatcher; a check mark moves only when the
// core sends the next state. The icon is one of the tray's drawn PNG files.
//
// The item registers with every StatusNotifierWatcher that appears, also one that
// comes while the library is still getting its bus connection (at login the panel
// and the program start together), which the library itself misses for good.
//
// When no StatusNotifierItem host runs on the session bus, the tray says so once on
// standard error and offers an XEmbed status icon instead (i3bar, older XFCE and MATE
// panels show those) where the back end has an X11 system tray, drawn from the
// tray's own icon files by path, with the same menu; it goes again once a host is
// there. Without either the program works on (a
// second start opens the dashboard).
//
// Main thread only: created, used and destroyed there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatcher.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/icons.h"
#include "platform/linux/menu_model.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace orvane::platform::desktop {

// The text a menu label carries for the menu protocol, where an underscore marks
// the access key: underscores are doubled, so that they show as written.
std::string MenuLabel(std::string_view title);

// Whether the panel that shows the tray is dark, for the idle icon's shade. Most
// desktops keep a dark panel whatever the theme; KDE Plasma's follows the theme.
bool PanelIsDark(std::string_view currentDesktop, std::string_view gtkThemeName);

// The line said once when no tray host runs.
inline constexpr std::string_view kNoTrayHostLine =
    "Orvane: no system tray (StatusNotifierItem host) is running; start orvane again to open the dashboard\n";

class Tray {
public:
    // statusIcons: whether the display has an X11 system tray for the status icon.
    explicit Tray(Dispatcher& events, bool statusIcons = true);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void Apply(const MenuState& state);
    void SetIcon(TrayIconState state);

private:
    struct Item {
        GtkWidget* widget = nullptr;  // owned by the menu
        unsigned long activate = 0;   // our "activate" handler, 0 for entries without an action
    };

    GtkWidget* build(const MenuEntry& entry);
    void update(const MenuEntry& before, const MenuEntry& after);
    void setChecked(const Item& item, bool checked);
    void onActivate(const std::string& id);
    void watchForHost();
    void registerWith(GDBusConnection* bus, const std::string& watcher);
    void showStatusIcon(bool show);
    void listenForHost(GDBusConnection* bus, const char* watcher);
    void popUpMenu();
    void retryRegistration(GDBusConnection* bus, const std::string& watcher);

    Dispatcher& events_;
    std::optional<TrayIcons> icons_;  // none when the runtime folder is not writable
    const bool statusIcons_;
    bool darkPanel_ = true;
    std::string iconName_;
    MenuModel model_;
    std::map<std::string, Item> items_;
    GObjectPtr<GtkWidget> menu_;
    GObjectPtr<AppIndicator> indicator_;
    GObjectPtr<GtkStatusIcon> statusIcon_;  // only while no StatusNotifierItem host runs
    GObjectPtr<GCancellable> cancel_;       // the host check's and the registration's D-Bus calls
    unsigned watch_ = 0;
    // The watcher's word that a host has come, on the session bus.
    GObjectPtr<GDBusConnection> hostBus_;
    unsigned hostSignal_ = 0;
    unsigned registrationRetry_ = 0;  // the timer of the next registration attempt
    int registrationAttempts_ = 0;
};

}  // namespace orvane::platform::desktop
