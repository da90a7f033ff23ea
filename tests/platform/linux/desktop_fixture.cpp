#include "desktop_fixture.h"

#include <X11/keysym.h>
#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace orvane::platform::desktop::testing {

Callbacks EventLog::Make() {
    Callbacks callbacks;
    callbacks.OnTriggerDown = [this] { add("down"); };
    callbacks.OnTriggerUp = [this] { add("up"); };
    callbacks.OnOtherKeyDown = [this](bool isEscape) {
        // The answer is taken before the event is logged: a test that changes it once
        // it sees the event must not change this answer.
        const bool swallow = isEscape && swallowEscape.load();
        add(isEscape ? "escape" : "other");
        return swallow;
    };
    callbacks.OnMouseDown = [this] { add("mouse"); };
    callbacks.OnForceCancel = [this](const std::string& reason) { add("cancel:" + reason); };
    callbacks.OnHudCancelClick = [this] { add("hud_cancel"); };
    callbacks.OnHudStopClick = [this] { add("hud_stop"); };
    callbacks.OnOpenDashboard = [this] { add("open_dashboard"); };
    callbacks.OnCopyLast = [this] { add("copy_last"); };
    callbacks.OnSelectTrigger = [this](const std::string& value) { add("trigger:" + value); };
    callbacks.OnSelectCleanup = [this](const std::string& value) { add("cleanup:" + value); };
    callbacks.OnSelectLanguage = [this](const std::string& value) { add("language:" + value); };
    callbacks.OnToggleAutostart = [this](bool enabled) { add(enabled ? "autostart:true" : "autostart:false"); };
    callbacks.OnRequestQuit = [this] { add("quit"); };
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

LinuxPlatformOptions TestPlatformOptions() {
    return {.executable = std::string(),
            .accessibility = {.call = 2s, .query = 5s},
            .fieldProbe = 5s,
            .arrival = 3s,
            .snapshot = 5s,
            .fieldInputActivation = 500ms,
            .keymapAnswer = 10s,
            .keymapRest = 2s};
}

void OnMainLoop(const std::function<void()>& work) {
    struct Call {
        const std::function<void()>* work;
        std::promise<void> done;
        // GLib hands the call over under its own lock, which the thread sanitizer
        // cannot see; this release/acquire pair makes the hand-off visible.
        std::atomic<bool> published = false;
    } call{&work, {}};
    auto done = call.done.get_future();
    call.published.store(true, std::memory_order_release);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (void)c->published.load(std::memory_order_acquire);
            (*c->work)();
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call);
    done.wait();
}

LinuxPlatform* StartPlatform(LinuxPlatformOptions options, std::thread& ui) {
    // Shared: the promise may still be inside set_value when the waiter returns.
    auto started = std::make_shared<std::promise<LinuxPlatform*>>();
    auto ready = started->get_future();
    ui = std::thread([started, options = std::move(options)]() mutable {
        auto created = LinuxPlatform::New(std::move(options));
        if (!created) {
            started->set_value(nullptr);
            return;
        }
        std::unique_ptr<LinuxPlatform> platform = std::move(*created);
        // Reported from inside the loop: from then on the sync rule hands work to it.
        struct Start {
            std::promise<LinuxPlatform*>* started;
            LinuxPlatform* platform;
        } start{started.get(), platform.get()};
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
    LinuxPlatform* platform = ready.get();
    if (platform == nullptr) ui.join();
    return platform;
}

LinuxPlatform* DesktopTest::platform_ = nullptr;
std::thread DesktopTest::ui_;
orvane::testing::TempDir* DesktopTest::home_ = nullptr;

void DesktopTest::StartSuite(LinuxPlatformOptions options) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    // A private desktop for the programs this process opens: web addresses go to a
    // stand-in browser that notes them. The toolkit reads these folders once, at
    // start, so they are set first.
    home_ = new orvane::testing::TempDir();
    std::filesystem::create_directories(*home_ / "data/applications");
    std::filesystem::create_directories(*home_ / "config");
    orvane::testing::WriteFile(*home_ / "browser.sh",
                               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (*home_ / "opened").string() + "\"\n");
    std::filesystem::permissions(*home_ / "browser.sh", std::filesystem::perms::owner_all);
    orvane::testing::WriteFile(
        *home_ / "data/applications/orvane-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + (*home_ / "browser.sh").string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    orvane::testing::WriteFile(*home_ / "config/mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/http=orvane-test-browser.desktop\n"
                               "x-scheme-handler/https=orvane-test-browser.desktop\n");
    setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    platform_ = StartPlatform(std::move(options), ui_);
}

void DesktopTest::TearDownTestSuite() {
    if (platform_ != nullptr) {
        platform_->Quit();
        ui_.join();
        platform_ = nullptr;
    }
    delete home_;
    home_ = nullptr;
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
    target_ = std::make_unique<TargetApp>(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target_->Ready()) << "the target application did not start";
    // A new application is known to the accessibility registry a moment after its
    // windows appear: the tests start once it can be seen there.
    ASSERT_TRUE(target_->Focus("entry"));
    ASSERT_TRUE(Eventually([] { return Platform().CursorContext().Available; }))
        << "the target application never appeared on the accessibility bus";
}

void DesktopTest::TearDown() {
    if (platform_ == nullptr) return;
    // A test that stopped half way leaves no lock on for the next.
    if (finger_.Ok() && finger_.CapsLocked()) finger_.Tap(XK_Caps_Lock);
    EXPECT_TRUE(Platform().Events().WaitIdle(kWait));
    Platform().SetCallbacks({});
    // A callback the main loop was already running has returned before log_ goes.
    Settle();
    Platform().UpdateHud("hidden", "", "", {}, 0);
    target_.reset();
}

size_t DesktopTest::EscapesSeen() {
    finger_.Tap(XK_z);
    Json keys = Json::array();
    const bool marked = Eventually([&] {
        for (const auto& key : target_->Keys()) keys.push_back(key);
        return !keys.empty() && keys.back()["key"] == "z";
    });
    EXPECT_TRUE(marked) << keys.dump();
    size_t count = 0;
    for (const auto& key : keys) count += key["key"] == "Escape";
    return count;
}

}  // namespace orvane::platform::desktop::testing
