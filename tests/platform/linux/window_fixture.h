// The world of the window tests (HUD, tray, dashboard window) under Xvfb: one
// LinuxPlatform per test process whose browser hook only records; the test's own
// view of the display; XTest as the finger; and the log of what reached the core.
// As in the program, the platform's main loop runs on the process's main thread and
// the process ends without that thread ending: WebKit's clean-up at the end of its
// main thread waits for replies that only that thread's loop would deliver. The
// tests themselves run on a second thread (the main function of window_fixture.cpp).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "screen.h"

namespace orvane::platform::desktop::testing {

// The web addresses the platform handed to the browser.
class BrowserLog {
public:
    void Add(const std::string& url);
    std::vector<std::string> Urls();
    bool WaitFor(const std::string& url);

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> urls_;
};

// Called by main before the platform or any other thread starts, while the
// environment may still change: the dashboard tests' App gets its private world.
void PrepareAppEnvironment();

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static LinuxPlatform& Platform() { return *platform_; }
    // Returns once the platform's main loop has applied every call made before.
    static void Settle() { (void)Platform().EscapeGrabbed(); }
    static BrowserLog& Browser() { return browser_; }

    EventLog log_;
    Finger finger_;
    Screen screen_;

private:
    friend int RunWindowTests(int argc, char** argv);
    static LinuxPlatform* platform_;  // null without a display
    static BrowserLog browser_;
};

int RunWindowTests(int argc, char** argv);

}  // namespace orvane::platform::desktop::testing
