// Insertion on the real desktops through the RemoteDesktop portal: the session's
// consent seeded in the desktop's permission store (as an earlier yes of the user's
// leaves it), the paste chord through the session, the clipboard through GNOME's
// Clipboard portal or KWin's data control, and the native Wayland GTK target as the
// application dictated into.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/accessibility.h"
#include "platform/linux/desktop_support.h"
#include "platform/linux/inserter.h"
#include "platform/linux/portal/clipboard_portal.h"
#include "platform/linux/portal/desktop_consent.h"
#include "platform/linux/portal/desktop_fingers.h"
#include "platform/linux/portal/remote_desktop.h"
#include "platform/linux/portal/remote_desktop_keys.h"
#include "platform/linux/wayland/wayland_desktop.h"

namespace orvane::platform::desktop::testing {
namespace {

struct DesktopCase {
    const char* name;
    const char* prefix;  // of the variables scripts/desktops.sh exports
    bool gnome;
    bool eis;  // keys through libei
};

void PrintTo(const DesktopCase& c, std::ostream* out) {
    *out << c.name;
}

// The libei the tests load: the KDE root's (GNOME's root has none of its own; the
// library speaks to either desktop's EIS server).
std::string libei() {
    return Env("ORVANE_TEST_KDE_LIBEI");
}

// Insertion's parts on one desktop: the session, its keys, the desktop's clipboard,
// and the inserter over them.
struct Insertion {
    std::unique_ptr<RemoteDesktop> session;
    std::unique_ptr<RemoteDesktopKeys> keys;
    std::unique_ptr<WaylandDesktop> wayland;  // KDE's clipboard
    std::unique_ptr<InsertionClipboard> portalClipboard;
    std::unique_ptr<Accessibility> accessibility;
    std::unique_ptr<Inserter> inserter;
};

class DesktopInsertion : public ::testing::TestWithParam<DesktopCase> {
protected:
    void SetUp() override {
        const DesktopCase& c = GetParam();
        bus_ = Env((std::string(c.prefix) + "_BUS").c_str());
        if (bus_.empty()) GTEST_SKIP() << "no " << c.name << " desktop (scripts/desktops.sh starts it)";
        if (c.eis && libei().empty()) GTEST_SKIP() << "no libei to load";
        const std::string runtime = Env((std::string(c.prefix) + "_RUNTIME").c_str());
        // The target application is a client of the desktop's own session.
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("WAYLAND_DISPLAY", Env((std::string(c.prefix) + "_WAYLAND").c_str()).c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
        setenv("GDK_BACKEND", "wayland", 1);
        unsetenv("DISPLAY");
        char folder[] = "/tmp/orvane-remote-desktop-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        data_ = folder;
        token_ = data_ / "remote-desktop-token";
        // The user's hand, which on GNOME also takes the shell out of its overview,
        // where no window has the focus.
        finger_ = c.gnome ? MutterFinger(bus_) : KWinFinger(bus_, libei());
        ASSERT_TRUE(finger_->Ready());
        app_ = std::make_unique<TargetApp>(ORVANE_WAYLAND_TEST_TARGET);
        ASSERT_TRUE(app_->Ready());
        ASSERT_TRUE(app_->Focus("entry"));
    }
    void TearDown() override {
        app_.reset();
        finger_.reset();
        if (!data_.empty()) std::filesystem::remove_all(data_);
    }

    RemoteDesktopOptions options() const {
        return {.busAddress = bus_,
                .appId = "org.brenwick.orvane",
                .tokenFile = token_,
                .clipboard = GetParam().gnome,
                .libei = GetParam().eis ? libei() : ""};
    }

    // A running session on the seeded consent, and the inserter over it.
    Insertion start() {
        const std::string seeded = SeedConsent(bus_, GetParam().gnome);
        EXPECT_NE(seeded, "");
        EXPECT_TRUE(WriteRestoreToken(token_, seeded));
        Insertion made;
        made.session = std::make_unique<RemoteDesktop>(options());
        if (GetParam().gnome) {
            made.portalClipboard = NewPortalClipboard(*made.session);
        } else {
            auto wayland = WaylandDesktop::Connect();
            EXPECT_TRUE(wayland);
            if (wayland) made.wayland = std::move(*wayland);
        }
        const RemoteDesktopStatus status = made.session->WaitStarted(20s);
        EXPECT_EQ(status.state, RemoteDesktopState::Running) << status.message;
        EXPECT_EQ(status.eis, GetParam().eis);
        EXPECT_EQ(status.clipboard, GetParam().gnome);
        EXPECT_EQ(status.tokenError, "");
        made.keys = std::make_unique<RemoteDesktopKeys>(*made.session);
        made.accessibility = std::make_unique<Accessibility>(AccessibilityBounds{}, nullptr, bus_);
        InsertionClipboard* clipboard =
            made.portalClipboard ? made.portalClipboard.get() : (made.wayland ? made.wayland->Clipboard() : nullptr);
        EXPECT_NE(clipboard, nullptr);
        if (clipboard != nullptr) {
            made.inserter = std::make_unique<Inserter>(*clipboard, made.keys.get(), nullptr, *made.accessibility,
                                                       InsertionBounds{});
        }
        return made;
    }

    // The clipboard's text as another client reads it: the target on GNOME (where only
    // a window with the focus reads it), wl-paste through KWin's data control (GTK
    // reads none but its own there).
    std::string clipboardText() {
        if (GetParam().gnome) return app_->ReadClipboard().value("text", "");
        std::string out;
        if (FILE* pipe = popen("wl-paste --no-newline 2>/dev/null", "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }

    std::string bus_;
    std::filesystem::path data_;
    std::filesystem::path token_;
    std::unique_ptr<desktop::Finger> finger_;
    std::unique_ptr<TargetApp> app_;
};

TEST_P(DesktopInsertion, TheFirstKeyOfANewSessionArrives) {
    // No other keyboard on the seat: the session's is the first one the target sees.
    finger_.reset();
    Insertion insertion = start();
    ASSERT_TRUE(insertion.inserter);
    app_->Set("entry", "");
    app_->Own("first");
    ASSERT_TRUE(Eventually([&] { return clipboardText() == "first"; }));
    // The very first keys of the session: a lost Control would leave a plain "v".
    ASSERT_TRUE(insertion.session->SendKeys(PasteChord(PasteMethod::CtrlV)));
    EXPECT_TRUE(app_->WaitForText("entry", "first")) << app_->Text("entry");
}

// Neither desktop keeps the user's keys apart from the session's: a Control and Alt
// still held (the trigger's chord, say) join the paste chord, the application sees
// Ctrl+Alt+V and pastes nothing; releasing them on the session's keyboard does not
// help, and neither desktop tells the session which keys are down. Nothing fetches
// the dictation then, and the user's clipboard still comes back.
TEST_P(DesktopInsertion, KeysTheUserHoldsDoNotCostTheUsersClipboard) {
    Insertion insertion = start();
    ASSERT_TRUE(insertion.inserter);
    app_->Own("the user's own words");
    ASSERT_TRUE(Eventually([&] { return clipboardText() == "the user's own words"; }));
    app_->Set("entry", "kept");
    finger_->Key(kControl, true);
    finger_->Key(kAlt, true);
    insertion.inserter->RecordingStarted();
    (void)insertion.inserter->Insert("held", true, true, 0, false);
    EXPECT_TRUE(Eventually([&] { return insertion.inserter->PendingRestores() == 0; }));
    finger_->Key(kAlt, false);
    finger_->Key(kControl, false);
    EXPECT_EQ(app_->Text("entry"), "kept");
    EXPECT_TRUE(Eventually([&] { return clipboardText() == "the user's own words"; })) << clipboardText();
}

TEST_P(DesktopInsertion, ADictationIsPastedAndTheUsersClipboardComesBack) {
    Insertion insertion = start();
    ASSERT_TRUE(insertion.inserter);
    app_->Own("the user's own words");
    ASSERT_TRUE(Eventually([&] { return clipboardText() == "the user's own words"; }));
    for (const std::string text : {"Crème brûlée, naïve café 🎉", "Straße ✓ déjà vu"}) {
        SCOPED_TRACE(text);
        app_->Set("entry", "");
        insertion.inserter->RecordingStarted();
        EXPECT_EQ(insertion.inserter->Insert(text, true, true, 0, false), InjectPasted);
        EXPECT_TRUE(app_->WaitForText("entry", text)) << app_->Text("entry");
        EXPECT_TRUE(Eventually([&] { return insertion.inserter->PendingRestores() == 0; }));
        // The other client hears of the new selection a moment after it is made.
        EXPECT_TRUE(Eventually([&] { return clipboardText() == "the user's own words"; })) << clipboardText();
    }
}

// Dictations one after another, each restoring the user's clipboard just before the
// next takes it: requests for an offer already replaced must not bring GNOME's
// portal down (answered, they did, and the session with it).
TEST_P(DesktopInsertion, DictationsOneAfterAnotherAllArrive) {
    Insertion insertion = start();
    ASSERT_TRUE(insertion.inserter);
    ASSERT_TRUE(app_->Watch("entry"));
    app_->Own("the user's own words");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        app_->Set("entry", "");
        app_->ForgetChanges();
        insertion.inserter->RecordingStarted();
        EXPECT_EQ(insertion.inserter->Insert("one more é", true, true, 0, false), InjectPasted);
        ASSERT_TRUE(app_->WaitForChange("entry", [](const std::string& text) { return text == "one more é"; }))
            << app_->Text("entry");
        EXPECT_TRUE(Eventually([&] { return insertion.inserter->PendingRestores() == 0; }));
    }
    EXPECT_EQ(insertion.session->Status().state, RemoteDesktopState::Running);
}

// The session cannot type (the desktops drop every keysym the layout lacks): a
// dictation asked to be typed is pasted, accents and all.
TEST_P(DesktopInsertion, TypingAskedForIsAPaste) {
    Insertion insertion = start();
    ASSERT_TRUE(insertion.inserter);
    app_->Set("entry", "");
    insertion.inserter->RecordingStarted();
    EXPECT_EQ(insertion.inserter->Insert("typed? é ✓", true, true, 0, true), InjectPasted);
    EXPECT_TRUE(app_->WaitForText("entry", "typed? é ✓")) << app_->Text("entry");
}

// An application that no key pastes into (xterm types; nothing here can type): the
// dictation waits on the clipboard for the user, and the user's content comes back
// only after that.
TEST_P(DesktopInsertion, WhereNoKeyPastesTheDictationWaitsOnTheClipboard) {
    Insertion insertion = start();
    ASSERT_TRUE(insertion.inserter);
    RemoteDesktopKeys xterm(*insertion.session, [] { return FocusedApp{.instance = "xterm", .className = "XTerm"}; });
    Inserter inserter(insertion.portalClipboard ? *insertion.portalClipboard : *insertion.wayland->Clipboard(), &xterm,
                      nullptr, *insertion.accessibility, InsertionBounds{});
    app_->Own("the user's own words");
    ASSERT_TRUE(Eventually([&] { return clipboardText() == "the user's own words"; }));
    app_->Set("entry", "kept");
    inserter.RecordingStarted();
    EXPECT_EQ(inserter.Insert("for the user", true, true, 0, false), InjectCopiedOnly);
    EXPECT_TRUE(Eventually([&] { return clipboardText() == "for the user"; })) << clipboardText();
    EXPECT_EQ(app_->Text("entry"), "kept");
    EXPECT_EQ(inserter.PendingRestores(), 1u);
}

TEST_P(DesktopInsertion, AClipboardTakenMeanwhileIsLeftAlone) {
    Insertion insertion = start();
    ASSERT_TRUE(insertion.inserter);
    app_->Own("older");
    ASSERT_TRUE(Eventually([&] { return clipboardText() == "older"; }));
    app_->Set("entry", "");
    insertion.inserter->RecordingStarted();
    EXPECT_EQ(insertion.inserter->Insert("dictated", true, true, 2000, false), InjectPasted);
    EXPECT_TRUE(app_->WaitForText("entry", "dictated"));
    // Another client copies while the dictation waits for the user's delay.
    app_->Own("copied meanwhile");
    EXPECT_TRUE(Eventually([&] { return insertion.inserter->PendingRestores() == 0; }));
    EXPECT_EQ(clipboardText(), "copied meanwhile");
}

TEST_P(DesktopInsertion, TheRestoreTokenIsReusedAfterARestart) {
    { Insertion first = start(); }
    const auto kept = ReadRestoreToken(token_);
    ASSERT_TRUE(kept);
    struct stat before {};
    ASSERT_EQ(stat(token_.c_str(), &before), 0);
    // The next start has only the file: the desktop knows it, no dialog comes, and
    // the file then holds the token the desktop gave this time, private to the user.
    RemoteDesktop second(options());
    const RemoteDesktopStatus status = second.WaitStarted(20s);
    EXPECT_EQ(status.state, RemoteDesktopState::Running) << status.message;
    EXPECT_EQ(status.tokenError, "");
    EXPECT_TRUE(ReadRestoreToken(token_));
    struct stat info {};
    ASSERT_EQ(stat(token_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopInsertion,
                         ::testing::Values(DesktopCase{"GNOME", "ORVANE_TEST_GNOME", true, false},
                                           DesktopCase{"GNOME_EIS", "ORVANE_TEST_GNOME", true, true},
                                           DesktopCase{"KDE", "ORVANE_TEST_KDE", false, false},
                                           DesktopCase{"KDE_EIS", "ORVANE_TEST_KDE", false, true}),
                         [](const ::testing::TestParamInfo<DesktopCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvane::platform::desktop::testing
