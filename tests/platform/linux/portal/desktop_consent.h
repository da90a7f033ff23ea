// The user's consent to a remote desktop session on the real desktops
// (scripts/desktops.sh), seeded where the desktop keeps an earlier yes: the
// permission store of the desktop's session bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvane::platform::desktop {

inline std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline GDBusConnection* ConnectBus(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Calls the desktop's permission store; false on an error.
inline bool PermissionStore(const std::string& bus, const char* method, GVariant* arguments) {
    GDBusConnection* connection = ConnectBus(bus);
    if (connection == nullptr) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.impl.portal.PermissionStore",
                                                  "/org/freedesktop/impl/portal/PermissionStore",
                                                  "org.freedesktop.impl.portal.PermissionStore", method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        ADD_FAILURE() << "permission store: " << error->message;
        g_error_free(error);
    } else {
        g_variant_unref(reply);
    }
    g_object_unref(connection);
    return reply != nullptr;
}

inline GVariant* YesForUs() {
    GVariantBuilder permissions;
    g_variant_builder_init(&permissions, G_VARIANT_TYPE("a{sas}"));
    const char* yes[] = {"yes", nullptr};
    g_variant_builder_add(&permissions, "{s^as}", "org.brenwick.orvane", yes);
    return g_variant_builder_end(&permissions);
}

// The user's earlier yes to a keyboard session, as the desktop keeps it: a restore
// token in the permission store with the desktop's own restore data. GNOME: its
// record (creation, last use, devices, clipboard, screen-cast streams); KDE: a
// map {devices: 1, screenShareEnabled: false} in Qt's own stream format, as KDE
// writes it. Returns the token.
inline std::string SeedConsent(const std::string& bus, bool gnome) {
    char* uuid = g_uuid_string_random();
    const std::string token = uuid;
    g_free(uuid);
    const char* data =
        gnome ? "(\"GNOME\", uint32 1, <(int64 0, int64 0, uint32 1, true, @a(uuv) [])>)"
              : "(\"KDE\", uint32 1, <[byte 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x64, 0x00, 0x65, "
                "0x00, 0x76, 0x00, 0x69, 0x00, 0x63, 0x00, 0x65, 0x00, 0x73, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, "
                "0x00, 0x01, 0x00, 0x00, 0x00, 0x24, 0x00, 0x73, 0x00, 0x63, 0x00, 0x72, 0x00, 0x65, 0x00, 0x65, 0x00, "
                "0x6e, 0x00, 0x53, 0x00, 0x68, 0x00, 0x61, 0x00, 0x72, 0x00, 0x65, 0x00, 0x45, 0x00, 0x6e, 0x00, 0x61, "
                "0x00, 0x62, 0x00, 0x6c, 0x00, 0x65, 0x00, 0x64, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00]>)";
    GVariant* restore = g_variant_parse(nullptr, data, nullptr, nullptr, nullptr);
    const bool set = PermissionStore(
        bus, "Set", g_variant_new("(sbs@a{sas}v)", "remote-desktop", TRUE, token.c_str(), YesForUs(), restore));
    return set ? token : "";
}

}  // namespace orvane::platform::desktop
