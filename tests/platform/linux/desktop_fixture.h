// The desktop tests' world under Xvfb: one LinuxPlatform per test process, its main
// loop on a thread of its own; the target application and the finger of
// desktop_support.h; and a log of what reached the core through the callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop_support.h"
#include "platform/linux/linux_platform.h"
#include "support/temp_dir.h"

namespace orvane::platform::desktop::testing {

// What reached the core, one word per callback: "down", "up", "other", "escape",
// "mouse", "cancel:<reason>", "hud_cancel", "hud_stop", "open_dashboard",
// "copy_last", "trigger:<value>", "cleanup:<value>", "language:<value>",
// "autostart:<true|false>", "quit". OnOtherKeyDown answers swallow for Escape.
class EventLog {
public:
    Callbacks Make();
    std::vector<std::string> Events();
    void Clear();
    bool WaitFor(const std::vector<std::string>& expected);
    bool WaitForCount(const std::string& event, size_t count);
    std::atomic<bool> swallowEscape{false};

private:
    void add(std::string event);
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The platform options of the desktop tests: the machine is shared with other
// builds, so a target application kept waiting for the processor still answers
// within these bounds.
LinuxPlatformOptions TestPlatformOptions();

// Runs work on the platform's main loop and returns once it has run.
void OnMainLoop(const std::function<void()>& work);

// A platform made with options, its main loop run on the thread ui until Quit;
// null (and ui ended) when it could not be made.
LinuxPlatform* StartPlatform(LinuxPlatformOptions options, std::thread& ui);

class DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartSuite(TestPlatformOptions()); }
    static void TearDownTestSuite();
    // The suite's private desktop, and its platform made with options.
    static void StartSuite(LinuxPlatformOptions options);
    void SetUp() override;
    void TearDown() override;

    static LinuxPlatform& Platform() { return *platform_; }
    // The private desktop folders of the suite; "opened" there lists the web
    // addresses the stand-in browser was given.
    static const orvane::testing::TempDir& Home() { return *home_; }
    // Returns once the platform's main loop has applied every call made before.
    static void Settle() { (void)Platform().EscapeGrabbed(); }
    // The Escape presses the target saw until now: a marker key typed after them
    // arrives last, so once it is seen every Escape before it was too.
    size_t EscapesSeen();

    EventLog log_;
    Finger finger_;
    std::unique_ptr<TargetApp> target_;

private:
    static LinuxPlatform* platform_;
    static std::thread ui_;
    static orvane::testing::TempDir* home_;
};

// The same world with the program's own bounds, for what they decide.
class ProgramBoundsTest : public DesktopTest {
protected:
    static void SetUpTestSuite() { StartSuite({.executable = std::string()}); }
};

}  // namespace orvane::platform::desktop::testing
