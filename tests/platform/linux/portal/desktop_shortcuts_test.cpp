// The GlobalShortcuts trigger on the real desktops, started headless by the test
// services (scripts/desktops.sh): the key is pressed by the compositor's own
// remote-control interface, which needs no consent, and reaches the program only
// through the desktop portal, as on a user's desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/portal/desktop_fingers.h"
#include "platform/linux/portal/global_shortcuts.h"

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;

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

struct DesktopCase {
    const char* name;
    const char* busVariable;  // set by scripts/desktops.sh once the desktop runs
    std::string trigger;      // the default chord, as the desktop words it
    std::function<std::unique_ptr<Finger>(const std::string& bus)> finger;
};

void PrintTo(const DesktopCase& c, std::ostream* out) {
    *out << c.name;
}

class DesktopGlobalShortcuts : public testing::TestWithParam<DesktopCase> {};

TEST_P(DesktopGlobalShortcuts, HeldShortcutIsOnePressAndOneRelease) {
    const DesktopCase& c = GetParam();
    const std::string bus = env(c.busVariable);
    if (bus.empty()) GTEST_SKIP() << "no " << c.name << " desktop (scripts/desktops.sh starts it)";
    Events events;
    GlobalShortcuts shortcuts({.busAddress = bus}, events.dispatcher);
    // GNOME's consent is seeded and KDE asks none: binding must not wait on a dialog.
    auto bound = shortcuts.WaitBound(20s);
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(*bound, c.trigger);

    auto keys = c.finger(bus);
    ASSERT_TRUE(keys->Ready());
    keys->Key(kControl, true);
    keys->Key(kAlt, true);
    keys->Key(kSpace, true);
    ASSERT_TRUE(events.WaitFor(1));
    // Held past the key's repeat delay: the desktop repeats Activated meanwhile.
    std::this_thread::sleep_for(1500ms);
    keys->Key(kSpace, false);
    keys->Key(kAlt, false);
    keys->Key(kControl, false);
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_TRUE(events.dispatcher.WaitIdle(5s));
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"down", "up"}));
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopGlobalShortcuts,
                         testing::Values(DesktopCase{"GNOME", "ORVANE_TEST_GNOME_BUS", "Press <Control><Alt>space",
                                                     [](const std::string& bus) { return MutterFinger(bus); }},
                                         DesktopCase{"KDE", "ORVANE_TEST_KDE_BUS", "Ctrl+Alt+Space",
                                                     [](const std::string& bus) {
                                                         return KWinFinger(bus, env("ORVANE_TEST_KDE_LIBEI"));
                                                     }}),
                         [](const testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::platform::desktop
