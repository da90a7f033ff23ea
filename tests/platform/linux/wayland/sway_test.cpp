// The Wayland back end under the test command's headless sway: a platform made in a
// Wayland session (WAYLAND_DISPLAY set, no X display), the native Wayland GTK target,
// wl-copy and wl-paste as the other clients of the clipboard, and a virtual keyboard
// of the test's own as the user's fingers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input-method-unstable-v2-client.h"
#include "platform/linux/desktop_fixture.h"
#include "platform/linux/wayland/wayland_desktop.h"
#include "virtual-keyboard-unstable-v1-client.h"

extern char** environ;

namespace orvane::platform::desktop::testing {
namespace {

constexpr uint32_t kControlL = 29;  // evdev codes
constexpr uint32_t kA = 30;

std::string socketPath() {
    const char* path = std::getenv("ORVANE_TEST_WAYLAND_DISPLAY");
    return path ? path : "";
}

// Runs a command of the test's own and returns its standard output.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

std::string clipboardText() {
    return output("wl-paste --no-newline 2>/dev/null");
}

std::string clipboardTypes() {
    return output("wl-paste --list-types 2>/dev/null");
}

// wl-copy serving data of a type in the foreground, until the selection is taken
// from it or the test ends.
class Copier {
public:
    Copier(const std::string& type, const std::string& data) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<std::string> args = {"wl-copy", "--foreground", "--type", type};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "wl-copy", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        (void)!write(in[1], data.data(), data.size());
        close(in[1]);
    }
    ~Copier() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// The user's hand: a keyboard of the seat besides the program's, with the standard
// keymap, that holds keys down.
class WaylandFinger {
public:
    WaylandFinger() {
        display_ = wl_display_connect(socketPath().c_str());
        if (!display_) return;
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            .global =
                [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
                    auto* self = static_cast<WaylandFinger*>(data);
                    if (std::string(interface) == wl_seat_interface.name && !self->seat_)
                        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                    if (std::string(interface) == zwp_virtual_keyboard_manager_v1_interface.name)
                        self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                            wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
                },
            .global_remove = [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        wl_display_roundtrip(display_);
        if (!seat_ || !manager_) return;
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{};
        keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        state_ = xkb_state_new(keymap_);
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
        const size_t size = std::strlen(text) + 1;
        const int fd = memfd_create("finger-keymap", MFD_CLOEXEC);
        (void)!write(fd, text, size);
        free(text);
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
        close(fd);
        wl_display_roundtrip(display_);
    }
    ~WaylandFinger() {
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        if (context_) xkb_context_unref(context_);
        if (display_) wl_display_disconnect(display_);
    }
    bool Ok() const { return keyboard_ != nullptr; }
    void Press(uint32_t key) { send(key, true); }
    void Release(uint32_t key) { send(key, false); }

private:
    void send(uint32_t key, bool down) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        zwp_virtual_keyboard_v1_key(keyboard_, static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000), key,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state_, key + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED), 0);
        wl_display_roundtrip(display_);
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
};

// Another input method of the seat (the user's own, say), taken before the program's.
class OtherInputMethod {
public:
    OtherInputMethod() {
        display_ = wl_display_connect(socketPath().c_str());
        if (!display_) return;
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            .global =
                [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
                    auto* self = static_cast<OtherInputMethod*>(data);
                    if (std::string(interface) == wl_seat_interface.name && !self->seat_)
                        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                    if (std::string(interface) == zwp_input_method_manager_v2_interface.name)
                        self->manager_ = static_cast<zwp_input_method_manager_v2*>(
                            wl_registry_bind(r, name, &zwp_input_method_manager_v2_interface, 1));
                },
            .global_remove = [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        wl_display_roundtrip(display_);
        if (!seat_ || !manager_) return;
        static const zwp_input_method_v2_listener methodListener = {
            .activate = [](void* data, zwp_input_method_v2*) { static_cast<OtherInputMethod*>(data)->active_ = true; },
            .deactivate = [](void*, zwp_input_method_v2*) {},
            .surrounding_text = [](void*, zwp_input_method_v2*, const char*, uint32_t, uint32_t) {},
            .text_change_cause = [](void*, zwp_input_method_v2*, uint32_t) {},
            .content_type = [](void*, zwp_input_method_v2*, uint32_t, uint32_t) {},
            .done = [](void*, zwp_input_method_v2*) {},
            .unavailable = [](void*, zwp_input_method_v2*) {},
        };
        method_ = zwp_input_method_manager_v2_get_input_method(manager_, seat_);
        zwp_input_method_v2_add_listener(method_, &methodListener, this);
        // Activated for the focused field, once its application has enabled the
        // field's text input: it holds the seat.
        (void)Eventually([this] { return wl_display_roundtrip(display_) < 0 || active_; });
    }
    ~OtherInputMethod() {
        if (method_) zwp_input_method_v2_destroy(method_);
        if (manager_) zwp_input_method_manager_v2_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }
    bool Holds() const { return active_; }

private:
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_input_method_manager_v2* manager_ = nullptr;
    zwp_input_method_v2* method_ = nullptr;
    bool active_ = false;
};

// The bounds of the platform's input method, for one of the test's own.
FieldInputBounds TestFieldInputBounds() {
    const LinuxPlatformOptions options = TestPlatformOptions();
    return {.activation = options.fieldInputActivation, .arrival = options.arrival};
}

// One platform for the suite, made in the Wayland session; one target per test.
class SwayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (socketPath().empty()) return;
        setenv("WAYLAND_DISPLAY", socketPath().c_str(), 1);
        if (const char* runtime = std::getenv("ORVANE_TEST_WAYLAND_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", runtime, 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("XDG_CURRENT_DESKTOP", "sway", 1);
        setenv("GDK_BACKEND", "wayland", 1);
        // The targets keep off the accessibility bus that the X11 desktop tests share
        // at the same time: a target these tests keep busy would hold up every lookup
        // there. (Nothing here asks AT-SPI: the Wayland field is the input method's.)
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("DISPLAY");
        // A toolkit call made for X11 alone (the X11 system tray's status icon, say)
        // complains on a Wayland display: here it fails the test.
        setenv("G_DEBUG", "fatal-criticals", 1);
        platform_ = StartPlatform(TestPlatformOptions(), ui_);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(links());
        if (platform_ == nullptr) return;
        platform_->Quit();
        ui_.join();
        platform_ = nullptr;
    }
    void SetUp() override {
        if (socketPath().empty()) GTEST_SKIP() << "no headless sway (ORVANE_TEST_WAYLAND_DISPLAY)";
        ASSERT_NE(platform_, nullptr) << "the platform could not be made in the Wayland session";
    }
    void TearDown() override {
        if (platform_) {
            EXPECT_TRUE(Eventually([] { return platform_->PendingRestores() == 0; }));
        }
    }
    // Where the target is linked under other names. (The environment is not changed
    // once the platform's threads run: the toolkit reads it meanwhile.)
    static std::filesystem::path links() {
        return std::filesystem::temp_directory_path() / ("orvane-wayland-targets-" + std::to_string(getpid()));
    }
    // The target application, with the app id given (the name it is started by); its
    // entry has the focus. Without text input unless asked: the program's input
    // method would take the text ahead of the keys.
    std::unique_ptr<TargetApp> start(const std::string& appId = "orvane-wayland-target", bool textInput = false) {
        std::filesystem::create_directories(links());
        const auto link = links() / appId;
        if (!std::filesystem::exists(link)) std::filesystem::create_symlink(ORVANE_WAYLAND_TEST_TARGET, link);
        auto app = std::make_unique<TargetApp>(
            link.string(), textInput ? std::vector<std::string>{} : std::vector<std::string>{"--no-text-input"});
        EXPECT_TRUE(app->Ready());
        EXPECT_TRUE(app->Focus("entry"));
        // The compositor's word on the focus, which the paste key follows.
        EXPECT_TRUE(Eventually([&] { return platform_->ActiveAppName() == appId; }));
        return app;
    }
    static void record() {
        platform_->UpdateHud("recording", "", "", {}, 0);
        platform_->UpdateHud("transcribing", "", "", {}, 0);
    }

    static LinuxPlatform* platform_;
    static std::thread ui_;
};

LinuxPlatform* SwayTest::platform_ = nullptr;
std::thread SwayTest::ui_;

const std::vector<std::pair<const char*, std::string>> kTexts = {
    {"ascii", "Hello, world."},
    {"accented", "héllo café naïve"},
    {"cjk", "你好世界"},
    {"emoji", "ok 🎉👍"},
    {"long", std::string(40, 'x') + "abcdefghijklmnopqrstuvwxyz" + std::string(34, 'y') + "éàü" + std::string(97, 'z')},
};

TEST_F(SwayTest, TheSessionIsWaylandOnSwaysOwnProtocols) {
    const SessionFacts facts = platform_->Session();
    EXPECT_EQ(facts.session, "Wayland (sway)");
    EXPECT_NE(facts.insertion.find("virtual keyboard"), std::string::npos) << facts.insertion;
    EXPECT_NE(facts.clipboard.find("zwlr_data_control_v1"), std::string::npos) << facts.clipboard;
    EXPECT_TRUE(platform_->Permissions().AccessibilityGranted);
}

TEST_F(SwayTest, TypedTextArrivesWholeFirstCharacterIncluded) {
    auto app = start();
    // Each text needs a keymap of its own: every one starts on a fresh upload.
    for (const auto& [name, text] : kTexts) {
        SCOPED_TRACE(name);
        app->Set("entry", "");
        EXPECT_EQ(platform_->InjectText(text, true, true, 0, true), InjectTyped);
        EXPECT_TRUE(app->WaitForText("entry", text)) << app->Text("entry");
    }
}

TEST_F(SwayTest, TheFirstKeyAfterEachKeymapUploadIsKept) {
    auto app = start();
    auto desktop = WaylandDesktop::Connect(socketPath());
    ASSERT_TRUE(desktop);
    KeySender* keys = (*desktop)->Keys();
    ASSERT_NE(keys, nullptr);
    // Two texts with different keysyms, one after the other: each time the keymap
    // changes right before the first key.
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        const std::string text = i % 2 == 0 ? "héllo" : "Ünïcödé";
        const size_t before = (*desktop)->KeymapUploads();
        EXPECT_EQ(keys->Type(text), text.size());
        EXPECT_EQ((*desktop)->KeymapUploads(), before + 1);
        expected += text;
        ASSERT_TRUE(app->WaitForText("entry", expected)) << app->Text("entry");
    }
}

TEST_F(SwayTest, PastedTextArrivesAndTheUsersTextComesBack) {
    auto app = start();
    Copier previous("text/plain;charset=utf-8", "the user's own words");
    ASSERT_TRUE(Eventually([] { return clipboardText() == "the user's own words"; }));
    for (const auto& [name, text] : kTexts) {
        SCOPED_TRACE(name);
        app->Set("entry", "");
        record();
        EXPECT_EQ(platform_->InjectText(text, true, true, 0, false), InjectPasted);
        EXPECT_TRUE(app->WaitForText("entry", text)) << app->Text("entry");
        EXPECT_TRUE(Eventually([] { return platform_->PendingRestores() == 0; }));
        EXPECT_EQ(clipboardText(), "the user's own words");
    }
}

TEST_F(SwayTest, TheDictationIsOfferedAsASecretWhileItWaits) {
    auto app = start();
    Copier previous("text/plain;charset=utf-8", "before");
    ASSERT_TRUE(Eventually([] { return clipboardText() == "before"; }));
    record();
    EXPECT_EQ(platform_->InjectText("a secret dictation", true, true, 1500, false), InjectPasted);
    EXPECT_NE(clipboardTypes().find("x-kde-passwordManagerHint"), std::string::npos);
    EXPECT_EQ(output("wl-paste --no-newline --type x-kde-passwordManagerHint 2>/dev/null"), "secret");
    EXPECT_TRUE(Eventually([] { return clipboardText() == "before"; }));
}

TEST_F(SwayTest, AnImageOnTheClipboardComesBackAfterThePaste) {
    auto app = start();
    const std::string png = "\x89PNG\r\n\x1a\n not really an image, but bytes of one type";
    Copier previous("image/png", png);
    ASSERT_TRUE(Eventually([] { return clipboardTypes().find("image/png") != std::string::npos; }));
    record();
    EXPECT_EQ(platform_->InjectText("over a picture", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(app->WaitForText("entry", "over a picture"));
    EXPECT_TRUE(Eventually([] { return platform_->PendingRestores() == 0; }));
    EXPECT_EQ(output("wl-paste --type image/png 2>/dev/null"), png);
}

TEST_F(SwayTest, AClipboardTakenMeanwhileIsLeftAlone) {
    auto app = start();
    Copier previous("text/plain;charset=utf-8", "older");
    ASSERT_TRUE(Eventually([] { return clipboardText() == "older"; }));
    record();
    EXPECT_EQ(platform_->InjectText("dictated", true, true, 1500, false), InjectPasted);
    EXPECT_TRUE(app->WaitForText("entry", "dictated"));
    // Another client copies while the dictation waits for the user's delay.
    Copier third("text/plain;charset=utf-8", "copied meanwhile");
    EXPECT_TRUE(Eventually([] { return platform_->PendingRestores() == 0; }));
    EXPECT_EQ(clipboardText(), "copied meanwhile");
}

TEST_F(SwayTest, ATerminalGetsItsOwnPasteKey) {
    auto app = start("foot");
    app->Keys();
    // The entry is no terminal: the paste does not arrive, and the text stays on
    // the clipboard for the user (the user's clipboard is not kept).
    (void)platform_->InjectText("ls -l", true, false, 0, false);
    Json keys;
    ASSERT_TRUE(Eventually([&] {
        for (const auto& key : app->Keys()) keys.push_back(key);
        for (const auto& key : keys)
            if (key["key"] == "V" || key["key"] == "v") return true;
        return false;
    }));
    for (const auto& key : keys) {
        if (key["key"] != "V" && key["key"] != "v") continue;
        EXPECT_TRUE(key["ctrl"]);
        EXPECT_TRUE(key["shift"]);
    }
}

TEST_F(SwayTest, AControlTheUserHoldsDoesNotMakeAShortcut) {
    auto app = start();
    WaylandFinger finger;
    ASSERT_TRUE(finger.Ok());
    app->Set("entry", "kept");
    finger.Press(kControlL);
    // Typed: an "a" with the user's Control would select all and the next key would
    // replace "kept".
    EXPECT_EQ(platform_->InjectText("abc", true, true, 0, true), InjectTyped);
    EXPECT_TRUE(app->WaitForText("entry", "keptabc")) << app->Text("entry");
    // Pasted: the user's Control is not added to the chord, nor does it stay in ours.
    record();
    EXPECT_EQ(platform_->InjectText(" and more", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(app->WaitForText("entry", "keptabc and more")) << app->Text("entry");
    finger.Release(kControlL);
    // The user's own keys still reach the application as the user's.
    app->Keys();
    finger.Press(kA);
    finger.Release(kA);
    EXPECT_TRUE(app->WaitForText("entry", "keptabc and morea")) << app->Text("entry");
}

// The input method goes first where the focused field enables its text input:
// the text arrives exactly, with no key and no clipboard, before InjectText returns.
TEST_F(SwayTest, TheInputMethodCommitsTheTextExactlyWithoutKeysOrClipboard) {
    auto app = start("orvane-wayland-target", true);
    Copier previous("text/plain;charset=utf-8", "the user's own words");
    ASSERT_TRUE(Eventually([] { return clipboardText() == "the user's own words"; }));
    for (const bool typing : {false, true}) {
        for (const auto& [name, text] : kTexts) {
            SCOPED_TRACE(std::string(name) + (typing ? ", typing preferred" : ", paste preferred"));
            app->Set("entry", "");
            app->Keys();
            record();
            EXPECT_EQ(platform_->InjectText(text, true, true, 0, typing), InjectTyped);
            EXPECT_EQ(app->Text("entry"), text);
            EXPECT_EQ(app->Keys(), Json::array());
            EXPECT_EQ(platform_->PendingRestores(), 0u);
            EXPECT_EQ(clipboardText(), "the user's own words");
        }
    }
    // The program's input method is let go after each commit: the user's own takes
    // the seat at once.
    OtherInputMethod users;
    EXPECT_TRUE(users.Holds());
}

// A field that does not show the committed text within the bound (its application
// busy): as after a paste that verifiably did not arrive, the text waits on the
// clipboard, and the user's own content comes back once it is pasted by hand.
TEST_F(SwayTest, ACommitTheFieldDoesNotShowInTimeWaitsOnTheClipboard) {
    auto app = start("orvane-wayland-target", true);
    Copier previous("text/plain;charset=utf-8", "the user's own words");
    ASSERT_TRUE(Eventually([] { return clipboardText() == "the user's own words"; }));
    const auto bound = TestPlatformOptions().arrival;
    ASSERT_TRUE(app->Send({{"cmd", "stall-next-insert"}, {"ms", (bound + 1s).count()}}).value("ok", false));
    record();
    EXPECT_EQ(platform_->InjectText("late words", true, true, 0, false), InjectCopiedOnly);
    EXPECT_EQ(platform_->PendingRestores(), 1u);
    // The user's paste by hand (here wl-paste) fetches it.
    EXPECT_EQ(clipboardText(), "late words");
    EXPECT_TRUE(Eventually([] { return clipboardText() == "the user's own words"; })) << clipboardText();
    // The busy field took the commit in the end, once.
    EXPECT_TRUE(app->WaitForText("entry", "late words")) << app->Text("entry");
}

// The text around the caret, as the field reports it to the input method, is the
// focused field's context; the offsets count UTF-16 units. (GTK 3 reports the caret
// alone, never a selection.)
TEST_F(SwayTest, TheFieldsSurroundingTextIsItsContext) {
    auto app = start("orvane-wayland-target", true);
    auto desktop = WaylandDesktop::Connect(socketPath(), TestFieldInputBounds());
    ASSERT_TRUE(desktop);
    FieldInput* field = (*desktop)->Field();
    ASSERT_NE(field, nullptr);
    struct Case {
        const char* name;
        std::string text;
        int caret, selectionEnd;
        std::string before;
        int64_t caretOffset, selection;
    };
    const std::vector<Case> cases = {
        {"caret at the end", "Hello wor", -1, -1, "Hello wor", 9, 0},
        {"caret inside", "Hello world", 6, -1, "Hello ", 6, 0},
        {"beyond the basic plane", "ok 🎉 你好 then", 7, -1, "ok 🎉 你好", 8, 0},
        {"empty", "", -1, -1, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->Set("entry", c.text, c.caret, c.selectionEnd);
        const std::optional<CursorContext> context = field->Context();
        ASSERT_TRUE(context.has_value());
        EXPECT_TRUE(context->Available);
        EXPECT_EQ(context->BeforeCursor, c.before);
        EXPECT_EQ(context->CaretOffset, c.caretOffset);
        EXPECT_EQ(context->SelectionLen, c.selection);
    }
    // The platform's context names the application too.
    app->Set("entry", "Dear Sir");
    const CursorContext context = platform_->CursorContext();
    EXPECT_TRUE(context.Available);
    EXPECT_EQ(context.BeforeCursor, "Dear Sir");
    EXPECT_EQ(context.AppName, "orvane-wayland-target");
}

// A password field takes the dictation, as a paste into it would, and tells nothing
// of what it holds.
TEST_F(SwayTest, APasswordFieldTakesTheCommitAndGivesNoContext) {
    auto app = start("orvane-wayland-target", true);
    ASSERT_TRUE(app->Focus("password"));
    app->Set("password", "hunter");
    const CursorContext context = platform_->CursorContext();
    EXPECT_FALSE(context.Available);
    EXPECT_EQ(context.BeforeCursor, "");
    EXPECT_EQ(context.AppName, "orvane-wayland-target");
    record();
    EXPECT_EQ(platform_->InjectText("2 é", true, true, 0, false), InjectTyped);
    EXPECT_EQ(app->Text("password"), "hunter2 é");
}

// Where the input method cannot reach the field, the keys deliver the text as before.
TEST_F(SwayTest, TheKeysTakeOverWhereTheInputMethodCannotReachTheField) {
    auto desktop = WaylandDesktop::Connect(socketPath(), TestFieldInputBounds());
    ASSERT_TRUE(desktop);
    FieldInput* field = (*desktop)->Field();
    ASSERT_NE(field, nullptr);
    {
        SCOPED_TRACE("an application without text input");
        auto app = start();
        EXPECT_EQ(field->Commit("not sent"), FieldInput::Outcome::NotTaken);
        EXPECT_EQ(field->Context(), std::nullopt);
        EXPECT_EQ(app->Text("entry"), "");
        record();
        EXPECT_EQ(platform_->InjectText("héllo 🎉", true, true, 0, false), InjectPasted);
        EXPECT_TRUE(app->WaitForText("entry", "héllo 🎉")) << app->Text("entry");
    }
    {
        SCOPED_TRACE("another input method holds the seat");
        auto app = start("orvane-wayland-target", true);
        OtherInputMethod other;
        ASSERT_TRUE(other.Holds());
        EXPECT_EQ(field->Commit("not sent"), FieldInput::Outcome::NotTaken);
        EXPECT_EQ(app->Text("entry"), "");
        record();
        EXPECT_EQ(platform_->InjectText("naïve 你好", true, true, 0, true), InjectTyped);
        EXPECT_TRUE(app->WaitForText("entry", "naïve 你好")) << app->Text("entry");
        EXPECT_TRUE(app->Keys().size() > 0);
    }
}

// A window whose field did not take the input method within the bound is not waited
// for again until the focus has left it: each insertion into a program without text
// input waited out the whole bound before the keys went.
TEST_F(SwayTest, AWindowWithoutTextInputIsWaitedForOnceWhileItHasTheFocus) {
    auto desktop = WaylandDesktop::Connect(socketPath(), TestFieldInputBounds());
    ASSERT_TRUE(desktop);
    FieldInput* field = (*desktop)->Field();
    ASSERT_NE(field, nullptr);
    const auto focused = [&](const std::string& appId) {
        return Eventually([&] { return (*desktop)->ActiveAppName() == appId; });
    };
    auto app = start();
    ASSERT_TRUE(focused("orvane-wayland-target"));
    EXPECT_EQ(field->Context(), std::nullopt);
    EXPECT_EQ(field->Commit("not sent"), FieldInput::Outcome::NotTaken);
    EXPECT_EQ(field->Commit("not sent"), FieldInput::Outcome::NotTaken);
    EXPECT_EQ((*desktop)->FieldTimeouts(), 1u);
    {
        // Another window's field is looked at afresh, and takes the text.
        auto other = start("orvane-wayland-other", true);
        ASSERT_TRUE(focused("orvane-wayland-other"));
        EXPECT_EQ(field->Commit("sent"), FieldInput::Outcome::Arrived);
        EXPECT_TRUE(other->WaitForText("entry", "sent")) << other->Text("entry");
    }
    // So is the first window's once it has the focus again.
    ASSERT_TRUE(app->Focus("entry"));
    ASSERT_TRUE(focused("orvane-wayland-target"));
    EXPECT_EQ(field->Commit("not sent"), FieldInput::Outcome::NotTaken);
    EXPECT_EQ((*desktop)->FieldTimeouts(), 2u);
    EXPECT_EQ(app->Text("entry"), "");
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
