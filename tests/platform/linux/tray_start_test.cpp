// The tray item at login, when the panel and the program start together: the
// panel's StatusNotifierWatcher appears while the tray is still finding the session
// bus (the indicator library looks it up asynchronously while other parts of the
// program get the same bus from their own threads), at each of the first steps of the
// tray's start; and a panel that restarts. The item registers with each watcher. A
// process of its own: the item's place on the bus is the program's one, which the
// window tests' platform holds in theirs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "platform/dispatcher.h"
#include "platform/linux/tray.h"
#include "status_watcher.h"

namespace orvane::platform::desktop::testing {
namespace {

class TrayStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0' || gtk_init_check(nullptr, nullptr) == FALSE) {
            GTEST_SKIP() << "no X display: this test runs under the Xvfb that the test command starts "
                            "(scripts/services.sh)";
        }
    }

    // Runs the main context, which the tray lives on, until the watcher has an item.
    static bool registers(Watcher& watcher) {
        return Eventually([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            return watcher.HasItems();
        });
    }

    Dispatcher events_;
};

TEST_F(TrayStartTest, TheItemRegistersWithAWatcherThatAppearsAsTheTrayStarts) {
    for (int steps = 0; steps < 40; ++steps) {
        SCOPED_TRACE(::testing::Message() << "the watcher appears after " << steps << " steps of the main loop");
        auto tray = std::make_unique<Tray>(events_);
        std::thread elsewhere(
            [] { GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); });
        for (int i = 0; i < steps; ++i) g_main_context_iteration(nullptr, FALSE);
        Watcher watcher;
        elsewhere.join();
        ASSERT_TRUE(watcher.Ok()) << "the test could not own org.kde.StatusNotifierWatcher";
        EXPECT_TRUE(registers(watcher));
        tray.reset();
    }
}

TEST_F(TrayStartTest, TheItemRegistersWithEachWatcherInTurn) {
    auto tray = std::make_unique<Tray>(events_);
    for (int panel = 0; panel < 3; ++panel) {
        SCOPED_TRACE(panel);
        Watcher watcher;
        ASSERT_TRUE(watcher.Ok()) << "the test could not own org.kde.StatusNotifierWatcher";
        EXPECT_TRUE(registers(watcher));
    }
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
