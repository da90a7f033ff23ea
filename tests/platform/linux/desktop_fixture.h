// The desktop tests' world under Xvfb: one LinuxPlatform per test process, its main
// loop on a thread of its own; the target application as a child process driven
// through its standard input; XTest as the finger; and a log of what reached the
// core through the callbacks.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x11.h"

namespace orvane::platform::desktop::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Generous: the machine is shared with other builds.
inline constexpr auto kWait = std::chrono::seconds(10);

// Bytes as lower-case hex digits, as the target application sends clipboard data.
std::string Hex(const std::string& bytes);

// Waits until check() holds, looking again every few milliseconds; true when it did.
bool Eventually(const std::function<bool()>& check, std::chrono::nanoseconds timeout = kWait);

// The GTK target application (tests/platform/linux/target_app.cpp).
class TargetApp {
public:
    TargetApp();
    ~TargetApp();
    TargetApp(const TargetApp&) = delete;
    TargetApp& operator=(const TargetApp&) = delete;

    bool Ready() const { return ready_; }
    // Sends one command and returns its answer (null when none came in time).
    Json Send(const Json& command);
    bool Focus(const std::string& widget);
    void Set(const std::string& widget, const std::string& text, int caret = -1, int selectionEnd = -1);
    std::string Text(const std::string& widget);
    bool WaitForText(const std::string& widget, const std::string& text);
    // Owns the clipboard with text (and image/png bytes when not empty).
    bool Own(const std::string& text, const std::string& png = {});
    Json ReadClipboard() { return Send({{"cmd", "read-clipboard"}}); }
    // The key presses the target's windows saw since the last call.
    Json Keys() { return Send({{"cmd", "keys"}})["keys"]; }

private:
    std::optional<std::string> nextLine(std::chrono::nanoseconds timeout);
    void read();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool ready_ = false;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    std::jthread reader_;
};

// XTest presses on a connection of the test's own: the user's fingers.
class Finger {
public:
    Finger();
    bool Ok() const { return display_ != nullptr; }
    unsigned Keycode(unsigned long keysym);
    void Press(unsigned long keysym);
    void Release(unsigned long keysym);
    void Tap(unsigned long keysym);
    void Click(unsigned button);
    // Whether the server counts the key as down.
    bool IsDown(unsigned long keysym);

private:
    DisplayPtr display_;
};

// What reached the core, one word per callback: "down", "up", "other", "escape",
// "mouse", "cancel:<reason>". OnOtherKeyDown answers swallow for Escape.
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

class DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static LinuxPlatform& Platform() { return *platform_; }
    // Returns once the platform's main loop has applied every call made before.
    static void Settle() { (void)Platform().EscapeGrabbed(); }

    EventLog log_;
    Finger finger_;
    std::unique_ptr<TargetApp> target_;

private:
    static LinuxPlatform* platform_;
    static std::thread ui_;
};

}  // namespace orvane::platform::desktop::testing
