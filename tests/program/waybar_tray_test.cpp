// The tray in a wlroots session as Waybar shows it: a headless sway of the test's
// own with Waybar on it as the panel, whose tray module is the session's
// StatusNotifierWatcher and its host, on a session bus of the test's own. The
// program started in that session registers its item with Waybar's watcher, Waybar
// draws the item's icon in its bar (a screenshot by grim), and both go again once
// the program ends.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/tray.h"
#include "program/picture.h"
#include "program/program_fixture.h"
#include "program/sway.h"
#include "support/temp_dir.h"

namespace orvane::program::testing {
namespace {

constexpr const char* kWaybar = "/usr/bin/waybar";
constexpr const char* kDBusDaemon = "/usr/bin/dbus-daemon";
constexpr int kBarHeight = 30;
// The bar's colour in the style below, which no tray icon has.
constexpr int kBarRed = 0x20, kBarGreen = 0x40, kBarBlue = 0x60;

constexpr const char* kWaybarConfig =
    R"({"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"], "tray": {"icon-size": 20}})";
constexpr const char* kWaybarStyle = R"(* { border: none; border-radius: 0; margin: 0; padding: 0; min-height: 0; }
window#waybar, #tray { background-color: #204060; }
)";

// Waits for the condition with a deadline, checking it every few milliseconds.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How many pixels of the bar's strip are not the bar's colour: the tray's icons.
int pixelsOffTheBar(const Picture& picture) {
    int off = 0;
    for (int y = 0; y < kBarHeight && y < picture.Height(); ++y) {
        for (int x = 0; x < picture.Width(); ++x) {
            const auto c = picture.At(x, y);
            auto far = [](double channel, int want) { return std::abs(channel * 255 - want) > 8; };
            off += far(c.r, kBarRed) || far(c.g, kBarGreen) || far(c.b, kBarBlue);
        }
    }
    return off;
}

class WaybarTrayTest : public ProgramTest {
protected:
    void SetUp() override {
        if (!CanRunSway()) GTEST_SKIP() << "needs sway, setpriv and root (sway runs as another user)";
        if (::access(kWaybar, X_OK) != 0) GTEST_SKIP() << "needs waybar (scripts/setup.sh installs it)";
        ProgramTest::SetUp();
        // The other user's way to sway's folders inside.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        std::string error;
        sway_ = Sway::Start(dir_ / "sway", dir_ / "sway-run", "xwayland disable\n", error);
        ASSERT_NE(sway_, nullptr) << error;
        for (const auto& folder : {dir_ / "waybar", dir_ / "waybar-run"}) {
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        }

        bus_ = std::make_unique<Process>(
            kDBusDaemon,
            std::vector<std::string>{"--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + (dir_ / "bus").string(), "--print-address=1"},
            EnvChanges{});
        auto address = bus_->WaitForLine("unix:", kWait);
        ASSERT_TRUE(address.has_value()) << bus_->Stderr();
        busAddress_ = *address;
        GError* failure = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            busAddress_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        ASSERT_NE(connection_, nullptr) << failure->message;
    }

    void TearDown() override {
        if (connection_ != nullptr) g_object_unref(connection_);
    }

    // Waybar as the session's panel, logging what its tray reads of each item.
    void StartWaybar() {
        orvane::testing::WriteFile(dir_ / "waybar" / "config", kWaybarConfig);
        orvane::testing::WriteFile(dir_ / "waybar" / "style.css", kWaybarStyle);
        waybar_ =
            std::make_unique<Process>(kWaybar,
                                      std::vector<std::string>{"-c", (dir_ / "waybar" / "config").string(), "-s",
                                                               (dir_ / "waybar" / "style.css").string(), "-l", "trace"},
                                      EnvChanges{{"WAYLAND_DISPLAY", sway_->Socket()},
                                                 {"GDK_BACKEND", "wayland"},
                                                 {"XDG_RUNTIME_DIR", (dir_ / "waybar-run").string()},
                                                 {"HOME", (dir_ / "waybar").string()},
                                                 {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                                                 {"DISPLAY", std::nullopt},
                                                 {"NO_AT_BRIDGE", "1"}});
    }

    // The session's environment for the program.
    EnvChanges sessionEnv() const {
        EnvChanges env = Env();
        env["WAYLAND_DISPLAY"] = sway_->Socket();
        env["XDG_SESSION_TYPE"] = "wayland";
        env["XDG_CURRENT_DESKTOP"] = "sway";
        env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
        return env;
    }

    // A method call on the private bus; its reply, or null.
    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        return g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    }

    // A property of the watcher; null while none owns its name.
    GVariant* watcherProperty(const char* name) {
        GVariant* reply =
            call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", name));
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    bool hostRegistered() {
        GVariant* value = watcherProperty("IsStatusNotifierHostRegistered");
        const bool registered = value != nullptr && g_variant_get_boolean(value);
        if (value != nullptr) g_variant_unref(value);
        return registered;
    }

    // The items registered with the watcher, each as "<bus name>/<object path>".
    std::vector<std::string> registered() {
        std::vector<std::string> items;
        GVariant* value = watcherProperty("RegisteredStatusNotifierItems");
        if (value == nullptr) return items;
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* item = nullptr;
        while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
        g_variant_unref(value);
        return items;
    }

    // The registered items that the process of pid serves.
    std::vector<std::string> itemsOf(pid_t pid) {
        std::vector<std::string> items;
        for (const std::string& entry : registered()) {
            const std::string name = entry.substr(0, entry.find('/'));
            GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()));
            if (owner == nullptr) continue;
            guint32 ownerPid = 0;
            g_variant_get(owner, "(u)", &ownerPid);
            g_variant_unref(owner);
            if (static_cast<pid_t>(ownerPid) == pid) items.push_back(entry);
        }
        return items;
    }

    // Screenshots until the bar's strip has that many pixels off the bar's colour
    // (at least `least`, or none when least is 0); the last count.
    int awaitBar(int least, const std::filesystem::path& shot) {
        int off = -1;
        eventually([&] {
            if (!sway_->Screenshot(shot)) return false;
            Picture picture(shot);
            if (!picture.Ok()) return false;
            off = pixelsOffTheBar(picture);
            return least == 0 ? off == 0 : off >= least;
        });
        return off;
    }

    std::unique_ptr<Sway> sway_;
    std::unique_ptr<Process> bus_;
    std::unique_ptr<Process> waybar_;
    std::string busAddress_;
    GDBusConnection* connection_ = nullptr;
};

TEST_F(WaybarTrayTest, TheItemRegistersWithWaybarsWatcherAndItsIconShowsInTheBar) {
    StartWaybar();
    ASSERT_TRUE(eventually([&] { return hostRegistered(); })) << waybar_->Stdout() << waybar_->Stderr();
    // The bar is up with an empty tray: its strip is all the bar's colour.
    const auto shot = dir_ / "tray.png";
    ASSERT_EQ(awaitBar(0, shot), 0) << waybar_->Stdout() << waybar_->Stderr();

    process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{"--background"}, sessionEnv(),
                                         /*handOff=*/true);
    TakeHandedOffURL();
    const pid_t program = process_->Pid();
    ASSERT_TRUE(eventually([&] { return !itemsOf(program).empty(); })) << process_->Stderr();
    const std::vector<std::string> items = itemsOf(program);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].ends_with("/org/ayatana/NotificationItem/org_brenwick_orvane")) << items[0];

    // Waybar's host has read the item and draws its icon, 20 pixels square, in the bar.
    EXPECT_GE(awaitBar(50, shot), 50) << waybar_->Stdout() << waybar_->Stderr();
    const auto saved = std::filesystem::path(ORVANE_SOURCE_DIR) / "test-output" / "screenshots" / "wayland";
    std::filesystem::create_directories(saved);
    std::filesystem::copy_file(shot, saved / "tray-waybar.png", std::filesystem::copy_options::overwrite_existing);
    // Waybar's own log says what its tray read of the item.
    EXPECT_TRUE(eventually([&] { return waybar_->Stdout().find(".Id = 'org.brenwick.orvane'") != std::string::npos; }))
        << waybar_->Stdout();

    // The program ends: its item leaves the watcher and the bar.
    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();
    // A host ran throughout: nothing was said about a missing tray.
    EXPECT_EQ(process_->Stderr().find(platform::desktop::kNoTrayHostLine), std::string::npos) << process_->Stderr();
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> now = registered();
        return std::ranges::find(now, items[0]) == now.end();
    }));
    EXPECT_EQ(awaitBar(0, shot), 0);
}

}  // namespace
}  // namespace orvane::program::testing
