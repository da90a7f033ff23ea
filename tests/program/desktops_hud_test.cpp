// The HUD on the real GNOME and KDE desktops (scripts/desktops.sh), run as the
// desktops' user: a native Wayland entry holds the keyboard focus while the HUD shows
// (on GNOME an X11 popup on XWayland beside the toolkit's Wayland display, as GNOME
// has no layer shell; on KDE a layer surface), and every key that the desktop's test
// finger presses still reaches the entry, press and release, with the focus kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/portal/desktop_fingers.h"
#include "program/process.h"

namespace orvane::program::testing {
namespace {

using namespace std::chrono_literals;
using platform::desktop::Finger;
using platform::desktop::kLetterA;

constexpr auto kWait = 20s;

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

struct DesktopCase {
    const char* name;    // as in the ORVANE_TEST_<NAME>_* variables
    bool onXWayland;     // the HUD goes on the desktop's XWayland display
    const char* window;  // how the HUD is shown: "popup" or "layer"
    std::function<std::unique_ptr<Finger>(const std::string& bus)> finger;
};

void PrintTo(const DesktopCase& c, std::ostream* out) {
    *out << c.name;
}

// Waits for a whole line of the client's output.
bool sawLine(Process& client, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (("\n" + client.Stdout()).find("\n" + line + "\n") != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class DesktopHud : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(DesktopHud, TheWaylandEntryKeepsTheFocusAndEveryKey) {
    const DesktopCase& c = GetParam();
    const std::string prefix = std::string("ORVANE_TEST_") + c.name + "_";
    const std::string runtime = env(prefix + "RUNTIME");
    if (runtime.empty()) GTEST_SKIP() << "no " << c.name << " desktop (scripts/desktops.sh starts it)";
    auto finger = c.finger(env(prefix + "BUS"));
    ASSERT_TRUE(finger->Ready());

    const EnvChanges wayland = {{"WAYLAND_DISPLAY", runtime + "/" + env(prefix + "WAYLAND")},
                                {"XDG_RUNTIME_DIR", runtime},
                                {"DBUS_SESSION_BUS_ADDRESS", env(prefix + "BUS")},
                                {"GDK_BACKEND", "wayland"},
                                {"DISPLAY", std::nullopt},
                                {"NO_AT_BRIDGE", "1"}};
    Process target(ORVANE_WAYLAND_HUD_PROBE, {"target"}, wayland);
    ASSERT_TRUE(sawLine(target, "active 1")) << target.Stdout() << target.Stderr();

    EnvChanges hudEnv = wayland;
    std::vector<std::string> hudArgs = {c.onXWayland ? "hud-xwayland" : "hud"};
    std::string display;
    if (c.onXWayland) {
        display = env(prefix + "DISPLAY");
        ASSERT_FALSE(display.empty()) << "no XWayland display in " << prefix << "DISPLAY";
        hudEnv["GDK_BACKEND"] = "wayland,x11";
        hudEnv["DISPLAY"] = display;
        const std::string key = env(prefix + "XAUTHORITY");
        hudEnv["XAUTHORITY"] = key.empty() ? std::nullopt : std::optional(key);
    } else {
        display = runtime + "/" + env(prefix + "WAYLAND");
    }
    Process hud(ORVANE_WAYLAND_HUD_PROBE, hudArgs, hudEnv);
    auto shown = hud.WaitForLine("shown ", kWait);
    ASSERT_TRUE(shown) << hud.Stderr();
    EXPECT_EQ(*shown, "shown " + display + " " + c.window);

    // Each key reaches the entry once, press and release: a release lost to the HUD
    // would leave the key repeating in the entry.
    finger->Key(kLetterA, true);
    finger->Key(kLetterA, false);
    ASSERT_TRUE(sawLine(target, "text a")) << target.Stdout();
    std::this_thread::sleep_for(1s);  // past the key's repeat delay
    finger->Key(kLetterA, true);
    finger->Key(kLetterA, false);
    ASSERT_TRUE(sawLine(target, "text aa")) << target.Stdout();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(target.Stdout().find("text aaa"), std::string::npos) << target.Stdout();
    EXPECT_EQ(target.Stdout().find("active 0"), std::string::npos) << target.Stdout();
    EXPECT_EQ(hud.Stderr().find("CRITICAL"), std::string::npos) << hud.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopHud,
    ::testing::Values(DesktopCase{"GNOME", true, "popup",
                                  [](const std::string& bus) { return platform::desktop::MutterFinger(bus); }},
                      DesktopCase{"KDE", false, "layer",
                                  [](const std::string& bus) {
                                      return platform::desktop::KWinFinger(bus, env("ORVANE_TEST_KDE_LIBEI"));
                                  }}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::program::testing
