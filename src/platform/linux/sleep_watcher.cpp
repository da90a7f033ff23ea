#include "platform/linux/sleep_watcher.h"

#include <gio/gio.h>

namespace orvane::platform::desktop {

// The connection is made asynchronously and signals are delivered through the main
// loop: a watcher that is gone leaves its callbacks an empty owner.
struct SleepWatcher::Pending {
    SleepWatcher* owner;
};

SleepWatcher::SleepWatcher(std::function<void(bool sleeping)> onChange) : onChange_(std::move(onChange)) {
    pending_ = new Pending{this};
    g_bus_get(
        G_BUS_TYPE_SYSTEM, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (pending->owner != nullptr) {
                pending->owner->pending_ = nullptr;
                pending->owner->connected(bus);
            } else if (bus != nullptr) {
                g_object_unref(bus);
            }
            delete pending;
        },
        pending_);
}

SleepWatcher::~SleepWatcher() {
    if (pending_ != nullptr) pending_->owner = nullptr;
    if (link_ != nullptr) link_->owner = nullptr;
    if (bus_ != nullptr) {
        if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
}

void SleepWatcher::connected(GDBusConnection* bus) {
    if (bus == nullptr) return;
    bus_ = bus;
    // Signals may still be in flight after unsubscribing: they find no owner.
    link_ = new Pending{this};
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
            gboolean sleeping = FALSE;
            g_variant_get(parameters, "(b)", &sleeping);
            if (auto* owner = static_cast<Pending*>(data)->owner) owner->onChange_(sleeping != FALSE);
        },
        link_, [](gpointer data) { delete static_cast<Pending*>(data); });
    // The bus handles a connection's messages in order: once it answers this, it
    // has the subscription's match rule.
    pending_ = new Pending{this};
    g_dbus_connection_call(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            if (pending->owner != nullptr) {
                pending->owner->pending_ = nullptr;
                pending->owner->watching_ = reply != nullptr;
            }
            delete pending;
        },
        pending_);
}

}  // namespace orvane::platform::desktop
