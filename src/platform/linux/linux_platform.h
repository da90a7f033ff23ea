// The Platform of the Linux desktop: one layer shared by every session, over one of
// the back ends chosen once at start (session.h):
//   X11Desktop (x11/)         X11 sessions, and X11 applications under Wayland
//                             through XWayland
//   WaylandDesktop (wayland/) compositors with the wlroots protocols, GTK on Wayland
//                             itself; the trigger then comes through the control socket
//   the portal back end       GNOME and KDE: GTK on Wayland, the trigger a shortcut
//                             of the desktop portal (GlobalShortcuts, portal/), text by
//                             the clipboard and the paste key of its RemoteDesktop
//                             session (PortalInsertion); X11Desktop's on XWayland's
//                             display where the portal has no RemoteDesktop
// The GTK main loop runs on the thread that created the platform; async operations
// are queued to it, sync ones wait for it (MainThread).
//
// The shared layer reaches a back end only through these seams; this type picks each
// one's implementation from the back end it runs on (New, the constructor, keys(),
// clipboard(), and the HUD's and tray's making), and nothing else in the layer knows
// which it is:
//   trigger source      TriggerSource (trigger_source.h): X11Desktop::NewTrigger;
//                       none on Wayland (the control socket); GlobalShortcuts on
//                       the portal back end, raising the same events
//   key sender          KeySender (inserter.h): X11Desktop::Keys, WaylandDesktop::Keys;
//                       PortalInsertion::Keys on the portal back end (X11Desktop's
//                       where the portal has no RemoteDesktop)
//   field input         FieldInput (inserter.h): WaylandDesktop::Field (its input
//                       method, ahead of the keys); none on X11
//   clipboard           InsertionClipboard (inserter.h): X11Desktop::Clipboard,
//                       WaylandDesktop::Clipboard; PortalInsertion::Clipboard on the
//                       portal back end: the session's Clipboard portal (GNOME), else
//                       the compositor's data control (KDE), else XWayland's
//   HUD surface         HudSurface (hud_surface.h): X11Desktop::NewHudPopup,
//                       NewHudLayer (wayland/hud_layer.h); on the portal back end
//                       the layer where the compositor has layer shell (KDE), else
//                       the popup on XWayland's display (GNOME)
//   focused application FocusSource (focused_app.h) for AT-SPI: X11Desktop's, also
//                       under Wayland for XWayland's windows; the name first from
//                       WaylandDesktop::ActiveAppName there
//
// Each shared facility lives in a file of its own; this type only wires them:
//   insertion and the clipboard               Inserter over the clipboard, key sender
//                                             and field input
//   focused field and application name        the field input's surrounding text,
//                                             else Accessibility
//   proper-noun test                          ProperNouns
//   launch at login                           Autostart
//   system sleep                              SleepWatcher
//   recording HUD                             HudWindow over the HUD surface
//   tray item and its menu                    Tray
//   dashboard window                          DashboardWindow
//   sound cues                                CuePlayer
//   privacy settings                          OpenSettingsPane
//   insertion self-test                       InsertionTestWindow, through the Inserter
// The tray is made when the main loop starts; the HUD and dashboard windows at their
// first showing, the dashboard's web engine loaded then too.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/autostart.h"
#include "platform/dispatcher.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/inserter.h"
#include "platform/linux/session.h"
#include "platform/platform.h"

typedef struct _GdkDisplay GdkDisplay;

namespace orvane::platform::desktop {

class CuePlayer;
class DashboardWindow;
class GlobalShortcuts;
class HudWindow;
class Inserter;
class InputMonitor;
class PortalInsertion;
class InsertionTestWindow;
class MainThread;
class ProperNouns;
class SleepWatcher;
class SyntheticEvents;
class Tray;
class TriggerSource;
class X11Desktop;

struct LinuxPlatformOptions {
    // The program the autostart entry starts: nullopt for this process.
    std::optional<std::string> executable = std::nullopt;
    // Whether the sound server answers; the microphone permission follows it.
    std::function<bool()> microphoneAvailable = {};
    // Where the en_US Hunspell dictionary lives.
    std::string dictionaryDir = "/usr/share/hunspell";
    // How long AT-SPI may take, and the bounds of insertion (InsertionBounds). The
    // desktop tests, on a loaded machine, lengthen them.
    AccessibilityBounds accessibility = {};
    std::chrono::milliseconds fieldProbe = InsertionBounds{}.fieldProbe;
    std::chrono::milliseconds arrival = InsertionBounds{}.arrival;
    std::chrono::milliseconds snapshot = InsertionBounds{}.snapshot;
    // How long an application may take to enable its text input for the program's
    // input method (Wayland); the commit's arrival is waited for as long as a paste's.
    std::chrono::milliseconds fieldInputActivation = FieldInputBounds{}.activation;
    // Shows a web address in the user's browser (OpenExternalURL, and the dashboard's
    // outside links); empty for the desktop's default browser.
    std::function<void(const std::string& url)> openBrowser = {};
    // A keycode borrowed for a character the keymap lacks is remapped for another
    // one within the same text once the application has handled its keys: the
    // application reads a key's character when it handles the key. How long typing
    // waits for an application that answers the ping to confirm it (then the rest
    // of the text is left on the clipboard), and how long the place rests for one
    // that does not.
    std::chrono::milliseconds keymapAnswer{3000};
    std::chrono::milliseconds keymapRest{200};
    // The re-arming poll: calls tick on the main loop every interval while the loop
    // runs (a GLib timeout when empty). And what creates the X11 back end's input
    // monitor (null while it cannot be: no display connection, no XInput2;
    // InputMonitor::New when empty). Tests drive both.
    std::function<void(std::chrono::milliseconds interval, std::function<void()> tick)> rearmTimer = {};
    std::function<std::unique_ptr<InputMonitor>(Dispatcher& events, SyntheticEvents& synthetic, int32_t triggerCode)>
        newMonitor = {};
    // The dashboard window's module (dashboard_window.h); empty for the one that
    // belongs to this program.
    std::string dashboardModule = {};
    // The program's orderly end once the connection to the X server is lost. The
    // platform removes its tray folder, runs this on a thread of its own while the
    // thread that noticed the loss is held there (the toolkit can do nothing more;
    // every call that waits for the main thread gets a neutral answer at once), and
    // then ends the process with status 1. Empty: no more than that.
    std::function<void()> endOnDisplayLoss = {};
    // The program's data folder: the portal back end keeps the restore token of its
    // remote desktop session there, so that the desktop asks for consent once. Empty:
    // no token is kept, and the desktop asks at every start.
    std::filesystem::path dataDir = {};
    // The libei library for the remote desktop session's keys; empty for the
    // portal's Notify calls only.
    std::string libei = "libei.so.1";
};

// How often the input monitor is re-created while it is missing.
inline constexpr auto kRearmInterval = std::chrono::milliseconds(1200);

// Created, run and destroyed on one thread, the main thread; every Platform
// operation may be called from any thread. Errors of New: "cannot open display".
class LinuxPlatform final : public Platform {
public:
    static base::Expected<std::unique_ptr<LinuxPlatform>> New(LinuxPlatformOptions options = {});
    ~LinuxPlatform() override;

    std::string ActiveAppName() override;
    base::Expected<void> CopyToClipboard(const std::string& text) override;
    platform::CursorContext CursorContext() override;
    InjectResult InjectText(const std::string& text, bool autoPaste, bool restoreClipboard, int64_t restoreDelayMs,
                            bool keystrokeFallback) override;
    bool IsLaunchAtLogin() override;
    bool IsProperNoun(const std::string& word) override;
    void OpenDashboard(const std::string& url) override;
    void OpenExternalURL(const std::string& url) override;
    void OpenPrivacyPane(const std::string& kind) override;
    PermissionStatus Permissions() override;
    SessionFacts Session() override;
    void ConfigureTriggerShortcut() override;
    void PlayCue(const std::string& name, bool enabled) override;
    void Quit() override;
    void RequestAccessibilityPermission() override;
    void RequestMicrophonePermission() override;
    void RunMainLoop(const std::string& dashboardUrl) override;
    void SetAppearance(const std::string& theme, const std::string& uiStyle) override;
    void SetCallbacks(Callbacks callbacks) override;
    void SetHudPosition(const std::string& position) override;
    base::Expected<void> SetLaunchAtLogin(bool enabled) override;
    void SetTriggerKey(const std::string& name) override;
    void UpdateHud(const HudState& state, const std::string& title, const std::string& subtitle, const HudBands& bands,
                   int64_t elapsedSec) override;
    void UpdateMenuState(const MenuState& state) override;
    std::vector<InsertionCheck> TestInsertion() override;

    // Where the desktop's events enter the core; the control socket raises its
    // commands here too.
    Dispatcher& Events() { return events_; }

    // Whether Escape is grabbed right now, how many clipboard restores are still
    // waiting for their time (or being made), whether system sleep is being watched and whether the
    // HUD's animation timer runs (main thread state, read through it); how many
    // keycodes typing has borrowed.
    bool EscapeGrabbed();
    size_t PendingRestores();
    bool WatchingSleep();
    bool HudAnimating();
    size_t BorrowedKeys();

private:
    // layerShell: whether the compositor offers layer shell; dataControl: the
    // compositor's clipboard on the portal back end, where it offers data control.
    LinuxPlatform(LinuxPlatformOptions options, Backend backend, SessionFacts session,
                  std::unique_ptr<WaylandDesktop> wayland, GdkDisplay* xwayland, bool layerShell,
                  const PortalOffers& portals, std::unique_ptr<WaylandDesktop> dataControl);
    // The back end's key sender (null when it cannot send keys) and clipboard.
    KeySender* keys();
    InsertionClipboard& clipboard();
    std::unique_ptr<HudWindow> newHud();

    void ensureTrigger();
    DashboardWindow* dashboard();
    void rearm();
    void onSleep(bool sleeping);
    // One insertion path of the self-test into the focused test window: committed by
    // the input method, pasted or typed.
    enum class TestPath { Commit, Paste, Type };
    InsertionCheck checkPath(InsertionCheck check, TestPath path);
    // On the thread that noticed, possibly inside Xlib: says so and starts the end.
    void onDisplayLost();

    const LinuxPlatformOptions options_;
    const Backend backend_;
    const bool layerShell_;
    const SessionFacts session_;
    const Autostart autostart_;
    std::unique_ptr<WaylandDesktop> wayland_;  // the Wayland back end, null on X11
    // The portal back end's XWayland display, where its X11 parts work while the
    // toolkit runs on Wayland; null on the others. Open until the process ends.
    GdkDisplay* const xwayland_;
    std::unique_ptr<MainThread> main_;
    // The X11 back end, null on Wayland; made and destroyed on the main thread, after
    // the inserter, which uses its clipboard and keys.
    std::unique_ptr<X11Desktop> x11_;
    // The portal back end's data control (KDE), and its insertion through the
    // RemoteDesktop session, null where the portal has none; destroyed after the
    // inserter, which uses them.
    std::unique_ptr<WaylandDesktop> dataControl_;
    std::unique_ptr<PortalInsertion> portal_;
    std::unique_ptr<ProperNouns> properNouns_;
    std::unique_ptr<Accessibility> accessibility_;
    std::unique_ptr<CuePlayer> cues_;
    std::unique_ptr<Inserter> inserter_;
    std::atomic<bool> hudRecording_{false};  // the HUD shows a recording, as UpdateHud was last called
    // The portal back end's trigger, the desktop's shortcut, null on the others: made
    // with the platform, it raises its events from a thread of its own.
    std::unique_ptr<GlobalShortcuts> shortcuts_;

    // Main thread only.
    std::unique_ptr<TriggerSource> trigger_;  // null where the trigger comes through the control socket
    std::unique_ptr<SleepWatcher> sleep_;
    std::unique_ptr<HudWindow> hud_;
    std::unique_ptr<Tray> tray_;                       // while the loop runs
    std::unique_ptr<DashboardWindow> dashboard_;       // from the first opening
    std::unique_ptr<InsertionTestWindow> testWindow_;  // while a self-test runs
    bool noDashboard_ = false;                         // its module would not load, or the loop has ended
    std::string dashboardUrl_;
    std::string theme_ = "system";
    std::string uiStyle_ = "glass";
    unsigned pollTimer_ = 0;
    int32_t triggerCode_ = 0;

    std::atomic<bool> monitorActive_{false};
    std::atomic<bool> displayLost_{false};
    std::atomic<bool> selfTesting_{false};
    std::string displayName_;
    unsigned long closedHandler_ = 0;  // the toolkit's display-closed signal
    std::jthread ender_;               // the end after the display was lost; it ends the process
    Dispatcher events_;                // last: deliveries end before anything they reach goes
};

}  // namespace orvane::platform::desktop
