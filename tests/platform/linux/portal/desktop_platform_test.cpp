// The platform's portal back end on the real GNOME and KDE desktops (scripts/desktops.sh),
// run as the desktops' user: the session is chosen from what the desktop offers, the
// trigger is the desktop's shortcut, and its presses and releases, pressed by the
// desktop's test finger, reach the callbacks in order, one press per hold however long
// the key repeats, the HUD showing meanwhile. The toolkit opens its display once per
// process: each desktop runs in a process of its own (the test command filters).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/portal/desktop_fingers.h"
#include "support/temp_dir.h"

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

// What reached the core's trigger callbacks, in order.
class TriggerLog {
public:
    Callbacks Make() {
        Callbacks callbacks;
        callbacks.OnTriggerDown = [this] { add("down"); };
        callbacks.OnTriggerUp = [this] { add("up"); };
        return callbacks;
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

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

// Waits until done() holds, or 20 s have passed.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct DesktopCase {
    const char* name;     // as in the ORVANE_TEST_<NAME>_* variables
    const char* desktop;  // XDG_CURRENT_DESKTOP
    const char* kind;
    std::string trigger;  // the default chord, as the desktop words it
    // Neither desktop's portal has its own dialog for a bound shortcut (GlobalShortcuts
    // version 1): the shortcut is changed in the desktop's keyboard settings.
    std::string settings;
    std::function<std::unique_ptr<Finger>(const std::string& bus)> finger;
};

void PrintTo(const DesktopCase& c, std::ostream* out) {
    *out << c.name;
}

class DesktopPlatform : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(DesktopPlatform, TheDesktopsShortcutPressesAndReleasesTheTrigger) {
    const DesktopCase& c = GetParam();
    const std::string prefix = std::string("ORVANE_TEST_") + c.name + "_";
    const std::string runtime = env(prefix + "RUNTIME");
    if (runtime.empty()) GTEST_SKIP() << "no " << c.name << " desktop (scripts/desktops.sh starts it)";
    const std::string bus = env(prefix + "BUS");
    // The session as the desktop gives it to its programs; before any thread reads it.
    setenv("WAYLAND_DISPLAY", (runtime + "/" + env(prefix + "WAYLAND")).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("DISPLAY", env(prefix + "DISPLAY").c_str(), 1);
    if (const std::string key = env(prefix + "XAUTHORITY"); !key.empty()) {
        setenv("XAUTHORITY", key.c_str(), 1);
    } else {
        unsetenv("XAUTHORITY");
    }
    unsetenv("GDK_BACKEND");
    setenv("NO_AT_BRIDGE", "1", 1);
    // The desktops' settings programs, played by a script that notes how it was started.
    const orvane::testing::TempDir bin;
    for (const char* program : {"gnome-control-center", "systemsettings"}) {
        const auto path = bin.path() / program;
        std::ofstream(path) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>\"$(dirname \"$0\")/started\"\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    setenv("PATH", (bin.path().string() + ":" + env("PATH")).c_str(), 1);
    // A toolkit call made for the wrong display (an X11 one's on Wayland) complains:
    // here it fails the test.
    setenv("G_DEBUG", "fatal-criticals", 1);

    auto finger = c.finger(bus);
    ASSERT_TRUE(finger->Ready());

    TriggerLog log;
    std::promise<LinuxPlatform*> started;
    std::thread ui([&] {
        auto created = LinuxPlatform::New();
        if (!created) {
            ADD_FAILURE() << created.error().message;
            started.set_value(nullptr);
            return;
        }
        std::unique_ptr<LinuxPlatform> platform = std::move(*created);
        platform->SetCallbacks(log.Make());
        started.set_value(platform.get());
        platform->RunMainLoop("");
    });
    LinuxPlatform* platform = started.get_future().get();
    if (platform == nullptr) {
        ui.join();
        FAIL() << "the platform could not be made on " << c.name;
    }

    const SessionFacts facts = platform->Session();
    EXPECT_EQ(facts.session, std::string("Wayland (") + c.desktop + ")");
    EXPECT_EQ(facts.kind, c.kind);
    EXPECT_TRUE(facts.desktopShortcut);
    // Bound without a dialog (GNOME's consent is seeded, KDE asks none).
    EXPECT_TRUE(eventually([&] { return platform->Session().triggerDescription == c.trigger; }))
        << platform->Session().triggerDescription;
    EXPECT_TRUE(platform->Permissions().EventTapActive);

    const std::vector<ChordKey> chord = {kControl, kAlt, kSpace};
    for (int hold = 1; hold <= 2; ++hold) {
        SCOPED_TRACE(hold);
        for (const ChordKey& key : chord) finger->Key(key, true);
        ASSERT_TRUE(log.WaitFor(2 * hold - 1));
        // The HUD shows while the key is held, past its repeat delay: the desktop
        // repeats Activated meanwhile, and the release still comes.
        platform->UpdateHud("recording", "", "", HudBands{}, 0);
        EXPECT_TRUE(eventually([&] { return platform->HudAnimating(); }));
        std::this_thread::sleep_for(1500ms);
        for (auto key = chord.rbegin(); key != chord.rend(); ++key) finger->Key(*key, false);
        ASSERT_TRUE(log.WaitFor(2 * hold));
        platform->UpdateHud("hidden", "", "", HudBands{}, 0);
    }
    EXPECT_TRUE(platform->Events().WaitIdle(5s));
    EXPECT_EQ(log.Seen(), (std::vector<std::string>{"down", "up", "down", "up"}));

    platform->ConfigureTriggerShortcut();
    const auto opened = bin.path() / "started";
    EXPECT_TRUE(eventually([&] { return orvane::testing::ReadFile(opened) == c.settings + "\n"; }))
        << orvane::testing::ReadFile(opened);

    platform->Quit();
    ui.join();
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopPlatform,
                         ::testing::Values(DesktopCase{"GNOME", "GNOME", "gnome", "Press <Control><Alt>space",
                                                       "gnome-control-center keyboard",
                                                       [](const std::string& bus) { return MutterFinger(bus); }},
                                           DesktopCase{"KDE", "KDE", "kde", "Ctrl+Alt+Space", "systemsettings kcm_keys",
                                                       [](const std::string& bus) {
                                                           return KWinFinger(bus, env("ORVANE_TEST_KDE_LIBEI"));
                                                       }}),
                         [](const ::testing::TestParamInfo<DesktopCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvane::platform::desktop
