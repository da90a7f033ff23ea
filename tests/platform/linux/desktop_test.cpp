// The X11 desktop for real, under Xvfb: XTest presses reach the core through the
// input monitor, text reaches the GTK target by paste and by typing, the clipboard
// comes back, and AT-SPI reads the focused field.
#include <X11/keysym.h>

#include <string>

#include "desktop_fixture.h"
#include "platform/linux/trigger_keys.h"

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

// The Escape presses the target saw until now: a marker key typed after them
// arrives last, so once it is seen every Escape before it was too.
size_t escapesSeen(TargetApp& target, Finger& finger) {
    finger.Tap(XK_z);
    Json keys = Json::array();
    const bool marked = Eventually([&] {
        for (const auto& key : target.Keys()) keys.push_back(key);
        return !keys.empty() && keys.back()["key"] == "z";
    });
    EXPECT_TRUE(marked) << keys.dump();
    size_t count = 0;
    for (const auto& key : keys) count += key["key"] == "Escape";
    return count;
}

TEST_F(DesktopTest, EscapeIsSwallowedOnlyWhenTheCoreSaysSo) {
    ASSERT_TRUE(target_->Focus("entry"));
    (void)target_->Keys();

    // Nothing held: Escape is observed and reaches the application.
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"escape"}));
    EXPECT_FALSE(Platform().EscapeGrabbed());
    EXPECT_EQ(escapesSeen(*target_, finger_), 1u);

    // Trigger held and a recording to cancel: the core swallows it.
    log_.Clear();
    log_.swallowEscape = true;
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    ASSERT_TRUE(Eventually([] { return Platform().EscapeGrabbed(); }));
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"down", "escape"})) << ::testing::PrintToString(log_.Events());

    // Trigger held, nothing to cancel: the press is handed on, once.
    log_.swallowEscape = false;
    ASSERT_TRUE(Eventually([] { return Platform().EscapeGrabbed(); }));
    finger_.Tap(XK_Escape);
    ASSERT_TRUE(log_.WaitFor({"down", "escape", "escape"})) << ::testing::PrintToString(log_.Events());
    finger_.Release(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down", "escape", "escape", "up"}));
    EXPECT_EQ(escapesSeen(*target_, finger_), 1u);
    EXPECT_TRUE(log_.WaitFor({"down", "escape", "escape", "up", "other"}));
    // Nothing of the replay stays behind: Escape is up, and the next press is the
    // application's alone.
    EXPECT_FALSE(finger_.IsDown(XK_Escape));
    finger_.Tap(XK_Escape);
    EXPECT_TRUE(log_.WaitFor({"down", "escape", "escape", "up", "other", "escape"}));
    EXPECT_EQ(escapesSeen(*target_, finger_), 1u);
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
    EXPECT_EQ(escapesSeen(*target_, finger_), 1u);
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

TEST_F(DesktopTest, APasteTheFieldIgnoresEndsAsCopiedAndKeepsTheText) {
    ASSERT_TRUE(target_->Own("previous text"));
    ASSERT_TRUE(target_->Focus("deaf"));
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectCopiedOnly);
    EXPECT_EQ(target_->Text("deaf"), "");
    EXPECT_EQ(Platform().PendingRestores(), 0u);
    EXPECT_EQ(target_->ReadClipboard()["text"], "dictated");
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

}  // namespace
}  // namespace orvane::platform::desktop::testing
