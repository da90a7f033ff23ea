// The platform's system hooks on the virtual display: the permission status it
// reports, outside addresses handed to the browser (web addresses only), and the
// request for accessibility switching the desktop's accessibility on.
#include <gio/gio.h>

#include "platform/linux/gobject_ptr.h"
#include "window_fixture.h"

namespace orvane::platform::desktop::testing {
namespace {

// org.a11y.Status IsEnabled on the session bus's accessibility service.
std::optional<bool> accessibilityEnabled(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        int(std::chrono::milliseconds(kWait).count()), nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool enabled = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return enabled;
}

using HooksTest = WindowTest;

TEST_F(HooksTest, PermissionsFollowTheDisplayAndTheSoundServer) {
    const PermissionStatus status = Platform().Permissions();
    // XTest and the input monitor on the virtual display.
    EXPECT_TRUE(status.AccessibilityGranted);
    EXPECT_TRUE(status.EventTapActive);
    EXPECT_FALSE(status.SecureInputActive);
    // The tests' platform has no sound server to ask: denied.
    EXPECT_FALSE(status.MicrophoneGranted);
    EXPECT_EQ(status.MicrophoneStatus, MicrophoneStatusName(2));
}

TEST_F(HooksTest, OnlyWebAddressesReachTheBrowser) {
    const std::vector<std::string> before = Browser().Urls();
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:someone@example.com", "not a url",
                            "ftp://example.com/", "https://orvane.invalid/docs?x=1", "http://127.0.0.1:9/"}) {
        Platform().OpenExternalURL(url);
    }
    ASSERT_TRUE(Browser().WaitFor("http://127.0.0.1:9/"));
    std::vector<std::string> handed = Browser().Urls();
    handed.erase(handed.begin(), handed.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(handed, (std::vector<std::string>{"https://orvane.invalid/docs?x=1", "http://127.0.0.1:9/"}));
}

TEST_F(HooksTest, AskingForAccessibilitySwitchesTheDesktopsAccessibilityOn) {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus);
    GVariant* off = g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(FALSE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, int(std::chrono::milliseconds(kWait).count()), nullptr, nullptr);
    ASSERT_NE(off, nullptr) << "no accessibility service on the session bus";
    g_variant_unref(off);
    ASSERT_EQ(accessibilityEnabled(bus.get()), false);

    Platform().RequestAccessibilityPermission();
    EXPECT_TRUE(Eventually([&] { return accessibilityEnabled(bus.get()) == true; }));
    EXPECT_TRUE(Platform().Permissions().EventTapActive);
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
