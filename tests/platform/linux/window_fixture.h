// The world of the window tests (HUD, tray, dashboard window) under Xvfb: one
// LinuxPlatform per test process with its main loop on a thread of its own, whose
// browser hook only records; the test's own view of the display; XTest as the
// finger; and the log of what reached the core.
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

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static LinuxPlatform& Platform() { return *ui_->Platform(); }
    // Returns once the platform's main loop has applied every call made before.
    static void Settle() { (void)Platform().EscapeGrabbed(); }
    static BrowserLog& Browser() { return browser_; }

    EventLog log_;
    Finger finger_;
    Screen screen_;

private:
    static std::unique_ptr<PlatformThread> ui_;
    static BrowserLog browser_;
};

}  // namespace orvane::platform::desktop::testing
