#include "platform/linux/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/utf8.h"

// The indicator without the library's fallback for desktops that run no
// StatusNotifierItem host: that fallback (a GtkStatusIcon) reads past the end of the
// icon theme's search path when the icons come from a folder of their own, as ours
// do, and can bring the program down. Where no host runs, the program says so and
// goes on without a tray item instead.
struct OrvaneIndicator {
    AppIndicator parent;
};
struct OrvaneIndicatorClass {
    AppIndicatorClass parent;
};
G_DEFINE_TYPE(OrvaneIndicator, orvane_indicator, APP_INDICATOR_TYPE)

static void orvane_indicator_class_init(OrvaneIndicatorClass* klass) {
    klass->parent.fallback = nullptr;
    klass->parent.unfallback = nullptr;
}

static void orvane_indicator_init(OrvaneIndicator*) {}

namespace orvane::platform::desktop {

namespace {

constexpr const char* kIndicatorID = "org.brenwick.orvane";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Where the library puts the item: its id with every character but letters and
// digits made an underscore.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/org_brenwick_orvane";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How often and for how long registering waits for the library to put the item on the bus.
constexpr unsigned kRegistrationRetryMs = 100;
constexpr int kRegistrationAttempts = 100;
// The installed application icon, when the tray's own icons could not be written.
constexpr const char* kAppIconName = "org.brenwick.orvane";

void sayNoHost() {
    // Once per process, whichever way it was found out.
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    std::fwrite(kNoTrayHostLine.data(), 1, kNoTrayHostLine.size(), stderr);
}

struct Activation {
    Tray* tray;
    std::string id;
};

}  // namespace

std::string MenuLabel(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

bool PanelIsDark(std::string_view currentDesktop, std::string_view gtkThemeName) {
    if (base::ToLower(currentDesktop).find("kde") == std::string::npos) return true;
    return base::ToLower(gtkThemeName).find("dark") != std::string::npos;
}

Tray::Tray(Dispatcher& events, bool statusIcons)
    : events_(events), statusIcons_(statusIcons), model_(MenuModel::Initial()) {
    if (auto icons = TrayIcons::Create(TrayIcons::DefaultParent())) {
        icons_.emplace(std::move(*icons));
    } else {
        std::fprintf(stderr, "Orvane: tray icons unavailable: %s\n", icons.error().message.c_str());
    }
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, nullptr);
    darkPanel_ = PanelIsDark(desktop != nullptr ? desktop : "", theme != nullptr ? theme : "");
    g_free(theme);

    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (const MenuEntry& entry : model_.entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), build(entry));

    watchForHost();
    iconName_ = icons_ ? TrayIcons::Name(TrayIconState::Idle, darkPanel_) : kAppIconName;
    // What app_indicator_new_with_path does, with the type above.
    auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    indicator_.reset(APP_INDICATOR(g_object_new(orvane_indicator_get_type(), "id", kIndicatorID, "category",
                                                category->value_nick, "icon-name", iconName_.c_str(), "icon-theme-path",
                                                icons_ ? icons_->Folder().c_str() : nullptr, nullptr)));
    g_type_class_unref(categories);
    // Hosts show the title as the item's tooltip.
    app_indicator_set_title(indicator_.get(), std::string(kTrayTooltip).c_str());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    listenForHost(nullptr, nullptr);
    showStatusIcon(false);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (registrationRetry_ != 0) g_source_remove(registrationRetry_);
    if (cancel_) g_cancellable_cancel(cancel_.get());
    indicator_.reset();
    gtk_widget_destroy(menu_.get());
    menu_.reset();
}

GtkWidget* Tray::build(const MenuEntry& entry) {
    GtkWidget* widget = nullptr;
    if (entry.separator) {
        widget = gtk_separator_menu_item_new();
    } else if (entry.toggle != MenuToggle::Plain) {
        widget = gtk_check_menu_item_new_with_label(MenuLabel(entry.title).c_str());
        // Plain check items drawn as radio buttons: a group may have no mark at all.
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget), entry.toggle == MenuToggle::Radio);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
    } else {
        widget = gtk_menu_item_new_with_label(MenuLabel(entry.title).c_str());
    }
    if (!entry.separator) gtk_widget_set_sensitive(widget, entry.enabled);
    gtk_widget_set_visible(widget, entry.visible);
    if (!entry.submenu.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        for (const MenuEntry& child : entry.submenu) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build(child));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    }
    Item item{.widget = widget};
    if (entry.action != MenuAction::Nothing) {
        item.activate = g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* activation = static_cast<Activation*>(data);
                activation->tray->onActivate(activation->id);
            }),
            new Activation{this, entry.id}, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
            GConnectFlags(0));
    }
    items_[entry.id] = item;
    return widget;
}

void Tray::Apply(const MenuState& state) {
    MenuModel next = MenuModel::From(state);
    if (next == model_) return;
    for (size_t i = 0; i < next.entries.size(); ++i) update(model_.entries[i], next.entries[i]);
    model_ = std::move(next);
}

void Tray::update(const MenuEntry& before, const MenuEntry& after) {
    if (before == after) return;
    const Item& item = items_.at(after.id);
    if (before.title != after.title) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(item.widget), MenuLabel(after.title).c_str());
    }
    if (before.enabled != after.enabled) gtk_widget_set_sensitive(item.widget, after.enabled);
    if (before.visible != after.visible) gtk_widget_set_visible(item.widget, after.visible);
    if (before.checked != after.checked) setChecked(item, after.checked);
    for (size_t i = 0; i < after.submenu.size(); ++i) update(before.submenu[i], after.submenu[i]);
}

void Tray::setChecked(const Item& item, bool checked) {
    // Setting the mark activates the item; that is no choice of the user's.
    if (item.activate != 0) g_signal_handler_block(item.widget, item.activate);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), checked);
    if (item.activate != 0) g_signal_handler_unblock(item.widget, item.activate);
}

void Tray::onActivate(const std::string& id) {
    const MenuEntry* entry = model_.Find(id);
    if (entry == nullptr) return;
    // GTK has already flipped the mark: it goes back until the core answers.
    if (entry->toggle != MenuToggle::Plain) setChecked(items_.at(id), entry->checked);
    switch (entry->action) {
        case MenuAction::OpenDashboard:
            events_.RaiseOpenDashboard();
            break;
        case MenuAction::CopyLast:
            events_.RaiseCopyLast();
            break;
        case MenuAction::SelectTrigger:
            events_.RaiseSelectTrigger(entry->value);
            break;
        case MenuAction::SelectCleanup:
            events_.RaiseSelectCleanup(entry->value);
            break;
        case MenuAction::SelectLanguage:
            events_.RaiseSelectLanguage(entry->value);
            break;
        case MenuAction::ToggleAutostart:
            events_.RaiseToggleAutostart(!entry->checked);
            break;
        case MenuAction::Quit:
            events_.RaiseRequestQuit();
            break;
        case MenuAction::Nothing:
            break;
    }
}

void Tray::SetIcon(TrayIconState state) {
    const std::string name = icons_ ? TrayIcons::Name(state, darkPanel_) : kAppIconName;
    if (name == iconName_) return;
    iconName_ = name;
    app_indicator_set_icon_full(indicator_.get(), iconName_.c_str(), "Orvane");
    if (statusIcon_ && icons_) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_from_file(statusIcon_.get(), (icons_->Folder() / (iconName_ + ".png")).c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

// The status icon is the toolkit's own (the library's fallback to it read past the
// icon theme's search path); it is given its picture as a file, so that no icon theme
// is searched at all, and without the tray's files the installed application icon.
void Tray::showStatusIcon(bool show) {
    if (show == static_cast<bool>(statusIcon_)) return;
    if (show && !statusIcons_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!show) {
        g_signal_handlers_disconnect_by_data(statusIcon_.get(), this);
        gtk_status_icon_set_visible(statusIcon_.get(), FALSE);
        statusIcon_.reset();
        return;
    }
    statusIcon_.reset(icons_ ? gtk_status_icon_new_from_file((icons_->Folder() / (iconName_ + ".png")).c_str())
                             : gtk_status_icon_new_from_icon_name(kAppIconName));
    gtk_status_icon_set_title(statusIcon_.get(), std::string(kTrayTooltip).c_str());
    gtk_status_icon_set_tooltip_text(statusIcon_.get(), std::string(kTrayTooltip).c_str());
    gtk_status_icon_set_name(statusIcon_.get(), kIndicatorID);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Either button opens the menu, as a click on a StatusNotifierItem does.
    g_signal_connect_swapped(statusIcon_.get(), "activate", G_CALLBACK(+[](Tray* tray) { tray->popUpMenu(); }), this);
    g_signal_connect_swapped(statusIcon_.get(), "popup-menu",
                             G_CALLBACK(+[](Tray* tray, guint, guint) { tray->popUpMenu(); }), this);
}

// A host that registers with the watcher after the tray asked takes over from the
// status icon. Null stops listening.
void Tray::listenForHost(GDBusConnection* bus, const char* watcher) {
    if (hostSignal_ != 0) g_dbus_connection_signal_unsubscribe(hostBus_.get(), std::exchange(hostSignal_, 0));
    hostBus_.reset();
    if (bus == nullptr) return;
    hostBus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
    hostSignal_ = g_dbus_connection_signal_subscribe(
        bus, watcher, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            static_cast<Tray*>(data)->showStatusIcon(false);
        },
        this, nullptr);
}

void Tray::popUpMenu() {
    gtk_widget_show(menu_.get());
    gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr);
}

void Tray::watchForHost() {
    cancel_.reset(g_cancellable_new());
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
            auto* self = static_cast<Tray*>(data);
            self->registrationAttempts_ = 0;
            self->registerWith(bus, owner);
            self->listenForHost(bus, owner);
            // A watcher without a host registered with it shows nothing either.
            g_dbus_connection_call(
                bus, owner, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, -1, self->cancel_.get(),
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                    g_clear_error(&error);
                    // Cancelled with the tray: there is no tray left to tell. No answer:
                    // nothing is known, nothing said.
                    if (cancelled || reply == nullptr) return;
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
                        const bool host = g_variant_get_boolean(value) != FALSE;
                        if (!host) sayNoHost();
                        static_cast<Tray*>(data)->showStatusIcon(!host);
                    }
                    g_variant_unref(value);
                    g_variant_unref(reply);
                },
                self);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Tray*>(data);
            if (self->registrationRetry_ != 0) g_source_remove(std::exchange(self->registrationRetry_, 0));
            self->listenForHost(nullptr, nullptr);
            sayNoHost();
            self->showStatusIcon(true);
        },
        this, nullptr);
}

// Registering twice is harmless (a watcher keeps one entry per item); registering an
// item that is not on the bus yet is not, as the watcher would drop it: the item is
// asked for first, on this process's own connection, which is also the library's.
void Tray::registerWith(GDBusConnection* bus, const std::string& watcher) {
    struct Attempt {
        Tray* tray;
        GObjectPtr<GDBusConnection> bus;
        std::string watcher;
    };
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), kItemPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kItemInterface, "Id"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // Cancelled with the tray: nothing more to do, and no tray to do it.
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_clear_error(&error);
            if (cancelled) return;
            if (reply == nullptr) {
                attempt->tray->retryRegistration(attempt->bus.get(), attempt->watcher);
                return;
            }
            g_variant_unref(reply);
            g_dbus_connection_call(attempt->bus.get(), attempt->watcher.c_str(), kWatcherPath, kWatcherName,
                                   "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, attempt->tray->cancel_.get(), nullptr, nullptr);
        },
        new Attempt{this, GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus))), watcher});
}

void Tray::retryRegistration(GDBusConnection* bus, const std::string& watcher) {
    if (++registrationAttempts_ >= kRegistrationAttempts || registrationRetry_ != 0) return;
    struct Retry {
        Tray* tray;
        GObjectPtr<GDBusConnection> bus;
        std::string watcher;
    };
    registrationRetry_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kRegistrationRetryMs,
        [](gpointer data) -> gboolean {
            auto* retry = static_cast<Retry*>(data);
            retry->tray->registrationRetry_ = 0;
            retry->tray->registerWith(retry->bus.get(), retry->watcher);
            return G_SOURCE_REMOVE;
        },
        new Retry{this, GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus))), watcher},
        [](gpointer data) { delete static_cast<Retry*>(data); });
}

}  // namespace orvane::platform::desktop
