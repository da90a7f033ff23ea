// The desktop tests' tools under Xvfb, shared with the program's desktop test and
// the desktop benchmark: the GTK target application as a child process driven
// through its standard input, and XTest as the user's fingers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/hex.h"
#include "platform/linux/x11/x11.h"

namespace orvane::platform::desktop::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Generous: the machine is shared with other builds.
inline constexpr auto kWait = std::chrono::seconds(10);
// The target application's start: a GTK program loading its style, which under the
// address sanitizer on a loaded machine takes more than kWait on its own.
inline constexpr auto kStartWait = std::chrono::seconds(60);

// Waits until check() holds, looking again every few milliseconds; true when it did.
bool Eventually(const std::function<bool()>& check, std::chrono::nanoseconds timeout = kWait);

// The GTK target application (tests/platform/linux/target_app.cpp) at path.
class TargetApp {
public:
    explicit TargetApp(const std::string& path, const std::vector<std::string>& args = {});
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
    // The names of the keys released in the target's windows since the last call.
    Json Releases() { return Send({{"cmd", "releases"}})["releases"]; }
    // From now on the widget reports each change of its text, with the time of
    // the change on the monotonic clock.
    bool Watch(const std::string& widget);
    // The first reported change of the widget, since the last call, whose text
    // satisfies done; its time in microseconds of the monotonic clock, nullopt when
    // none came in time.
    std::optional<int64_t> WaitForChange(const std::string& widget, const std::function<bool(const std::string&)>& done,
                                         std::chrono::nanoseconds timeout = kWait);
    // Drops the changes reported so far.
    void ForgetChanges();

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
    std::deque<Json> changes_;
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
    // Whether Caps Lock is on.
    bool CapsLocked();
    // The keycodes that carry no keysym.
    int EmptyKeycodes();

private:
    DisplayPtr display_;
};

}  // namespace orvane::platform::desktop::testing
