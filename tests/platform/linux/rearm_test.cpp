// The re-arming poll with its timer and the input monitor's creation in the test's
// hands: a monitor that cannot be created at start is created by the first tick
// after it can be, and a monitor that is there is left alone.
#include <X11/keysym.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop_fixture.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11/input_monitor.h"

namespace orvane::platform::desktop::testing {
namespace {

TEST(RearmTest, AMissingMonitorIsCreatedByTheNextTickAndAPresentOneIsLeftAlone) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (scripts/services.sh starts one)";

    std::mutex mu;
    std::chrono::milliseconds interval{0};
    std::function<void()> tick;
    std::atomic<bool> reachable{false};
    std::atomic<int> attempts{0};
    LinuxPlatformOptions options{.executable = std::string()};
    options.rearmTimer = [&](std::chrono::milliseconds every, std::function<void()> callback) {
        std::lock_guard lock(mu);
        interval = every;
        tick = std::move(callback);
    };
    options.newMonitor = [&](Dispatcher& events, SyntheticEvents& synthetic,
                             int32_t code) -> std::unique_ptr<InputMonitor> {
        ++attempts;
        if (!reachable) return nullptr;
        return InputMonitor::New(events, synthetic, code);
    };

    std::thread ui;
    LinuxPlatform* platform = StartPlatform(std::move(options), ui);
    ASSERT_NE(platform, nullptr);

    // One tick of the poll, run on the main loop as its timer would.
    auto runTick = [&] {
        std::function<void()> callback;
        {
            std::lock_guard lock(mu);
            callback = tick;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto* work = new std::function<void()>([callback, done] {
            callback();
            done->set_value();
        });
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        done->get_future().wait();
    };

    // The loop started without a monitor: the poll runs every 1.2 s.
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(platform->Permissions().EventTapActive);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(interval, std::chrono::milliseconds(1200));
        ASSERT_TRUE(tick);
    }
    // Still unreachable: each tick tries again, and nothing is there.
    runTick();
    runTick();
    EXPECT_EQ(attempts, 3);
    EXPECT_FALSE(platform->Permissions().EventTapActive);
    // Reachable: the next tick creates it, and the ones after leave it as it is.
    reachable = true;
    runTick();
    EXPECT_EQ(attempts, 4);
    EXPECT_TRUE(platform->Permissions().EventTapActive);
    runTick();
    runTick();
    EXPECT_EQ(attempts, 4);
    EXPECT_TRUE(platform->Permissions().EventTapActive);

    // The new monitor does its work: a press of the trigger reaches the core.
    std::atomic<int> downs{0};
    Callbacks callbacks;
    callbacks.OnTriggerDown = [&] { ++downs; };
    platform->SetCallbacks(std::move(callbacks));
    platform->SetTriggerKey("ctrl_right");
    (void)platform->EscapeGrabbed();  // returns once the main loop has applied the calls before
    Finger finger;
    ASSERT_TRUE(finger.Ok());
    finger.Tap(XK_Control_R);
    EXPECT_TRUE(Eventually([&] { return downs == 1; }));
    EXPECT_TRUE(platform->Events().WaitIdle(kWait));
    platform->SetCallbacks({});

    platform->Quit();
    ui.join();
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
