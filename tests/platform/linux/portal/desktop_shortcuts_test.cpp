// The GlobalShortcuts trigger on the real desktops, started headless by the test
// services (scripts/desktops.sh): the key is pressed by the compositor's own
// remote-control interface, which needs no consent, and reaches the program only
// through the desktop portal, as on a user's desktop.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/linux/portal/global_shortcuts.h"

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;

constexpr guint32 kControl = 0xffe3;  // XK_Control_L
constexpr guint32 kAlt = 0xffe9;      // XK_Alt_L
constexpr guint32 kSpace = 0x20;      // XK_space
constexpr guint32 kShift = 0xffe1;    // XK_Shift_L

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// GNOME's finger: a mutter remote-desktop session, which only clients of the
// session's own bus may open.
class MutterKeyboard {
public:
    explicit MutterKeyboard(const std::string& address) : bus_(connect(address)) {
        if (bus_ == nullptr) return;
        GVariant* created = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                                 nullptr, G_VARIANT_TYPE("(o)"));
        if (created == nullptr) return;
        const char* path = nullptr;
        g_variant_get(created, "(&o)", &path);
        session_ = path;
        g_variant_unref(created);
        GVariant* started = call(session_.c_str(), kSession, "Start", nullptr, nullptr);
        if (started == nullptr) {
            session_.clear();
            return;
        }
        g_variant_unref(started);
        // Headless mutter loses the first key of a new session.
        Key(kShift, true);
        Key(kShift, false);
        Key(0xff1b, true);
        Key(0xff1b, false);
    }

    ~MutterKeyboard() {
        if (!session_.empty()) {
            GVariant* stopped = call(session_.c_str(), kSession, "Stop", nullptr, nullptr);
            if (stopped != nullptr) g_variant_unref(stopped);
        }
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    bool Ready() const { return !session_.empty(); }

    void Key(guint32 keysym, bool pressed) {
        GVariant* done =
            call(session_.c_str(), kSession, "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed), nullptr);
        ASSERT_NE(done, nullptr);
        g_variant_unref(done);
    }

private:
    static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                   const GVariantType* reply) {
        GError* error = nullptr;
        GVariant* result = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path, interface, method,
                                                       args, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (result == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return result;
    }

    GDBusConnection* bus_;
    std::string session_;
};

class Events {
public:
    Events() {
        Callbacks callbacks;
        callbacks.OnTriggerDown = [this] { add("down"); };
        callbacks.OnTriggerUp = [this] { add("up"); };
        dispatcher.SetCallbacks(std::move(callbacks));
    }

    bool WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    }

    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    Dispatcher dispatcher;

private:
    void add(const char* what) {
        std::lock_guard lock(mu_);
        seen_.push_back(what);
        changed_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

TEST(GnomeGlobalShortcuts, HeldShortcutIsOnePressAndOneRelease) {
    const std::string bus = env("ORVANE_TEST_GNOME_BUS");
    if (bus.empty()) GTEST_SKIP() << "no GNOME desktop (scripts/desktops.sh starts it)";
    Events events;
    GlobalShortcuts shortcuts({.busAddress = bus}, events.dispatcher);
    // The consent the desktop remembers is seeded: binding must not ask again.
    auto bound = shortcuts.WaitBound(20s);
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(*bound, "Press <Control><Alt>space");

    MutterKeyboard keys(bus);
    ASSERT_TRUE(keys.Ready());
    keys.Key(kControl, true);
    keys.Key(kAlt, true);
    keys.Key(kSpace, true);
    ASSERT_TRUE(events.WaitFor(1));
    // Held past the key's repeat delay: the desktop repeats Activated meanwhile.
    std::this_thread::sleep_for(1500ms);
    keys.Key(kSpace, false);
    keys.Key(kAlt, false);
    keys.Key(kControl, false);
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_TRUE(events.dispatcher.WaitIdle(5s));
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"down", "up"}));
}

}  // namespace
}  // namespace orvane::platform::desktop
