#include "desktop_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

extern char** environ;

namespace orvane::platform::desktop::testing {

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool Eventually(const std::function<bool()>& check, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TargetApp::TargetApp() {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    char* argv[] = {const_cast<char*>(ORVANE_TEST_TARGET), nullptr};
    const int spawned = posix_spawn(&pid_, ORVANE_TEST_TARGET, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (spawned != 0) {
        pid_ = -1;
        return;
    }
    reader_ = std::jthread([this] { read(); });
    auto line = nextLine(kWait);
    ready_ = line && Json::parse(*line, nullptr, false).value("ready", false);
}

TargetApp::~TargetApp() {
    if (in_ >= 0) close(in_);  // the target ends at the end of its input
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
}

void TargetApp::read() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::lock_guard lock(mu_);
            lines_.push_back(buffer.substr(0, newline));
            buffer.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<std::string> TargetApp::nextLine(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; }) || lines_.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

Json TargetApp::Send(const Json& command) {
    const std::string line = command.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    auto answer = nextLine(kWait);
    if (!answer) return nullptr;
    return Json::parse(*answer, nullptr, false);
}

bool TargetApp::Focus(const std::string& widget) {
    return Send({{"cmd", "focus"}, {"widget", widget}}).value("ok", false);
}

void TargetApp::Set(const std::string& widget, const std::string& text, int caret, int selectionEnd) {
    Send({{"cmd", "set"}, {"widget", widget}, {"text", text}, {"caret", caret}, {"selection_end", selectionEnd}});
}

std::string TargetApp::Text(const std::string& widget) {
    return Send({{"cmd", "get"}, {"widget", widget}}).value("text", "");
}

bool TargetApp::WaitForText(const std::string& widget, const std::string& text) {
    return Eventually([&] { return Text(widget) == text; });
}

bool TargetApp::Own(const std::string& text, const std::string& png) {
    return Send({{"cmd", "own"}, {"text", text}, {"png", Hex(png)}}).value("ok", false);
}

Finger::Finger() : display_(OpenDisplay()) {}

unsigned Finger::Keycode(unsigned long keysym) {
    return XKeysymToKeycode(display_.get(), keysym);
}

void Finger::Press(unsigned long keysym) {
    XTestFakeKeyEvent(display_.get(), Keycode(keysym), True, CurrentTime);
    XSync(display_.get(), False);
}

void Finger::Release(unsigned long keysym) {
    XTestFakeKeyEvent(display_.get(), Keycode(keysym), False, CurrentTime);
    XSync(display_.get(), False);
}

void Finger::Tap(unsigned long keysym) {
    Press(keysym);
    Release(keysym);
}

void Finger::Click(unsigned button) {
    XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
    XSync(display_.get(), False);
}

bool Finger::IsDown(unsigned long keysym) {
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    const unsigned keycode = Keycode(keysym);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

Callbacks EventLog::Make() {
    Callbacks callbacks;
    callbacks.OnTriggerDown = [this] { add("down"); };
    callbacks.OnTriggerUp = [this] { add("up"); };
    callbacks.OnOtherKeyDown = [this](bool isEscape) {
        add(isEscape ? "escape" : "other");
        return isEscape && swallowEscape.load();
    };
    callbacks.OnMouseDown = [this] { add("mouse"); };
    callbacks.OnForceCancel = [this](const std::string& reason) { add("cancel:" + reason); };
    return callbacks;
}

void EventLog::add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

std::vector<std::string> EventLog::Events() {
    std::lock_guard lock(mu_);
    return events_;
}

void EventLog::Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

bool EventLog::WaitFor(const std::vector<std::string>& expected) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return events_.size() >= expected.size(); }) && events_ == expected;
}

bool EventLog::WaitForCount(const std::string& event, size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(
        lock, kWait, [&] { return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count; });
}

LinuxPlatform* DesktopTest::platform_ = nullptr;
std::thread DesktopTest::ui_;

void DesktopTest::SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    std::promise<LinuxPlatform*> started;
    auto ready = started.get_future();
    ui_ = std::thread([&started] {
        // The machine is shared with other builds: a target application kept
        // waiting for the processor still answers within these bounds.
        auto created = LinuxPlatform::New(
            {.executable = std::string(), .accessibility = {.call = 2s, .query = 5s}, .fieldProbe = 5s, .arrival = 3s});
        if (!created) {
            started.set_value(nullptr);
            return;
        }
        std::unique_ptr<LinuxPlatform> platform = std::move(*created);
        // Reported from inside the loop: from then on the sync rule hands work to it.
        struct Start {
            std::promise<LinuxPlatform*>* started;
            LinuxPlatform* platform;
        } start{&started, platform.get()};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* s = static_cast<Start*>(data);
                s->started->set_value(s->platform);
                return G_SOURCE_REMOVE;
            },
            &start);
        platform->RunMainLoop("");
        platform.reset();
    });
    platform_ = ready.get();
    if (platform_ == nullptr) ui_.join();
}

void DesktopTest::TearDownTestSuite() {
    if (platform_ == nullptr) return;
    platform_->Quit();
    ui_.join();
    platform_ = nullptr;
}

void DesktopTest::SetUp() {
    if (platform_ == nullptr) {
        GTEST_SKIP() << "no X display: the desktop tests run under the Xvfb that the test command starts "
                        "(scripts/services.sh)";
    }
    ASSERT_TRUE(finger_.Ok());
    Platform().SetCallbacks(log_.Make());
    Platform().SetTriggerKey("ctrl_either");
    Settle();
    target_ = std::make_unique<TargetApp>();
    ASSERT_TRUE(target_->Ready()) << "the target application did not start";
    // A new application is known to the accessibility registry a moment after its
    // windows appear: the tests start once it can be seen there.
    ASSERT_TRUE(target_->Focus("entry"));
    ASSERT_TRUE(Eventually([] { return Platform().CursorContext().Available; }))
        << "the target application never appeared on the accessibility bus";
}

void DesktopTest::TearDown() {
    if (platform_ == nullptr) return;
    EXPECT_TRUE(Platform().Events().WaitIdle(kWait));
    Platform().SetCallbacks({});
    // A callback the main loop was already running has returned before log_ goes.
    Settle();
    Platform().UpdateHud("hidden", "", "", {}, 0);
    target_.reset();
}

}  // namespace orvane::platform::desktop::testing
