// The pure rules of the desktop layer, by tables: key tests, the modifier steps of
// the input monitor, the paste keystroke per window class, UTF-16 chunks, the text
// before the caret, the restore delay, the proper-noun test, and where the dashboard
// window's navigations go, and which settings program shows a privacy pane.
#include <X11/keysym.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/accessibility.h"
#include "platform/linux/dashboard_window.h"
#include "platform/linux/inserter.h"
#include "platform/linux/insertion_rules.h"
#include "platform/linux/proper_nouns.h"
#include "platform/linux/settings_pane.h"
#include "platform/linux/x11/trigger_keys.h"

namespace orvane::platform::desktop {

void PrintTo(const KeyEvent& event, std::ostream* os) {
    *os << event.keycode << (event.press ? "+" : "-");
}

namespace {

using Keys = std::vector<Keysym>;

constexpr KeymapKeys kPlainKeymap{};
constexpr KeymapKeys kWithFn{.fn = true};
// A layout without a right Alt, whose right-hand key is AltGr (German, French).
constexpr KeymapKeys kWithAltR{.altRight = true};

TEST(TriggerKeys, HeldAndOwnKeyPerTrigger) {
    struct Case {
        int32_t code;
        KeymapKeys keymap;
        Keys down;
        bool held;
    };
    const Case cases[] = {
        {0, kPlainKeymap, {XK_Control_L}, true},
        {0, kPlainKeymap, {XK_Control_R}, true},
        {0, kPlainKeymap, {XK_Shift_L}, false},
        {1, kPlainKeymap, {XK_Control_R}, false},
        {1, kPlainKeymap, {XK_Control_R, XK_Control_L}, true},
        {2, kPlainKeymap, {XK_Control_L}, false},
        {2, kPlainKeymap, {XK_Control_R}, true},
        {3, kWithFn, {kKeysymFn}, true},
        {3, kWithFn, {XK_Super_R}, false},
        {3, kPlainKeymap, {XK_Super_R}, true},
        {4, kWithAltR, {XK_Alt_R}, true},
        {4, kWithAltR, {XK_Meta_R}, true},
        // AltGr types @, € and {: where the keymap has a right Alt, it is no trigger.
        {4, kWithAltR, {XK_ISO_Level3_Shift}, false},
        {4, kPlainKeymap, {XK_ISO_Level3_Shift}, true},
        {4, kWithAltR, {XK_Alt_L}, false},
        {7, kPlainKeymap, {XK_Control_L}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " first key " << c.down[0]);
        EXPECT_EQ(IsTriggerHeld(HeldFromKeysyms(c.down), c.code, c.keymap), c.held);
    }
    EXPECT_TRUE(IsTriggerKey(XK_Control_R, 0, kPlainKeymap));
    EXPECT_FALSE(IsTriggerKey(XK_Control_R, 1, kPlainKeymap));
    EXPECT_TRUE(IsTriggerKey(XK_Super_R, 3, kPlainKeymap));
    EXPECT_FALSE(IsTriggerKey(XK_Super_R, 3, kWithFn));
    EXPECT_TRUE(IsTriggerKey(XK_Alt_R, 4, kWithAltR));
    EXPECT_FALSE(IsTriggerKey(XK_ISO_Level3_Shift, 4, kWithAltR));
    EXPECT_TRUE(IsTriggerKey(XK_ISO_Level3_Shift, 4, kPlainKeymap));
    EXPECT_FALSE(IsTriggerKey(XK_Escape, 9, kPlainKeymap));
}

TEST(TriggerKeys, OtherModifiersNeverCountControlNorTheTriggersOwnKey) {
    struct Case {
        int32_t code;
        KeymapKeys keymap;
        Keys down;
        bool other;
    };
    const Case cases[] = {
        {0, kPlainKeymap, {XK_Control_L, XK_Control_R}, false},
        {0, kPlainKeymap, {XK_Control_L, XK_Shift_R}, true},
        {0, kPlainKeymap, {XK_Control_L, XK_Super_L}, true},
        {0, kPlainKeymap, {XK_Control_L, XK_Alt_L}, true},
        {0, kPlainKeymap, {XK_Control_L, XK_ISO_Level3_Shift}, true},
        {4, kWithAltR, {XK_Alt_R, XK_Control_L}, false},  // Option plus Control is no chord
        {4, kWithAltR, {XK_Alt_R, XK_Shift_L}, true},
        {4, kWithAltR, {XK_Alt_R, XK_Alt_L}, true},
        {4, kPlainKeymap, {XK_ISO_Level3_Shift, XK_Control_L}, false},
        {3, kPlainKeymap, {XK_Super_R, XK_Control_L}, false},  // Fn held with Control is no chord
        {3, kPlainKeymap, {XK_Super_R, XK_Super_L}, true},
        {3, kWithFn, {kKeysymFn, XK_Super_R}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " second key " << c.down[1]);
        EXPECT_EQ(HasOtherModifiers(HeldFromKeysyms(c.down), c.code, c.keymap), c.other);
    }
}

// A run of modifier presses and releases through OnModifierChange.
std::vector<ModifierEvent> run(int32_t code, const std::vector<std::pair<Keysym, bool>>& steps,
                               KeymapKeys keymap = kWithAltR) {
    Keys down;
    bool active = false;
    std::vector<ModifierEvent> events;
    for (auto [key, press] : steps) {
        if (press) {
            down.push_back(key);
        } else {
            std::erase(down, key);
        }
        const ModifierStep step = OnModifierChange(HeldFromKeysyms(down), key, code, keymap, active);
        active = step.triggerActive;
        if (step.event != ModifierEvent::Nothing) events.push_back(step.event);
    }
    return events;
}

TEST(TriggerKeys, ModifierStepsFollowTheTriggerMachinesInputRules) {
    using E = ModifierEvent;
    struct Case {
        const char* what;
        int32_t code;
        std::vector<std::pair<Keysym, bool>> steps;
        std::vector<ModifierEvent> events;
    };
    const Case cases[] = {
        {"left Control alone", 1, {{XK_Control_L, true}, {XK_Control_L, false}}, {E::TriggerDown, E::TriggerUp}},
        {"right Control does nothing for ctrl_left", 1, {{XK_Control_R, true}, {XK_Control_R, false}}, {}},
        {"left Control with right Control already held",
         1,
         {{XK_Control_R, true}, {XK_Control_L, true}, {XK_Control_L, false}, {XK_Control_R, false}},
         {E::TriggerDown, E::TriggerUp}},
        {"Shift then Control is a chord; Shift let go starts the press",
         0,
         {{XK_Shift_L, true}, {XK_Control_L, true}, {XK_Shift_L, false}, {XK_Control_L, false}},
         {E::Chord, E::TriggerDown, E::TriggerUp}},
        {"a modifier added during a hold is a chord",
         0,
         {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_Alt_L, false}, {XK_Control_L, false}},
         {E::TriggerDown, E::Chord, E::TriggerUp}},
        {"either Control keeps ctrl_either held",
         0,
         {{XK_Control_L, true}, {XK_Control_R, true}, {XK_Control_L, false}, {XK_Control_R, false}},
         {E::TriggerDown, E::TriggerUp}},
        {"right Option with Control",
         4,
         {{XK_Control_L, true}, {XK_Alt_R, true}, {XK_Alt_R, false}},
         {E::TriggerDown, E::TriggerUp}},
        {"right Option with Shift", 4, {{XK_Shift_L, true}, {XK_Alt_R, true}}, {E::Chord}},
        {"AltGr for @ beside a right Alt starts nothing",
         4,
         {{XK_ISO_Level3_Shift, true}, {XK_ISO_Level3_Shift, false}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.code, c.steps), c.events);
    }
    // Without a right Alt in the keymap, AltGr is the right-hand Option key.
    EXPECT_EQ(run(4, {{XK_ISO_Level3_Shift, true}, {XK_ISO_Level3_Shift, false}}, kPlainKeymap),
              (std::vector<ModifierEvent>{E::TriggerDown, E::TriggerUp}));
}

// Raw key events as the input monitor reads them from the server, on a keymap of a
// few keys: what reaches the core, one word per call.
TEST(TriggerKeys, RawKeyEventsAndAutoRepeat) {
    constexpr uint32_t kControlL = 37, kControlR = 105, kShift = 50, kEscape = 9, kA = 38;
    const auto keysymOf = [](uint32_t keycode) -> Keysym {
        switch (keycode) {
            case kControlL:
                return XK_Control_L;
            case kControlR:
                return XK_Control_R;
            case kShift:
                return XK_Shift_L;
            case kEscape:
                return XK_Escape;
            case kA:
                return XK_a;
            default:
                return 0;
        }
    };
    struct Event {
        uint32_t keycode;
        bool press;
        bool repeatFlag = false;
    };
    struct Case {
        const char* what;
        int32_t code;
        std::vector<Event> events;
        std::vector<std::string> core;
    };
    const Case cases[] = {
        {"a held trigger repeating without releases is one press",
         0,
         {{kControlL, true}, {kControlL, true}, {kControlL, true}, {kControlL, true}, {kControlL, false}},
         {"down", "up"}},
        {"repeats flagged as such are no presses either",
         1,
         {{kControlL, true}, {kControlL, true, true}, {kControlL, true, true}, {kControlL, false}},
         {"down", "up"}},
        {"a repeat flag on a key not known to be down starts nothing",
         0,
         {{kControlL, true, true}, {kControlL, false}, {kControlL, true}, {kControlL, false}},
         {"down", "up"}},
        {"a press after a release is a new press",
         2,
         {{kControlR, true}, {kControlR, false}, {kControlR, true}, {kControlR, true}, {kControlR, false}},
         {"down", "up", "down", "up"}},
        {"a repeating chord modifier is one chord",
         0,
         {{kControlL, true}, {kShift, true}, {kShift, true}, {kShift, true, true}, {kShift, false}, {kControlL, false}},
         {"down", "chord", "up"}},
        {"a repeating key while held is one key press",
         0,
         {{kControlL, true}, {kA, true}, {kA, true}, {kA, true, true}, {kA, false}, {kControlL, false}},
         {"down", "key", "up"}},
        {"a held Escape asks the core once",
         0,
         {{kControlL, true}, {kEscape, true}, {kEscape, true}, {kEscape, false}, {kEscape, true}, {kControlL, false}},
         {"down", "escape", "escape", "up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawKeys keys(c.code);
        std::vector<std::string> core;
        for (const Event& e : c.events) {
            const RawKeyStep step = keys.OnKey(e.keycode, e.press, e.repeatFlag, keysymOf, kPlainKeymap);
            if (step.modifier == ModifierEvent::TriggerDown) core.push_back("down");
            if (step.modifier == ModifierEvent::TriggerUp) core.push_back("up");
            if (step.modifier == ModifierEvent::Chord) core.push_back("chord");
            if (step.otherKey) core.push_back(step.escape ? "escape" : "key");
        }
        EXPECT_EQ(core, c.core);
        EXPECT_FALSE(keys.TriggerActive());
    }

    // A press in progress is forgotten, and its key's repeats do not start another.
    // Setting the same trigger again changes nothing; another one forgets the press.
    RawKeys same(0);
    EXPECT_EQ(same.OnKey(kControlL, true, false, keysymOf, kPlainKeymap).modifier, ModifierEvent::TriggerDown);
    same.SetCode(0);
    EXPECT_EQ(same.OnKey(kControlL, false, false, keysymOf, kPlainKeymap).modifier, ModifierEvent::TriggerUp);
    EXPECT_EQ(same.OnKey(kControlL, true, false, keysymOf, kPlainKeymap).modifier, ModifierEvent::TriggerDown);
    same.SetCode(1);
    EXPECT_EQ(same.OnKey(kControlL, false, false, keysymOf, kPlainKeymap), RawKeyStep{});
    RawKeys keys(0);
    EXPECT_EQ(keys.OnKey(kControlL, true, false, keysymOf, kPlainKeymap).modifier, ModifierEvent::TriggerDown);
    keys.ForgetPress();
    EXPECT_EQ(keys.OnKey(kControlL, true, false, keysymOf, kPlainKeymap), RawKeyStep{});
    EXPECT_EQ(keys.OnKey(kControlL, false, false, keysymOf, kPlainKeymap), RawKeyStep{});
    EXPECT_EQ(keys.OnKey(kControlL, true, false, keysymOf, kPlainKeymap).modifier, ModifierEvent::TriggerDown);
}

TEST(TriggerKeys, ModifiersAndMouseButtons) {
    for (Keysym key : Keys{XK_Control_L, XK_Shift_R, XK_Alt_L, XK_Super_R, XK_ISO_Level3_Shift, kKeysymFn}) {
        EXPECT_TRUE(IsModifierKeysym(key)) << key;
    }
    for (Keysym key : Keys{XK_a, XK_Escape, XK_Caps_Lock, XK_Return}) EXPECT_FALSE(IsModifierKeysym(key)) << key;
    for (int button : {1, 2, 3, 8, 9}) EXPECT_TRUE(IsMouseButtonPress(button)) << button;
    for (int button : {0, 4, 5, 6, 7}) EXPECT_FALSE(IsMouseButtonPress(button)) << button;
}

TEST(InsertionRules, PasteKeystrokePerWindowClass) {
    struct Case {
        const char* instance;
        const char* className;
        PasteMethod method;
        FocusRole role = FocusRole::Unknown;
        bool terminalChild = false;
    };
    const Case cases[] = {
        // As the programs themselves set WM_CLASS (sakura, tilda, guake, kgx,
        // terminology and cool-retro-term read from their Debian builds).
        {"sakura", "Sakura", PasteMethod::CtrlShiftV},
        {"tilda", "Tilda", PasteMethod::CtrlShiftV},
        {"guake", "Guake", PasteMethod::CtrlShiftV},
        {"yakuake", "yakuake", PasteMethod::CtrlShiftV},
        {"main", "terminology", PasteMethod::CtrlShiftV},
        {"kgx", "kgx", PasteMethod::CtrlShiftV},
        {"org.gnome.Console", "org.gnome.Console", PasteMethod::CtrlShiftV},
        {"org.gnome.Ptyxis", "org.gnome.Ptyxis", PasteMethod::CtrlShiftV},
        {"com.mitchellh.ghostty", "com.mitchellh.ghostty", PasteMethod::CtrlShiftV},
        {"cool-retro-term", "cool-retro-term", PasteMethod::CtrlShiftV},
        {"emacs", "Emacs", PasteMethod::ShiftInsert},
        {"gvim", "Gvim", PasteMethod::TypeText},
        // The name decides before what the focused object says.
        {"emacs", "Emacs", PasteMethod::ShiftInsert, FocusRole::Text, true},
        {"xterm", "XTerm", PasteMethod::TypeText, FocusRole::Terminal},
        // Unknown names: a terminal role, then a text field, then a shell on a
        // pseudo-terminal.
        {"myterm", "MyTerm", PasteMethod::CtrlShiftV, FocusRole::Terminal},
        {"kate", "kate", PasteMethod::CtrlV, FocusRole::Text, true},
        {"myterm", "MyTerm", PasteMethod::CtrlShiftV, FocusRole::Unknown, true},
        {"gedit", "Gedit", PasteMethod::CtrlV, FocusRole::Text},
        {"gnome-terminal-server", "Gnome-terminal", PasteMethod::CtrlShiftV},
        {"konsole", "konsole", PasteMethod::CtrlShiftV},
        {"tilix", "Tilix", PasteMethod::CtrlShiftV},
        {"terminator", "Terminator", PasteMethod::CtrlShiftV},
        {"xfce4-terminal", "Xfce4-terminal", PasteMethod::CtrlShiftV},
        {"kitty", "kitty", PasteMethod::CtrlShiftV},
        // Wayland app ids, the same in both names.
        {"foot", "foot", PasteMethod::CtrlShiftV},
        {"org.gnome.Terminal", "org.gnome.Terminal", PasteMethod::CtrlShiftV},
        {"org.kde.konsole", "org.kde.konsole", PasteMethod::CtrlShiftV},
        {"Alacritty", "Alacritty", PasteMethod::CtrlShiftV},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteMethod::CtrlShiftV},
        {"mate-terminal", "Mate-terminal", PasteMethod::CtrlShiftV},
        {"lxterminal", "Lxterminal", PasteMethod::CtrlShiftV},
        {"xterm", "XTerm", PasteMethod::TypeText},
        {"urxvt", "URxvt", PasteMethod::TypeText},
        {"st", "st-256color", PasteMethod::TypeText},
        {"gedit", "Gedit", PasteMethod::CtrlV},
        {"Navigator", "firefox", PasteMethod::CtrlV},
        {"", "", PasteMethod::CtrlV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        EXPECT_EQ(PasteMethodFor(c.instance, c.className, c.role, c.terminalChild), c.method);
    }
}

// A child on a pseudo-terminal of its own, as a terminal emulator runs its shell;
// killed when it goes.
class PtyChild {
public:
    PtyChild() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slave = ptsname(master_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int tty = open(slave.c_str(), O_RDWR);
            if (tty < 0) _exit(1);
            dup2(tty, 0);
            execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(1);
        }
    }
    ~PtyChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    pid_t Pid() const { return pid_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
};

TEST(InsertionRules, AProcessRunningAShellOnAPseudoTerminalCountsAsATerminal) {
    EXPECT_FALSE(HasTerminalChild(0));
    // A child that shares our terminal (as the children of a program started from a
    // terminal do) is no sign; one on a terminal of our own is, once it has one.
    const pid_t same = fork();
    if (same == 0) {
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    EXPECT_FALSE(HasTerminalChild(getpid()));
    kill(same, SIGKILL);
    waitpid(same, nullptr, 0);

    PtyChild child;
    ASSERT_GT(child.Pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!HasTerminalChild(getpid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(HasTerminalChild(getpid()));
    EXPECT_FALSE(HasTerminalChild(child.Pid()));
}

TEST(InsertionRules, ChunksOfSixteenUnitsKeepSurrogatePairsWhole) {
    const std::u16string text17(17, u'a');
    auto chunks = ChunkUTF16(text17, 16);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 16u);
    EXPECT_EQ(chunks[1].size(), 1u);

    // An emoji (two units) at units 15 and 16 moves whole into the second chunk.
    const std::u16string straddling = std::u16string(15, u'a') + u"\U0001F600" + u"b";
    chunks = ChunkUTF16(straddling, 16);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], std::u16string(15, u'a'));
    EXPECT_EQ(chunks[1], u"\U0001F600b");

    std::u16string emojis;
    for (int i = 0; i < 20; ++i) emojis += u"\U0001F44D";
    size_t total = 0;
    for (auto chunk : ChunkUTF16(emojis, 16)) {
        EXPECT_LE(chunk.size(), 16u);
        EXPECT_EQ(chunk.size() % 2, 0u);
        total += chunk.size();
    }
    EXPECT_EQ(total, emojis.size());
    EXPECT_TRUE(ChunkUTF16(u"", 16).empty());
    EXPECT_EQ(ToUTF16("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
}

TEST(InsertionRules, HeldKeysAreLeftAsTheUsersHandLeftThem) {
    // Control (37) is held when a paste begins; the paste itself presses and
    // releases it (and V, 55) after releasing the held press.
    constexpr unsigned ctrl = 37, v = 55, alt = 64;
    const std::vector<KeyEvent> paste = {{ctrl, false}, {ctrl, true}, {v, true}, {v, false}, {ctrl, false}};
    auto with = [](std::vector<KeyEvent> events, size_t at, KeyEvent user) {
        events.insert(events.begin() + static_cast<std::ptrdiff_t>(at), user);
        return events;
    };
    struct Case {
        const char* name;
        std::vector<unsigned> keys;
        std::vector<unsigned> heldAtStart;
        std::vector<KeyEvent> ours;
        std::vector<KeyEvent> observed;
        std::vector<KeyEvent> corrections;
    };
    const Case cases[] = {
        {"still held: pressed again", {ctrl}, {ctrl}, paste, paste, {{ctrl, true}}},
        {"let go of before the paste's own Control", {ctrl}, {ctrl}, paste, with(paste, 1, {ctrl, false}), {}},
        {"let go of during the paste", {ctrl}, {ctrl}, paste, with(paste, 3, {ctrl, false}), {}},
        {"let go of after the paste", {ctrl}, {ctrl}, paste, with(paste, 5, {ctrl, false}), {}},
        {"let go of and pressed again",
         {ctrl},
         {ctrl},
         paste,
         with(with(paste, 2, {ctrl, false}), 3, {ctrl, true}),
         {{ctrl, true}}},
        // Our press again went down after the user had let go: it must come up.
        {"let go of just before our press again",
         {ctrl},
         {ctrl},
         [&] {
             auto ours = paste;
             ours.push_back({ctrl, true});
             return ours;
         }(),
         [&] {
             auto observed = with(paste, 5, {ctrl, false});
             observed.push_back({ctrl, true});
             return observed;
         }(),
         {{ctrl, false}}},
        // A key our device still held from last time, which the user let go of
        // since: released, and nothing more.
        {"ours from last time", {ctrl}, {}, {{ctrl, false}}, {{ctrl, false}}, {}},
        {"two keys, one let go of",
         {ctrl, alt},
         {ctrl, alt},
         {{ctrl, false}, {alt, false}, {v, true}, {v, false}},
         {{ctrl, false}, {alt, false}, {alt, false}, {v, true}, {v, false}},
         {{ctrl, true}}},
        {"nothing held", {}, {}, {{v, true}, {v, false}}, {{v, true}, {v, false}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HeldKeyCorrections(c.keys, c.heldAtStart, c.ours, c.observed), c.corrections);
    }
}

TEST(InsertionRules, RestoreDelay) {
    using std::chrono::milliseconds;
    const std::pair<int64_t, milliseconds> cases[] = {
        {0, milliseconds(160)}, {1, milliseconds(160)},   {50, milliseconds(160)},
        {51, milliseconds(51)}, {400, milliseconds(400)}, {-5, milliseconds(160)},
    };
    for (auto [given, delay] : cases) EXPECT_EQ(RestoreDelay(given), delay) << given;
}

TEST(CursorContextRules, TheWindowBeforeTheCaret) {
    EXPECT_EQ(BeforeCaretWindow(""), "");
    EXPECT_EQ(BeforeCaretWindow("short text"), "short text");
    const std::string ascii(500, 'x');
    EXPECT_EQ(BeforeCaretWindow(ascii + "end"), std::string(125, 'x') + "end");
    // 128 units of emoji are 64 emoji: a pair is never split.
    std::string emojis;
    for (int i = 0; i < 70; ++i) emojis += "\xF0\x9F\x98\x80";
    EXPECT_EQ(BeforeCaretWindow("a" + emojis), emojis.substr(6 * 4));
    EXPECT_EQ(BeforeCaretWindow("ab" + emojis.substr(0, 4 * 63) + "c"), "b" + emojis.substr(0, 4 * 63) + "c");
    // 128 CJK characters are 384 bytes: within 1023. Four-byte letters beyond it are cut forward.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xF0\x90\x8D\x88";  // 2 units each: 64 fit
    EXPECT_EQ(BeforeCaretWindow(wide).size(), 64u * 4);
}

TEST(ProperNouns, TokensAndKeys) {
    EXPECT_EQ(TrimToToken("(Paris),"), "Paris");
    EXPECT_EQ(TrimToToken("«Zoë»"), "Zoë");
    EXPECT_EQ(TrimToToken("...!"), "");
    EXPECT_EQ(TrimToToken("R2-D2"), "R2-D2");
}

TEST(ProperNouns, WordSetsThenTheDictionary) {
    ProperNouns nouns;
    struct Case {
        const char* word;
        bool proper;
    };
    const Case cases[] = {
        {"", false},        {"may", false},         {"May", false},
        {"MAY", false},     {"capitalized", false}, {"Capitalized", false},
        {"monday", true},   {"MONDAY", true},       {"english", true},
        {"(Paris),", true}, {"paris", false},       {"London", true},
        {"house", false},   {"House", false},       {"...", false},
        {"march", false},   {"the", false},         {"Zoë", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(nouns.IsProperNoun(c.word), c.proper);
    }
}

TEST(ProperNouns, WithoutADictionaryOnlyTheWordSetsAnswer) {
    ProperNouns nouns("/nonexistent");
    EXPECT_TRUE(nouns.IsProperNoun("Friday"));
    EXPECT_FALSE(nouns.IsProperNoun("Paris"));
}

TEST(DashboardNavigation, LoopbackStaysOtherWebGoesToTheBrowserTheRestIsRefused) {
    struct Case {
        const char* uri;
        Navigation where;
        bool web;  // what OpenExternalURL hands on
    };
    const Case cases[] = {
        {"", Navigation::Stay, false},
        {"http://127.0.0.1:4567/?token=ab", Navigation::Stay, true},
        {"https://localhost/settings", Navigation::Stay, true},
        {"HTTP://LocalHost:80/", Navigation::Stay, true},
        {"http://127.0.0.1.example.com/", Navigation::Browser, true},
        {"http://localhost.example.com/", Navigation::Browser, true},
        {"http://127.0.0.2/", Navigation::Browser, true},
        {"http://[::1]/", Navigation::Browser, true},
        {"https://example.com/help?x=1", Navigation::Browser, true},
        {"http://user@localhost@example.com/", Navigation::Browser, true},
        {"file:///etc/hostname", Navigation::Refuse, false},
        {"file://localhost/etc/hostname", Navigation::Refuse, false},
        {"data:text/html,<b>hi</b>", Navigation::Refuse, false},
        {"about:blank", Navigation::Refuse, false},
        {"javascript:alert(1)", Navigation::Refuse, false},
        {"ftp://localhost/", Navigation::Refuse, false},
        {"http:///no-host", Navigation::Refuse, false},
        {"not a uri", Navigation::Refuse, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(NavigationFor(c.uri), c.where);
        EXPECT_EQ(IsWebAddress(c.uri), c.web);
    }
}

TEST(DashboardNavigation, PageHintTellsVibrancyAndReducedTransparency) {
    EXPECT_EQ(PageHintScript(true, false),
              "document.documentElement.dataset.nativeVibrancy='1';"
              "document.documentElement.dataset.reduceTransparency='0';");
    EXPECT_EQ(PageHintScript(false, true),
              "document.documentElement.dataset.nativeVibrancy='0';"
              "document.documentElement.dataset.reduceTransparency='1';");
}

TEST(DashboardModule, AMissingOrForeignModuleIsAnErrorNotACrash) {
    auto missing = LoadDashboardWindow("/nonexistent/orvane-dashboard.so", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("/nonexistent/orvane-dashboard.so"), std::string::npos)
        << missing.error().message;
    auto foreign = LoadDashboardWindow("libm.so.6", {});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().message, "no dashboard window in libm.so.6");
}

TEST(SettingsPane, TheDesktopsOwnProgramFirstThenAnyThatIsInstalled) {
    using Command = std::optional<std::vector<std::string>>;
    using Programs = std::vector<std::string>;
    struct Case {
        const char* kind;
        const char* desktop;
        Programs installed;
        Command command;
    };
    const Programs all = {"gnome-control-center", "systemsettings", "pavucontrol"};
    const Case cases[] = {
        {"microphone", "GNOME", all, Programs{"gnome-control-center", "sound"}},
        {"microphone", "KDE", all, Programs{"systemsettings", "kcm_pulseaudio"}},
        {"microphone", "ubuntu:GNOME", {"systemsettings"}, Programs{"systemsettings", "kcm_pulseaudio"}},
        {"microphone", "XFCE", {"pavucontrol"}, Programs{"pavucontrol", "--tab=4"}},
        {"accessibility", "GNOME", all, Programs{"gnome-control-center", "universal-access"}},
        {"accessibility", "kde", all, Programs{"systemsettings", "kcm_access"}},
        {"unknown-kind", "", all, Programs{"gnome-control-center", "universal-access"}},
        {"keyboard", "GNOME", all, Programs{"gnome-control-center", "keyboard"}},
        {"keyboard", "KDE", all, Programs{"systemsettings", "kcm_keys"}},
        // The mixer has no shortcuts either.
        {"keyboard", "XFCE", {"pavucontrol"}, std::nullopt},
        // The mixer has no accessibility settings.
        {"accessibility", "XFCE", {"pavucontrol"}, std::nullopt},
        {"microphone", "GNOME", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " on " + c.desktop);
        const auto installed = [&](const std::string& program) {
            return std::find(c.installed.begin(), c.installed.end(), program) != c.installed.end();
        };
        EXPECT_EQ(SettingsPaneCommand(c.kind, c.desktop, installed), c.command);
    }
}

}  // namespace
}  // namespace orvane::platform::desktop
