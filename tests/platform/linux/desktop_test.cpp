// The X11 desktop for real, under Xvfb: XTest presses reach the core through the
// input monitor, text reaches the GTK target by paste and by typing, the clipboard
// comes back, sleep and wake come from a stand-in login manager, web addresses go
// to the default browser, and AT-SPI reads the focused field.
#include <X11/keysym.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "desktop_fixture.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/x11/injector.h"
#include "platform/linux/x11/trigger_keys.h"
#include "platform/linux/x11/x11_desktop.h"
#include "support/hung_bus.h"

namespace orvane::platform::desktop::testing {
namespace {

using Events = std::vector<std::string>;
constexpr unsigned long kNoKey = 0;

// --- the input monitor ---

struct TriggerCase {
    const char* name;
    unsigned long key;    // the trigger's key
    unsigned long other;  // a modifier that is not the trigger and not a chord
};

TEST_F(DesktopTest, EachTriggerKeyGivesOneDownAndOneUp) {
    const bool hasFn = finger_.Keycode(kKeysymFn) != 0;
    const TriggerCase cases[] = {
        {"ctrl_either", XK_Control_R, kNoKey},      {"ctrl_left", XK_Control_L, XK_Control_R},
        {"ctrl_right", XK_Control_R, XK_Control_L}, {"fn", hasFn ? kKeysymFn : XK_Super_R, XK_Control_L},
        {"option_right", XK_Alt_R, XK_Control_L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform().SetTriggerKey(c.name);
        Settle();
        log_.Clear();
        if (c.other != kNoKey) {
            // The other key alone starts nothing; with it held the trigger still works.
            finger_.Press(c.other);
        }
        finger_.Press(c.key);
        finger_.Release(c.key);
        if (c.other != kNoKey) finger_.Release(c.other);
        EXPECT_TRUE(log_.WaitFor({"down", "up"})) << ::testing::PrintToString(log_.Events());
    }
}

TEST_F(DesktopTest, ChordsKeysAndClicksWhileHeldReachTheMachineInOrder) {
    // Shift first: Control then makes a chord, not a press; letting go of Shift
    // with Control still down starts the press.
    // Key presses reach the core at once, trigger and mouse events through the
    // action queue: each step waits for its event so that the order is the keyboard's.
    finger_.Press(XK_Shift_L);
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"other"}));
    finger_.Release(XK_Shift_L);
    ASSERT_TRUE(log_.WaitFor({"other", "down"}));
    // A key and a click while held; the wheel is not a click.
    finger_.Tap(XK_a);
    ASSERT_TRUE(log_.WaitFor({"other", "down", "other"}));
    finger_.Click(1);
    finger_.Click(4);
    finger_.Click(3);
    ASSERT_TRUE(log_.WaitFor({"other", "down", "other", "mouse", "mouse"}));
    finger_.Release(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"other", "down", "other", "mouse", "mouse", "up"}));
    // A click with nothing held raises nothing.
    finger_.Click(1);
    finger_.Tap(XK_b);
    EXPECT_TRUE(log_.WaitFor({"other", "down", "other", "mouse", "mouse", "up", "other"}))
        << ::testing::PrintToString(log_.Events());
}

TEST_F(DesktopTest, ChangingTheTriggerForgetsAPressInProgress) {
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    Platform().SetTriggerKey("ctrl_left");
    Settle();
    finger_.Release(XK_Control_L);
    finger_.Tap(XK_Control_L);
    EXPECT_TRUE(log_.WaitFor({"down", "down", "up"})) << ::testing::PrintToString(log_.Events());
}

TEST_F(DesktopTest, EscapeIsSwallowedOnlyWhenTheCoreSaysSo) {
    ASSERT_TRUE(target_->Focus("entry"));
    (void)target_->Keys();

    // Nothing held: Escape is observed and reaches the application.
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"escape"}));
    EXPECT_FALSE(Platform().EscapeGrabbed());
    EXPECT_EQ(EscapesSeen(), 1u);
    // The marker key reaching the application says nothing of when the monitor sees
    // it: its event is waited for, or it could land in the log cleared below.
    ASSERT_TRUE(log_.WaitFor({"escape", "other"})) << ::testing::PrintToString(log_.Events());

    // Trigger held and a recording to cancel: the core swallows it. Escape is
    // grabbed before the core hears of the press.
    log_.Clear();
    log_.swallowEscape = true;
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    ASSERT_TRUE(Platform().EscapeGrabbed());
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"down", "escape"})) << ::testing::PrintToString(log_.Events());

    // Trigger held, nothing to cancel: the press is handed on, once.
    log_.swallowEscape = false;
    ASSERT_TRUE(Eventually([] { return Platform().EscapeGrabbed(); }));
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"down", "escape", "escape"})) << ::testing::PrintToString(log_.Events());
    finger_.Release(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down", "escape", "escape", "up"}));
    EXPECT_EQ(EscapesSeen(), 1u);
    EXPECT_TRUE(log_.WaitFor({"down", "escape", "escape", "up", "other"}));
    // Nothing of the replay stays behind: Escape is up, and the next press is the
    // application's alone.
    EXPECT_FALSE(finger_.IsDown(XK_Escape));
    finger_.Tap(XK_Escape);
    EXPECT_TRUE(log_.WaitFor({"down", "escape", "escape", "up", "other", "escape"}));
    EXPECT_EQ(EscapesSeen(), 1u);
}

TEST_F(DesktopTest, AHandsFreeRecordingKeepsEscapeGrabbedUntilItEnds) {
    log_.swallowEscape = true;
    Platform().UpdateHud("locked", "", "", {}, 0);
    ASSERT_TRUE(Eventually([] { return Platform().EscapeGrabbed(); }));
    ASSERT_TRUE(target_->Focus("entry"));
    (void)target_->Keys();
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"escape"}));
    Platform().UpdateHud("hidden", "", "", {}, 0);
    ASSERT_TRUE(Eventually([] { return !Platform().EscapeGrabbed(); }));
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"escape", "escape"}));
    EXPECT_EQ(EscapesSeen(), 1u);
}

// --- insertion ---

TEST_F(DesktopTest, PastedTextReachesTheEntryAndTheViewWithoutAChordReachingTheCore) {
    ASSERT_TRUE(target_->Focus("entry"));
    EXPECT_EQ(Platform().InjectText("hello world", true, false, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "hello world"));

    ASSERT_TRUE(target_->Focus("view"));
    EXPECT_EQ(Platform().InjectText("line one\nline two", true, false, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("view", "line one\nline two"));
    // The synthetic Ctrl+V is ours, not the user's.
    EXPECT_TRUE(Platform().Events().WaitIdle(kWait));
    EXPECT_EQ(log_.Events(), Events{});
}

TEST_F(DesktopTest, TypedTextReachesTheEntry) {
    std::string long200;
    while (long200.size() < 200) long200 += "Typing is fine, ";
    long200.resize(200);
    const std::string texts[] = {
        "plain ASCII: 1 + 2 = 3 (ok)?",
        "café déjà vu, Ærø, naïve",
        "日本語のテキスト",
        "smile 😀 and 👍🏽 done",
        long200,
    };
    ASSERT_TRUE(target_->Focus("entry"));
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        target_->Set("entry", "");
        EXPECT_EQ(Platform().InjectText(text, true, true, 0, true), InjectTyped);
        EXPECT_TRUE(target_->WaitForText("entry", text)) << target_->Text("entry");
    }
    EXPECT_TRUE(Platform().Events().WaitIdle(kWait));
    EXPECT_EQ(log_.Events(), Events{});
}

TEST_F(DesktopTest, HeldKeysTurnNeitherThePasteNorTheTypingIntoShortcuts) {
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "abc");
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    finger_.Press(XK_Alt_L);
    ASSERT_TRUE(log_.WaitFor({"down", "other"}));
    EXPECT_EQ(Platform().InjectText(" pasted", true, false, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "abc pasted")) << target_->Text("entry");
    // With Control held, "a" would select everything and the next letters replace it.
    EXPECT_EQ(Platform().InjectText(" and typed", true, false, 0, true), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("entry", "abc pasted and typed")) << target_->Text("entry");
    // The keys are still down as far as the system knows; letting go ends the press.
    finger_.Release(XK_Alt_L);
    finger_.Release(XK_Control_L);
    EXPECT_TRUE(log_.WaitFor({"down", "other", "up"})) << ::testing::PrintToString(log_.Events());
}

TEST_F(DesktopTest, AKeyLetGoOfWhileTypingIsLeftUp) {
    std::string text;
    while (text.size() < 400) text += "the quick brown fox jumps over the lazy dog ";
    text.resize(400);
    ASSERT_TRUE(target_->Focus("entry"));
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    InjectResult result = InjectFailed;
    std::jthread typing([&] { result = Platform().InjectText(text, true, true, 0, true); });
    // Let go once the typing is under way (or over, on a fast day: then after).
    ASSERT_TRUE(Eventually([&] { return !target_->Text("entry").empty(); }));
    finger_.Release(XK_Control_L);
    typing.join();
    EXPECT_EQ(result, InjectTyped);
    EXPECT_TRUE(target_->WaitForText("entry", text)) << target_->Text("entry");
    // The system knows the key is up, and so does the core.
    EXPECT_FALSE(finger_.IsDown(XK_Control_L));
    EXPECT_TRUE(log_.WaitFor({"down", "up"})) << ::testing::PrintToString(log_.Events());
    // Nothing of ours holds it down either: a new press and release is seen whole.
    finger_.Tap(XK_Control_L);
    EXPECT_TRUE(log_.WaitFor({"down", "up", "down", "up"})) << ::testing::PrintToString(log_.Events());
}

TEST_F(DesktopTest, TypedTextKeepsItsCaseWithCapsLockOn) {
    ASSERT_TRUE(target_->Focus("entry"));
    finger_.Tap(XK_Caps_Lock);
    ASSERT_TRUE(finger_.CapsLocked());
    const std::string text = "Mixed Case 1+1, été ÉTÉ, ñ Ñ";
    EXPECT_EQ(Platform().InjectText(text, true, true, 0, true), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("entry", text)) << target_->Text("entry");
    EXPECT_TRUE(finger_.CapsLocked());
}

TEST_F(DesktopTest, BorrowedKeycodesAreGivenBackOnceTypingRests) {
    // Earlier typing has given its keycodes back.
    ASSERT_TRUE(Eventually([] { return Platform().BorrowedKeys() == 0; }));
    const int empty = finger_.EmptyKeycodes();
    ASSERT_GT(empty, 0);
    // More distinct characters the keymap lacks than the spare keycodes have places
    // (two each, the second with Shift): some places carry two characters, one after
    // the other.
    std::string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 2 * static_cast<char32_t>(empty) + 12; ++cp) base::AppendRune(text, cp);
    ASSERT_TRUE(target_->Focus("entry"));
    EXPECT_EQ(Platform().InjectText(text, true, true, 0, true), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("entry", text)) << target_->Text("entry");
    // Typing the same characters again finds them where they were.
    target_->Set("entry", "");
    EXPECT_EQ(Platform().InjectText("一丁", true, true, 0, true), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("entry", "一丁")) << target_->Text("entry");
    EXPECT_GT(Platform().BorrowedKeys(), 0u);
    EXPECT_TRUE(Eventually([&] { return Platform().BorrowedKeys() == 0 && finger_.EmptyKeycodes() == empty; }));
}

// A text of distinct characters the keymap lacks: CJK, accented Latin and emoji,
// in turn.
std::string distinctMissing(int count) {
    std::string text;
    for (char32_t i = 0; static_cast<int>(i) < count; ++i) {
        const char32_t starts[] = {0x4E00, 0x0100, 0x1F600};
        base::AppendRune(text, starts[i % 3] + i / 3);
    }
    return text;
}

// More of them than the spare keycodes have places (two each). The entry is focused
// and empty, and the application will stall for 3 s, longer than any fixed rest,
// a few characters in: every place is then taken by keys it has not read.
std::string stallingTyping(Finger& finger, TargetApp& target) {
    const int empty = finger.EmptyKeycodes();
    EXPECT_GT(empty, 0);
    const std::string text = distinctMissing(2 * empty + 30);
    EXPECT_TRUE(target.Focus("entry"));
    target.Set("entry", "");
    EXPECT_TRUE(target.Send({{"cmd", "stall"}, {"widget", "entry"}, {"at", 5}, {"ms", 3000}}).value("ok", false));
    return text;
}

TEST_F(DesktopTest, ManyDistinctMissingCharactersArriveExactlyFromABusyApplication) {
    const std::string text = stallingTyping(finger_, *target_);
    EXPECT_EQ(Platform().InjectText(text, true, true, 0, true), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("entry", text)) << target_->Text("entry");
}

TEST_F(DesktopTest, TypingStopsWhenTheApplicationDoesNotAnswerAndNothingWrongArrives) {
    // Earlier typing has given its keycodes back, or the spare keycodes counted
    // below would not all be this injector's to take.
    ASSERT_TRUE(Eventually([] { return Platform().BorrowedKeys() == 0; }));
    // An injector of the test's own with a short bound for the application's answer.
    SyntheticEvents synthetic;
    auto injector = Injector::New(synthetic, {.answer = 300ms, .rest = 2s});
    ASSERT_NE(injector, nullptr);
    const std::string text = stallingTyping(finger_, *target_);
    const size_t typed = injector->Type(text);
    EXPECT_GT(typed, 0u);
    EXPECT_LT(typed, text.size());
    // What was typed arrives whole once the application is back, and nothing else.
    EXPECT_TRUE(target_->WaitForText("entry", text.substr(0, typed))) << target_->Text("entry");
    // The keycodes go back only once the application has handled their keys.
    EXPECT_TRUE(Eventually([&] { return injector->BorrowedKeys() == 0; }));
    EXPECT_EQ(target_->Text("entry"), text.substr(0, typed));
}

TEST_F(DesktopTest, KeycodesTypedIntoAnApplicationThatWentAwayAreGivenBack) {
    ASSERT_TRUE(Eventually([] { return Platform().BorrowedKeys() == 0; }));
    const int empty = finger_.EmptyKeycodes();
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    EXPECT_EQ(Platform().InjectText("日本語", true, true, 0, true), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("entry", "日本語"));
    ASSERT_GT(Platform().BorrowedKeys(), 0u);
    // The application quits before its last keys are confirmed: there is no one
    // left to ask, and no one left to read them.
    target_.reset();
    EXPECT_TRUE(Eventually([&] { return Platform().BorrowedKeys() == 0 && finger_.EmptyKeycodes() == empty; }));
}

std::string pngBytes() {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-fake-image", 28);
}

TEST_F(DesktopTest, ThePreviousClipboardComesBackWithAllItsTargets) {
    ASSERT_TRUE(target_->Own("previous text", pngBytes()));
    ASSERT_TRUE(target_->Focus("entry"));
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 200, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated"));

    // Until the restore the clipboard holds the dictation, marked for managers to skip.
    const Json during = target_->ReadClipboard();
    if (during["text"] == "dictated") {
        EXPECT_EQ(during["hint"], Hex("secret")) << during.dump();
    }
    ASSERT_TRUE(Eventually([&] { return Platform().PendingRestores() == 0; }));
    const Json after = target_->ReadClipboard();
    EXPECT_EQ(after["text"], "previous text") << after.dump();
    EXPECT_EQ(after["png"], Hex(pngBytes())) << after.dump();
    EXPECT_TRUE(after["hint"].is_null()) << after.dump();
}

TEST_F(DesktopTest, AClipboardTakenWithinTheDelayIsLeftAlone) {
    ASSERT_TRUE(target_->Own("previous text"));
    ASSERT_TRUE(target_->Focus("entry"));
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 2000, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated"));
    ASSERT_TRUE(target_->Own("newer text"));
    ASSERT_TRUE(Eventually([&] { return Platform().PendingRestores() == 0; }));
    EXPECT_EQ(target_->ReadClipboard()["text"], "newer text");
}

TEST_F(DesktopTest, AnEmptyClipboardIsEmptyAgainAfterTheRestore) {
    target_->Send({{"cmd", "disown"}});
    ASSERT_TRUE(target_->Focus("entry"));
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated"));
    ASSERT_TRUE(Eventually([&] { return Platform().PendingRestores() == 0; }));
    EXPECT_TRUE(target_->ReadClipboard()["text"].is_null());
}

TEST_F(DesktopTest, CopyToClipboardOffersPlainTextWithoutTheHint) {
    ASSERT_TRUE(Platform().CopyToClipboard("copied").has_value());
    const Json clipboard = target_->ReadClipboard();
    EXPECT_EQ(clipboard["text"], "copied");
    EXPECT_TRUE(clipboard["hint"].is_null());
}

TEST_F(DesktopTest, APasteTheFieldIgnoresEndsAsCopiedAndTheClipboardComesBackAfterTheUsersOwnPaste) {
    ASSERT_TRUE(target_->Own("previous text"));
    ASSERT_TRUE(target_->Focus("deaf"));
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectCopiedOnly);
    EXPECT_EQ(target_->Text("deaf"), "");
    // The text waits on the clipboard for the user to paste it, with the user's
    // own content kept for afterwards.
    EXPECT_EQ(Platform().PendingRestores(), 1u);
    EXPECT_EQ(target_->ReadClipboard()["text"], "dictated");
    ASSERT_TRUE(Eventually([] { return Platform().PendingRestores() == 0; }));
    EXPECT_EQ(target_->ReadClipboard()["text"], "previous text");
}

TEST_F(DesktopTest, NothingToInsertFailsAndNoAutoPasteOnlyCopies) {
    ASSERT_TRUE(target_->Own("previous text"));
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    // Nothing reaches the field or the clipboard for text that cannot be inserted.
    for (const std::string& text : {std::string(), std::string("bad \xff byte")}) {
        EXPECT_EQ(Platform().InjectText(text, true, true, 0, false), InjectFailed);
        EXPECT_EQ(Platform().InjectText(text, true, true, 0, true), InjectFailed);
    }
    EXPECT_EQ(target_->ReadClipboard()["text"], "previous text");
    // Without automatic pasting the text is left on the clipboard, and stays there.
    EXPECT_EQ(Platform().InjectText("copied only", false, true, 0, false), InjectCopiedOnly);
    EXPECT_EQ(Platform().PendingRestores(), 0u);
    EXPECT_EQ(target_->ReadClipboard()["text"], "copied only");
    EXPECT_EQ(target_->Text("entry"), "");
}

TEST_F(DesktopTest, TerminalsGetCtrlShiftVOrTheTextTyped) {
    ASSERT_TRUE(target_->Focus("terminal"));
    (void)target_->Keys();
    EXPECT_EQ(Platform().InjectText("ls -l", true, false, 0, false), InjectPasted);
    Json paste;
    ASSERT_TRUE(Eventually([&] {
        for (const auto& key : target_->Keys()) {
            if (key["key"] == "V" || key["key"] == "v") paste = key;
        }
        return !paste.is_null();
    }));
    EXPECT_TRUE(paste["ctrl"].get<bool>()) << paste.dump();
    EXPECT_TRUE(paste["shift"].get<bool>()) << paste.dump();

    // An xterm has no key that pastes the clipboard: the text is typed.
    ASSERT_TRUE(target_->Focus("xterm"));
    EXPECT_EQ(Platform().InjectText("echo typed", true, true, 0, false), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("xterm", "echo typed"));
}

// The paste chord the target's windows saw next.
Json pasteChord(TargetApp& target) {
    Json paste;
    EXPECT_TRUE(Eventually([&] {
        for (const auto& key : target.Keys()) {
            if (key["key"] == "V" || key["key"] == "v" || key["key"] == "Insert") paste = key;
        }
        return !paste.is_null();
    }));
    return paste;
}

TEST_F(DesktopTest, TerminalsOfNoKnownNameAreKnownByTheirRoleOrTheirShell) {
    struct Case {
        const char* widget;
        bool ptyChild;
        bool shift;
    };
    const Case cases[] = {
        {"vt", false, true},       // says it is a terminal
        {"canvas", false, false},  // says nothing: an ordinary window
        {"canvas", true, true},    // says nothing, but runs a shell on a pseudo-terminal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.widget) + (c.ptyChild ? " with a shell" : ""));
        ASSERT_TRUE(target_->Send({{"cmd", "pty-child"}, {"run", c.ptyChild}}).value("ok", false));
        ASSERT_TRUE(target_->Focus(c.widget));
        (void)target_->Keys();
        EXPECT_EQ(Platform().InjectText("ls", true, false, 0, false), InjectPasted);
        const Json paste = pasteChord(*target_);
        EXPECT_TRUE(paste.value("ctrl", false)) << paste.dump();
        EXPECT_EQ(paste.value("shift", false), c.shift) << paste.dump();
    }
    // A text field of a program with a shell is still pasted into with Ctrl+V.
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    EXPECT_EQ(Platform().InjectText("into the field", true, false, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "into the field")) << target_->Text("entry");
    ASSERT_TRUE(target_->Send({{"cmd", "pty-child"}, {"run", false}}).value("ok", false));
}

TEST_F(DesktopTest, AWindowThatDoesNotAnswerPingsGetsItsPlacesRemappedAfterARest) {
    // The xterm stand-in answers no ping: places are remapped after the rest.
    const std::string text = distinctMissing(2 * finger_.EmptyKeycodes() + 10);
    ASSERT_TRUE(target_->Focus("xterm"));
    target_->Set("xterm", "");
    EXPECT_EQ(Platform().InjectText(text, true, true, 0, false), InjectTyped);
    EXPECT_TRUE(target_->WaitForText("xterm", text)) << target_->Text("xterm");
}

// --- the system ---

TEST_F(DesktopTest, SleepAndWakeCancelAndForgetAPressInProgress) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        GTEST_SKIP() << "no stand-in system bus: the test command starts one (scripts/services.sh)";
    }
    // The test plays the login manager on the stand-in bus.
    GError* error = nullptr;
    GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(logind, nullptr) << error->message;
    GVariant* owned =
        g_dbus_connection_call_sync(logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    ASSERT_EQ(answer, 1u) << "another login manager owns the name on this bus";
    auto prepareForSleep = [&](bool sleeping) {
        ASSERT_TRUE(g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1",
                                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                                  g_variant_new("(b)", sleeping), nullptr));
        ASSERT_TRUE(g_dbus_connection_flush_sync(logind, nullptr, nullptr));
    };
    ASSERT_TRUE(Eventually([] { return Platform().WatchingSleep(); }));

    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    prepareForSleep(true);
    ASSERT_TRUE(log_.WaitFor({"down", "cancel:sleep"}));
    // The press is forgotten: its release says nothing.
    finger_.Release(XK_Control_L);
    prepareForSleep(false);
    ASSERT_TRUE(log_.WaitFor({"down", "cancel:sleep", "cancel:wake"}));
    finger_.Tap(XK_Control_L);
    EXPECT_TRUE(log_.WaitFor({"down", "cancel:sleep", "cancel:wake", "down", "up"}))
        << ::testing::PrintToString(log_.Events());
    g_object_unref(logind);
}

TEST_F(DesktopTest, AWebAddressOpensInTheDefaultBrowser) {
    const std::string url = "http://127.0.0.1:9/help?topic=keys&lang=en";
    Platform().OpenExternalURL(url);
    EXPECT_TRUE(Eventually([&] {
        return std::filesystem::exists(Home() / "opened") && orvane::testing::ReadFile(Home() / "opened") == url + "\n";
    })) << "the stand-in browser was not started with the address";
}

// --- the focused field ---

TEST_F(DesktopTest, TheContextIsTheTextBeforeTheCaretInUTF16Units) {
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "Hello there friend", 11);
    platform::CursorContext context = Platform().CursorContext();
    EXPECT_TRUE(context.Available);
    EXPECT_EQ(context.AppName, "orvane-target");
    EXPECT_EQ(context.BeforeCursor, "Hello there");
    EXPECT_EQ(context.CaretOffset, 11);
    EXPECT_EQ(context.SelectionLen, 0);

    // A selection stands for the caret at its start.
    target_->Set("entry", "one two three", 4, 9);
    context = Platform().CursorContext();
    EXPECT_TRUE(context.Available);
    EXPECT_EQ(context.BeforeCursor, "one ");
    EXPECT_EQ(context.CaretOffset, 4);
    EXPECT_EQ(context.SelectionLen, 5);

    // Offsets count UTF-16 units: the emoji takes two.
    target_->Set("entry", "😀 ok");
    context = Platform().CursorContext();
    EXPECT_EQ(context.CaretOffset, 5);
    EXPECT_EQ(context.BeforeCursor, "😀 ok");

    target_->Set("entry", "at the start", 0);
    context = Platform().CursorContext();
    EXPECT_TRUE(context.Available);
    EXPECT_EQ(context.BeforeCursor, "");
    EXPECT_EQ(context.CaretOffset, 0);

    std::string text;
    for (int i = 0; i < 50; ++i) text += "word " + std::to_string(i % 10) + "ab ";
    ASSERT_GE(text.size(), 400u);
    target_->Set("entry", text);
    context = Platform().CursorContext();
    EXPECT_EQ(context.CaretOffset, static_cast<int64_t>(text.size()));
    EXPECT_EQ(context.BeforeCursor, text.substr(text.size() - 128));
}

TEST_F(DesktopTest, APasswordFieldIsNeverRead) {
    ASSERT_TRUE(target_->Focus("password"));
    target_->Set("password", "hunter2");
    const platform::CursorContext context = Platform().CursorContext();
    EXPECT_FALSE(context.Available);
    EXPECT_EQ(context.BeforeCursor, "");
    EXPECT_EQ(context.AppName, "orvane-target");
    EXPECT_EQ(Platform().ActiveAppName(), "orvane-target");
}

TEST_F(DesktopTest, AHungOrAbsentAccessibilityBusCostsAtMostTheBound) {
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "Hello there");
    orvane::testing::HungBus hung(Home() / "hung-bus");
    ASSERT_TRUE(hung.Ok());
    const std::string addresses[] = {hung.Address(), "unix:path=" + (Home() / "no-bus").string()};
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const auto start = std::chrono::steady_clock::now();
        {
            // The program's bound per call; the caller waits long enough that a
            // loaded machine cannot cut the answer short.
            Accessibility accessibility({.call = std::chrono::milliseconds(80), .query = std::chrono::seconds(10)},
                                        X11Desktop::NewFocusSource(), address);
            const platform::CursorContext context = accessibility.CursorContext();
            EXPECT_FALSE(context.Available);
            EXPECT_EQ(context.BeforeCursor, "");
            // The window's class still names the application.
            EXPECT_EQ(context.AppName, "OrvaneTarget");
            EXPECT_EQ(accessibility.ActiveAppName(), "OrvaneTarget");
        }
        // Hung for good (the accessibility thread never let go) without the bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
