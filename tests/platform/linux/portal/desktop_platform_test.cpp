// The platform's portal back end on the real GNOME and KDE desktops (scripts/desktops.sh),
// run as the desktops' user: the session is chosen from what the desktop offers, the
// trigger is the desktop's shortcut, and its presses and releases, pressed by the
// desktop's test finger, reach the callbacks in order, one press per hold however long
// the key repeats, the HUD showing meanwhile. The toolkit opens its display once per
// process, and XWayland's stays open until the process ends: each test runs in a
// process of its own (the test command filters).
// And insertion through the desktop's RemoteDesktop portal into the native Wayland
// GTK target: with the consent seeded the dictation is pasted and the user's
// clipboard comes back; with the dialog declined the dictation is left on the
// clipboard, never lost.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop_support.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/portal/desktop_consent.h"
#include "platform/linux/portal/desktop_fingers.h"
#include "support/temp_dir.h"

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

// What reached the core's trigger callbacks, in order.
class TriggerLog {
public:
    Callbacks Make() {
        Callbacks callbacks;
        callbacks.OnTriggerDown = [this] { add("down"); };
        callbacks.OnTriggerUp = [this] { add("up"); };
        return callbacks;
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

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

// Waits until done() holds, or 20 s have passed.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct DesktopCase {
    const char* name;  // as in the ORVANE_TEST_<NAME>_* variables
    bool gnome;
    const char* desktop;  // XDG_CURRENT_DESKTOP
    const char* kind;
    std::string trigger;  // the default chord, as the desktop words it
    // Neither desktop's portal has its own dialog for a bound shortcut (GlobalShortcuts
    // version 1): the shortcut is changed in the desktop's keyboard settings.
    std::string settings;
    std::function<std::unique_ptr<Finger>(const std::string& bus)> finger;
};

void PrintTo(const DesktopCase& c, std::ostream* out) {
    *out << c.name;
}

// The platform on its own thread, running its main loop.
class RunningPlatform {
public:
    RunningPlatform(LinuxPlatformOptions options, Callbacks callbacks = {}) {
        std::promise<LinuxPlatform*> started;
        ui_ = std::thread([&] {
            auto created = LinuxPlatform::New(std::move(options));
            if (!created) {
                ADD_FAILURE() << created.error().message;
                started.set_value(nullptr);
                return;
            }
            std::unique_ptr<LinuxPlatform> platform = std::move(*created);
            platform->SetCallbacks(std::move(callbacks));
            started.set_value(platform.get());
            platform->RunMainLoop("");
        });
        platform_ = started.get_future().get();
    }
    ~RunningPlatform() {
        if (platform_ != nullptr) platform_->Quit();
        ui_.join();
    }
    LinuxPlatform* get() const { return platform_; }
    LinuxPlatform* operator->() const { return platform_; }

private:
    std::thread ui_;
    LinuxPlatform* platform_ = nullptr;
};

class DesktopPlatform : public ::testing::TestWithParam<DesktopCase> {
protected:
    void SetUp() override {
        const DesktopCase& c = GetParam();
        const std::string prefix = std::string("ORVANE_TEST_") + c.name + "_";
        runtime_ = env(prefix + "RUNTIME");
        if (runtime_.empty()) GTEST_SKIP() << "no " << c.name << " desktop (scripts/desktops.sh starts it)";
        bus_ = env(prefix + "BUS");
        wayland_ = runtime_ + "/" + env(prefix + "WAYLAND");
        // The session as the desktop gives it to its programs; once, before any thread
        // reads it.
        static const bool entered = [&] {
            setenv("WAYLAND_DISPLAY", (wayland_).c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            setenv("XDG_SESSION_TYPE", "wayland", 1);
            setenv("XDG_CURRENT_DESKTOP", GetParam().desktop, 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
            setenv("DISPLAY", env(prefix + "DISPLAY").c_str(), 1);
            if (const std::string key = env(prefix + "XAUTHORITY"); !key.empty()) {
                setenv("XAUTHORITY", key.c_str(), 1);
            } else {
                unsetenv("XAUTHORITY");
            }
            unsetenv("GDK_BACKEND");
            setenv("NO_AT_BRIDGE", "1", 1);
            // A toolkit call made for the wrong display (an X11 one's on Wayland)
            // complains: here it fails the test.
            setenv("G_DEBUG", "fatal-criticals", 1);
            return true;
        }();
        (void)entered;
    }

    // The clipboard's text as another client reads it: the target on GNOME (where
    // only a window with the focus reads it), wl-paste through KWin's data control.
    std::string clipboardText(orvane::platform::desktop::testing::TargetApp& app) {
        if (GetParam().gnome) return app.ReadClipboard().value("text", "");
        std::string out;
        if (FILE* pipe = popen("wl-paste --no-newline 2>/dev/null", "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }

    // The user's yes to the remote desktop session, given before: in the desktop's
    // permission store, and its restore token in the data folder.
    bool seedConsent(const orvane::testing::TempDir& data) {
        const std::string token = SeedConsent(bus_, GetParam().gnome);
        if (token.empty()) return false;
        std::ofstream(data / "remote-desktop-token") << token << "\n";
        return true;
    }

    std::string runtime_;
    std::string bus_;
    std::string wayland_;
};

TEST_P(DesktopPlatform, TheDesktopsShortcutPressesAndReleasesTheTrigger) {
    const DesktopCase& c = GetParam();
    // The desktops' settings programs, played by a script that notes how it was started.
    const orvane::testing::TempDir bin;
    for (const char* program : {"gnome-control-center", "systemsettings"}) {
        const auto path = bin.path() / program;
        std::ofstream(path) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>\"$(dirname \"$0\")/started\"\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    setenv("PATH", (bin.path().string() + ":" + env("PATH")).c_str(), 1);

    auto finger = c.finger(bus_);
    ASSERT_TRUE(finger->Ready());

    // The remote desktop session's consent given before: its dialog would take the keys.
    const orvane::testing::TempDir data;
    ASSERT_TRUE(seedConsent(data));
    TriggerLog log;
    RunningPlatform platform({.dataDir = data.path()}, log.Make());
    ASSERT_NE(platform.get(), nullptr) << "the platform could not be made on " << c.name;

    const SessionFacts facts = platform->Session();
    EXPECT_EQ(facts.session, std::string("Wayland (") + c.desktop + ")");
    EXPECT_EQ(facts.kind, c.kind);
    EXPECT_TRUE(facts.desktopShortcut);
    // Bound without a dialog (GNOME's consent is seeded, KDE asks none).
    EXPECT_TRUE(eventually([&] { return platform->Session().triggerDescription == c.trigger; }))
        << platform->Session().triggerDescription;
    EXPECT_TRUE(platform->Permissions().EventTapActive);
    // The remote desktop session has started meanwhile, without a dialog.
    EXPECT_TRUE(eventually([&] { return platform->Session().consent == "granted"; })) << platform->Session().consent;

    const std::vector<ChordKey> chord = {kControl, kAlt, kSpace};
    for (int hold = 1; hold <= 2; ++hold) {
        SCOPED_TRACE(hold);
        for (const ChordKey& key : chord) finger->Key(key, true);
        ASSERT_TRUE(log.WaitFor(2 * hold - 1));
        // The HUD shows while the key is held, past its repeat delay: the desktop
        // repeats Activated meanwhile, and the release still comes.
        platform->UpdateHud("recording", "", "", HudBands{}, 0);
        EXPECT_TRUE(eventually([&] { return platform->HudAnimating(); }));
        std::this_thread::sleep_for(1500ms);
        for (auto key = chord.rbegin(); key != chord.rend(); ++key) finger->Key(*key, false);
        ASSERT_TRUE(log.WaitFor(2 * hold));
        platform->UpdateHud("hidden", "", "", HudBands{}, 0);
    }
    EXPECT_TRUE(platform->Events().WaitIdle(5s));
    EXPECT_EQ(log.Seen(), (std::vector<std::string>{"down", "up", "down", "up"}));

    platform->ConfigureTriggerShortcut();
    const auto opened = bin.path() / "started";
    EXPECT_TRUE(eventually([&] { return orvane::testing::ReadFile(opened) == c.settings + "\n"; }))
        << orvane::testing::ReadFile(opened);
}

// The user's yes given before (the desktop's restore token in the data folder): the
// session starts without a dialog, and a dictation with letters the keyboard layout
// lacks reaches the native Wayland entry, the user's own clipboard back after it.
TEST_P(DesktopPlatform, ADictationIsPastedIntoANativeWaylandEntryWithTheConsentGivenBefore) {
    const DesktopCase& c = GetParam();
    auto finger = c.finger(bus_);  // also takes GNOME's shell out of its overview
    ASSERT_TRUE(finger->Ready());
    const orvane::testing::TempDir data;
    ASSERT_TRUE(seedConsent(data));
    orvane::platform::desktop::testing::TargetApp app(ORVANE_WAYLAND_TEST_TARGET);
    ASSERT_TRUE(app.Ready());
    // The user's clipboard from before the start: GNOME names its owner to the
    // session as it starts (a change of owner comes a moment after the copy).
    ASSERT_TRUE(app.Focus("entry"));
    app.Own("the user's own words");
    ASSERT_TRUE(eventually([&] { return clipboardText(app) == "the user's own words"; }));
    RunningPlatform platform({.dataDir = data.path(), .libei = env("ORVANE_TEST_KDE_LIBEI")});
    ASSERT_NE(platform.get(), nullptr);
    EXPECT_TRUE(eventually([&] { return platform->Session().consent == "granted"; })) << platform->Session().consent;
    EXPECT_TRUE(platform->Permissions().AccessibilityGranted);
    app.Set("entry", "");
    const std::string text = "Crème brûlée, naïve café 🎉";
    platform->UpdateHud("recording", "", "", HudBands{}, 0);
    EXPECT_EQ(platform->InjectText(text, true, true, 0, false), InjectPasted);
    EXPECT_TRUE(app.WaitForText("entry", text)) << app.Text("entry");
    EXPECT_TRUE(eventually([&] { return platform->PendingRestores() == 0; }));
    EXPECT_TRUE(eventually([&] { return clipboardText(app) == "the user's own words"; })) << clipboardText(app);
    platform->UpdateHud("hidden", "", "", HudBands{}, 0);
}

// The program's next start, with the restore token the last one left in the data
// folder and no new consent: the session runs without a dialog. A process of its own
// (the test runs itself again), as a program's restart is.
TEST_P(DesktopPlatform, TheRestoreTokenServesTheNextStart) {
    const DesktopCase& c = GetParam();
    const std::string again = env("ORVANE_TEST_RESTARTED_DATA");
    if (!again.empty()) {
        RunningPlatform platform({.dataDir = again, .libei = env("ORVANE_TEST_KDE_LIBEI")});
        ASSERT_NE(platform.get(), nullptr);
        EXPECT_TRUE(eventually([&] { return platform->Session().consent == "granted"; }))
            << platform->Session().consent;
        return;
    }
    const orvane::testing::TempDir data;
    ASSERT_TRUE(seedConsent(data));
    {
        RunningPlatform platform({.dataDir = data.path(), .libei = env("ORVANE_TEST_KDE_LIBEI")});
        ASSERT_NE(platform.get(), nullptr);
        ASSERT_TRUE(eventually([&] { return platform->Session().consent == "granted"; }))
            << platform->Session().consent;
    }
    const std::string seeded = orvane::testing::ReadFile(data / "remote-desktop-token");
    const std::string filter =
        std::string("--gtest_filter=Desktops/DesktopPlatform.TheRestoreTokenServesTheNextStart/") + c.name;
    const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    char** environment = g_environ_setenv(g_get_environ(), "ORVANE_TEST_RESTARTED_DATA", data.path().c_str(), TRUE);
    int status = -1;
    char* output = nullptr;
    const gboolean ran = g_spawn_sync(nullptr, const_cast<char**>(argv), environment, G_SPAWN_DEFAULT, nullptr, nullptr,
                                      &output, nullptr, &status, nullptr);
    g_strfreev(environment);
    const std::string said = output != nullptr ? output : "";
    g_free(output);
    EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << said;
    // The next start ran, not a filter that matched nothing.
    EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
    EXPECT_FALSE(seeded.empty());
}

// The insertion self-test sends its text the way dictations go, into a Wayland window
// of its own; typing, which the desktop cannot do for the session, is said to be not
// checked, and why.
TEST_P(DesktopPlatform, TheSelfTestPastesThroughTheSessionAndSaysWhyTypingIsNotTried) {
    const DesktopCase& c = GetParam();
    auto finger = c.finger(bus_);
    ASSERT_TRUE(finger->Ready());
    const orvane::testing::TempDir data;
    ASSERT_TRUE(seedConsent(data));
    RunningPlatform platform({.dataDir = data.path(), .libei = env("ORVANE_TEST_KDE_LIBEI")});
    ASSERT_NE(platform.get(), nullptr);
    const std::vector<InsertionCheck> checks = platform->TestInsertion();
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].path, "paste");
    EXPECT_TRUE(checks[0].works) << checks[0].problem;
    EXPECT_EQ(checks[0].means, std::string(c.gnome ? "the session's clipboard portal" : "data control clipboard") +
                                   " and the paste key by the remote desktop portal");
    EXPECT_EQ(checks[1].path, "typing");
    EXPECT_FALSE(checks[1].checked);
    EXPECT_EQ(checks[1].problem, "the desktop drops every typed key its keyboard layout lacks: dictations are pasted");
    EXPECT_TRUE(EveryCheckedPathWorks(checks))
        << InsertionCheckLine(checks[0]) << "; " << InsertionCheckLine(checks[2]);
}

// No consent given before, and the desktop's dialog declined: nothing is pasted,
// the dictation waits on the clipboard ("Copied") and the page says the consent was
// refused. Asking again opens a new session, which asks once more.
TEST_P(DesktopPlatform, ADeclinedDialogLeavesTheDictationOnTheClipboard) {
    const DesktopCase& c = GetParam();
    auto finger = c.finger(bus_);
    ASSERT_TRUE(finger->Ready());
    const orvane::testing::TempDir data;
    orvane::platform::desktop::testing::TargetApp app(ORVANE_WAYLAND_TEST_TARGET);
    ASSERT_TRUE(app.Ready());
    RunningPlatform platform({.dataDir = data.path(), .libei = env("ORVANE_TEST_KDE_LIBEI")});
    ASSERT_NE(platform.get(), nullptr);
    // Until the user answers, nothing is pasted.
    EXPECT_EQ(platform->Session().consent, "not_asked");
    EXPECT_FALSE(platform->Permissions().AccessibilityGranted);
    // The user declines the dialog, which has the keyboard while it shows: Escape, and
    // on GNOME also Return, which can only cancel there (Share stays disabled until
    // "Allow Remote Interaction" is on; on KDE Return would allow).
    constexpr ChordKey kReturn{0xff0d, 28};  // Return, KEY_ENTER
    auto decline = [&] {
        int presses = 0;
        return eventually([&] {
            if (platform->Session().consent == "refused") return true;
            const ChordKey key = c.gnome && presses++ % 2 == 1 ? kReturn : kEscape;
            finger->Key(key, true);
            finger->Key(key, false);
            std::this_thread::sleep_for(300ms);
            return false;
        });
    };
    ASSERT_TRUE(decline()) << platform->Session().consent;
    EXPECT_FALSE(platform->Permissions().AccessibilityGranted);
    ASSERT_TRUE(app.Focus("entry"));
    app.Set("entry", "kept");
    const std::string text = "Straße ✓ déjà vu";
    platform->UpdateHud("recording", "", "", HudBands{}, 0);
    EXPECT_EQ(platform->InjectText(text, true, true, 0, false), InjectCopiedOnly);
    platform->UpdateHud("hidden", "", "", HudBands{}, 0);
    EXPECT_TRUE(eventually([&] { return clipboardText(app) == text; })) << clipboardText(app);
    EXPECT_EQ(app.Text("entry"), "kept");

    // "Ask Again": a new session, whose dialog comes up and is declined once more (a
    // dialog left open would outlive the program and keep the keyboard from the next).
    platform->RequestAccessibilityPermission();
    EXPECT_TRUE(eventually([&] { return platform->Session().consent == "not_asked"; })) << platform->Session().consent;
    EXPECT_TRUE(decline()) << platform->Session().consent;
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopPlatform,
    ::testing::Values(
        DesktopCase{"GNOME", true, "GNOME", "gnome", "Press <Control><Alt>space", "gnome-control-center keyboard",
                    [](const std::string& bus) { return MutterFinger(bus); }},
        DesktopCase{"KDE", false, "KDE", "kde", "Ctrl+Alt+Space", "systemsettings kcm_keys",
                    [](const std::string& bus) { return KWinFinger(bus, env("ORVANE_TEST_KDE_LIBEI")); }}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::platform::desktop
