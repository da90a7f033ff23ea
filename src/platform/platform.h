// The one seam between the core and the desktop: the Platform interface, the
// Callbacks through which the desktop reports events, and the value types and code
// tables both sides share. The core never reaches the windowing system any other way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvane::platform {

// The events the desktop reports to the core, set as a whole by SetCallbacks. Any of
// them may be empty: the event is then dropped, and OnOtherKeyDown answers false.
// How each one is delivered (action queue, own worker, synchronously) is Dispatcher's.
struct Callbacks {
    std::function<void()> OnTriggerDown;
    std::function<void()> OnTriggerUp;
    // Runs on the user-interface thread; true swallows the key press.
    std::function<bool(bool isEscape)> OnOtherKeyDown;
    std::function<void()> OnMouseDown;
    std::function<void(const std::string& reason)> OnForceCancel;
    std::function<void()> OnHudCancelClick;
    std::function<void()> OnHudStopClick;
    std::function<void()> OnOpenDashboard;
    std::function<void()> OnCopyLast;
    std::function<void(const std::string& value)> OnSelectTrigger;
    std::function<void(const std::string& value)> OnSelectCleanup;
    std::function<void(const std::string& value)> OnSelectLanguage;
    std::function<void(bool enabled)> OnToggleAutostart;
    std::function<void()> OnRequestQuit;
};

// The records below give every field an initializer, so that designated
// initializers may name only some fields.

// Permission snapshot; written as JSON with the keys of to_json, in field order. A
// default-constructed value is all false and empty, unlike any real snapshot, whose
// MicrophoneStatus is always one of MicrophoneStatusName's names.
struct PermissionStatus {
    bool MicrophoneGranted = false;
    std::string MicrophoneStatus{};
    bool AccessibilityGranted = false;
    bool EventTapActive = false;
    bool SecureInputActive = false;

    bool operator==(const PermissionStatus&) const = default;
};

void to_json(nlohmann::ordered_json& out, const PermissionStatus& status);

// What the desktop session lets the program do, in words for the user (said at start
// and shown on the settings page); all empty without a desktop. Written as JSON with
// the keys of to_json, in field order.
struct SessionFacts {
    std::string session{};    // "X11", "Wayland (sway)", ...
    std::string trigger{};    // how the trigger key reaches the program
    std::string insertion{};  // how text is inserted
    std::string clipboard{};  // how the clipboard is read and written
    std::string hud{};        // where the recording HUD shows
    // The kind of desktop, for the dashboard's set-up words: "x11", "wlroots" (a
    // compositor with the wlroots protocols), "gnome", "kde", or "xwayland" (another
    // Wayland desktop, reached through XWayland only); empty without a desktop.
    std::string kind{};
    // Whether the trigger is a shortcut that the desktop owns (its GlobalShortcuts
    // portal), and that shortcut as the desktop words it: empty until bound.
    bool desktopShortcut = false;
    std::string triggerDescription{};
    // The user's consent to the desktop's remote-control dialog, which insertion
    // needs on GNOME and KDE: "not_asked", "granted", "refused" (the dialog was
    // declined: dictations stay on the clipboard) or "withdrawn" (granted once, then
    // taken back); empty where no consent is asked.
    std::string consent{};

    bool operator==(const SessionFacts&) const = default;
};

void to_json(nlohmann::ordered_json& out, const SessionFacts& facts);

// "not_determined", "restricted", "denied", "authorized" for the system's authorization
// status 0..3; any other value reads as "not_determined".
std::string MicrophoneStatusName(int status);

// What the menu-bar menu shows; the core sends a fresh one after every relevant change.
struct MenuState {
    std::string StatusText{};
    std::string LastPreview{};
    std::string TriggerKey{};
    std::string CleanupMode{};
    std::string Language{};
    bool LanguageUnlocked = false;
    bool ExperimentalFeatures = false;
    bool LaunchAtLogin = false;
    PermissionStatus Permissions{};

    bool operator==(const MenuState&) const = default;
};

// Snapshot of the focused text field. Offsets and lengths are UTF-16 units;
// BeforeCursor holds at most 128 units and 1023 bytes.
struct CursorContext {
    bool Available = false;
    std::string AppName{};
    std::string BeforeCursor{};
    int64_t SelectionLen = 0;
    int64_t CaretOffset = 0;

    bool operator==(const CursorContext&) const = default;
};

// HUD state names: "hidden", "recording", "locked", "transcribing", "success", "error".
using HudState = std::string;

// The numeric HUD code of a state name: 1..5 for the visible states, 0 for "hidden"
// and for every unknown name.
int32_t HudStateCode(std::string_view state);

// The nine level bands the HUD draws, each 0..1.
using HudBands = std::array<float, 9>;

// Outcome of InjectText.
enum InjectResult : int32_t {
    InjectPasted = 0,      // put on the clipboard and pasted
    InjectCopiedOnly = 1,  // left on the clipboard, no paste sent
    InjectTyped = 2,       // typed as synthetic key events
    InjectFailed = 3,      // nothing delivered
};

// Native outcome codes 0..2 map to themselves, everything else to InjectFailed.
InjectResult InjectResultFromCode(int64_t code);

// Pasted and typed text count as inserted; copied-only and failed do not.
bool IsInserted(InjectResult result);

// One path of the insertion self-test: "paste", "typing" or "trigger"; how this
// desktop provides it; whether it worked, and why not. An insertion path works only
// when the known text was read back from the test window; the trigger works when
// the desktop delivers the keys to the program. Written as JSON with the keys of
// to_json, in field order.
struct InsertionCheck {
    std::string path{};
    std::string means{};
    bool works = false;
    std::string problem{};
    // False for a path the program cannot try from inside (the compositor's own key
    // bindings): neither works nor fails, and the problem says why.
    bool checked = true;

    bool operator==(const InsertionCheck&) const = default;
};

void to_json(nlohmann::ordered_json& out, const InsertionCheck& check);

// The check in one line for the terminal: "paste: works (means)",
// "typing: fails (means: problem)" or "trigger: not checked (means: problem)".
std::string InsertionCheckLine(const InsertionCheck& check);

// Whether every path that could be tried works.
bool EveryCheckedPathWorks(const std::vector<InsertionCheck>& checks);

// The text the self-test inserts and reads back: letters, a space, an accented
// letter the US layout lacks and a symbol, so that a path that drops them fails.
inline constexpr std::string_view kInsertionTestText = "Orvane test \u00e9 \u2713";

// The trigger keys, in menu order.
struct TriggerKey {
    std::string_view name;
    int32_t code;
    std::string_view menuTitle;
};
inline constexpr std::array<TriggerKey, 5> kTriggerKeys{{
    {"ctrl_either", 0, "Hold Ctrl (Either)"},
    {"ctrl_left", 1, "Hold Left Ctrl"},
    {"ctrl_right", 2, "Hold Right Ctrl"},
    {"fn", 3, "Hold Fn / Globe"},
    {"option_right", 4, "Hold Right Option"},
}};

// Lookups in kTriggerKeys. An unknown or empty name, or an unknown code, means
// "ctrl_either" (code 0).
int32_t TriggerCode(std::string_view name);
std::string_view TriggerName(int32_t code);
std::string_view TriggerMenuTitle(std::string_view name);

// True when ORVANE_NO_CLIPBOARD is exactly "1": CopyToClipboard then does nothing and
// succeeds. Every implementation checks it first.
bool ClipboardDisabled();

// The desktop as the core sees it. Implementations accept every call from any thread.
// "Async" operations queue their work for the user-interface thread and return at
// once; work queued by one thread is applied in the order queued. "Sync" operations
// return when the work is done. Only CopyToClipboard ("failed to write clipboard")
// and SetLaunchAtLogin report failures; everything else degrades to a neutral result.
class Platform {
public:
    virtual ~Platform() = default;

    // Name of the frontmost application; empty when unknown. Sync.
    virtual std::string ActiveAppName() = 0;
    // Replaces the clipboard with plain text, unless ClipboardDisabled(). Sync.
    virtual base::Expected<void> CopyToClipboard(const std::string& text) = 0;
    // Snapshot of the focused text field. Sync.
    virtual platform::CursorContext CursorContext() = 0;
    // Delivers text into the focused application; returns once the text is on the
    // clipboard or typed (a clipboard restore may still be pending).
    virtual InjectResult InjectText(const std::string& text, bool autoPaste, bool restoreClipboard,
                                    int64_t restoreDelayMs, bool keystrokeFallback) = 0;
    // True when the autostart entry exists.
    virtual bool IsLaunchAtLogin() = 0;
    // Whether one word is a proper noun; false for the empty word. Sync, serialized.
    virtual bool IsProperNoun(const std::string& word) = 0;
    // Shows the dashboard window, loading url the first time. Async; may come before RunMainLoop.
    virtual void OpenDashboard(const std::string& url) = 0;
    // Opens a web address with the desktop's default handler. Async.
    virtual void OpenExternalURL(const std::string& url) = 0;
    // "microphone" opens the sound settings, anything else the accessibility settings. Async.
    virtual void OpenPrivacyPane(const std::string& kind) = 0;
    // Current permissions, read on the calling thread.
    virtual PermissionStatus Permissions() = 0;
    // What the desktop session lets the program do.
    virtual SessionFacts Session() { return {}; }
    // Lets the user change the desktop shortcut that is the trigger: the desktop's own
    // dialog where its portal has one, else its keyboard settings. Nothing where the
    // trigger is no desktop shortcut (Session().desktopShortcut false). Async.
    virtual void ConfigureTriggerShortcut() = 0;
    // Plays "start", "stop" or "error" when enabled; other names are ignored. Async.
    virtual void PlayCue(const std::string& name, bool enabled) = 0;
    // Asks the application to end; the main loop stops. Async.
    virtual void Quit() = 0;
    // Asks for accessibility and arms the input monitor when already granted. Async.
    virtual void RequestAccessibilityPermission() = 0;
    // Starts the microphone request; the answer shows up in Permissions().
    virtual void RequestMicrophonePermission() = 0;
    // Runs the desktop loop on the calling (main) thread until Quit.
    virtual void RunMainLoop(const std::string& dashboardUrl) = 0;
    // theme "system", "dark" or "light"; uiStyle "glass" or "classic". Async.
    virtual void SetAppearance(const std::string& theme, const std::string& uiStyle) = 0;
    // Replaces all callbacks at once; events raised afterwards use the new set.
    virtual void SetCallbacks(Callbacks callbacks) = 0;
    // "top", "bottom" or "hidden". Async.
    virtual void SetHudPosition(const std::string& position) = 0;
    // Writes or removes the autostart entry; errors are file-system errors or
    // "cannot find executable path".
    virtual base::Expected<void> SetLaunchAtLogin(bool enabled) = 0;
    // Selects the trigger key by name (see TriggerCode). A different key forgets a press in
    // progress; the same key again (pushed on every settings save) keeps it. Async.
    virtual void SetTriggerKey(const std::string& name) = 0;
    // Shows, updates or hides the HUD. While recording, the subtitle holds the newest
    // words recognised so far, shown beside the HUD ("" shows none); the other states
    // show no subtitle. Async, applied in call order.
    virtual void UpdateHud(const HudState& state, const std::string& title, const std::string& subtitle,
                           const HudBands& bands, int64_t elapsedSec) = 0;
    // Refreshes the menu-bar menu. Async, applied in call order.
    virtual void UpdateMenuState(const MenuState& state) = 0;
    // The insertion self-test: opens a small window of the program's own, inserts
    // kInsertionTestText into it by paste and by typing through the real insertion
    // path, reads it back, and reports the trigger's source too: one check for
    // "paste", "typing" and "trigger", in that order. The user's clipboard is kept.
    // Sync, seconds at most; needs the main loop running on another thread. One
    // test at a time: a call while another runs fails every check.
    virtual std::vector<InsertionCheck> TestInsertion() = 0;
};

}  // namespace orvane::platform
