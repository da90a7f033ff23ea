#include "platform/linux/linux_platform.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/linux/cues.h"
#include "platform/linux/dashboard_window.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/hud_window.h"
#include "platform/linux/icons.h"
#include "platform/linux/inserter.h"
#include "platform/linux/insertion_test_window.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/portal/global_shortcuts.h"
#include "platform/linux/portal/portal_insertion.h"
#include "platform/linux/proper_nouns.h"
#include "platform/linux/settings_pane.h"
#include "platform/linux/sleep_watcher.h"
#include "platform/linux/tray.h"
#include "platform/linux/trigger_source.h"
#include "platform/linux/wayland/hud_layer.h"
#include "platform/linux/x11/x11_desktop.h"

namespace orvane::platform::desktop {

namespace {

using namespace std::chrono_literals;

// Set for the dashboard's web engine when the user had not set it (initToolkit).
constexpr const char* kWebRendererSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";
bool webRendererSwitchOurs = false;
// Set when the accessibility bus does not answer at start (initToolkit).
constexpr const char* kNoBridgeSwitch = "NO_AT_BRIDGE";
bool noBridgeSwitchOurs = false;
// How long the accessibility bus may take to answer at start.
constexpr auto kBusProbe = 1s;
// How long the desktop portal may take to say whether it offers global shortcuts
// (the bus may start it for the question).
constexpr auto kPortalProbe = 3s;

const char* toolkitBackends(Backend backend) {
    switch (backend) {
        case Backend::Wayland:
            return "wayland";
        // Wayland first; XWayland's X11 display is opened beside it.
        case Backend::Portal:
            return "wayland,x11";
        case Backend::X11:
            break;
    }
    return "x11";
}

// The toolkit is initialised once per process, on the first platform's thread, on
// the display of the first platform's back end.
bool initToolkit(Backend backend) {
    static const bool ok = [backend] {
        X11Desktop::InitThreads();
        gdk_set_allowed_backends(toolkitBackends(backend));
        // The toolkit's accessibility bridge, started as the display opens, waits for
        // the accessibility bus without a bound: a hung bus would hold up the start for
        // as long as it hangs. Without an answer the program starts without the bridge
        // (its own windows are then out of screen readers' reach; reading other
        // applications' fields goes through a bounded connection of its own). Kept for
        // the web engine, which would wait the same way; the browser does not get it.
        if (g_getenv(kNoBridgeSwitch) == nullptr && ProbeAccessibilityBus(kBusProbe) == BusProbe::Silent) {
            noBridgeSwitchOurs = true;
            g_setenv(kNoBridgeSwitch, "1", TRUE);
            std::fwrite(kNoBridgeLine.data(), 1, kNoBridgeLine.size(), stderr);
        }
        // Nothing the program draws needs OpenGL, and the toolkit's probe for it as the
        // display opens loads the GL driver for good (a software renderer is some 50 MB);
        // the dashboard's web engine draws without the toolkit's GL. The switch is read
        // once, at this initialisation: it is taken away again, so that the web engine's
        // processes and the browser the program starts do not inherit it. A GDK_GL the
        // user set is left as it is.
        const bool ours = g_getenv("GDK_GL") == nullptr;
        if (ours) g_setenv("GDK_GL", "disable", TRUE);
        const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
        if (ours) g_unsetenv("GDK_GL");
        // The web engine then draws the page by the processor; told so up front, it does
        // not probe the toolkit's GL again and complain on standard error that there is
        // none. Set now, while the process has a single thread, and kept for the engine
        // loaded later; the browser the program starts does not get it.
        webRendererSwitchOurs = g_getenv(kWebRendererSwitch) == nullptr;
        if (webRendererSwitchOurs) g_setenv(kWebRendererSwitch, "1", TRUE);
        return opened;
    }();
    return ok;
}

// How long the self-test waits for the main loop to start, and for its window to
// take the keyboard focus.
constexpr auto kSelfTestLoopWait = 5s;
constexpr auto kSelfTestFocusWait = 3s;

bool showsRecording(int32_t hudCode) {
    return hudCode == 1 || hudCode == 2;
}

void openInDefaultBrowser(const std::string& url) {
    GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    if (webRendererSwitchOurs) g_app_launch_context_unsetenv(context.get(), kWebRendererSwitch);
    if (noBridgeSwitchOurs) g_app_launch_context_unsetenv(context.get(), kNoBridgeSwitch);
    (void)g_app_info_launch_default_for_uri(url.c_str(), context.get(), nullptr);
}

// The consent of SessionFacts for the remote desktop session in state.
std::string ConsentName(RemoteDesktopState state) {
    switch (state) {
        case RemoteDesktopState::Starting:
            return "not_asked";
        case RemoteDesktopState::Running:
            return "granted";
        case RemoteDesktopState::Refused:
            return "refused";
        case RemoteDesktopState::Closed:
            return "withdrawn";
        case RemoteDesktopState::Unavailable:
            break;
    }
    return "";
}

}  // namespace

base::Expected<std::unique_ptr<LinuxPlatform>> LinuxPlatform::New(LinuxPlatformOptions options) {
    // A Wayland session's compositor is asked what it offers; the back end follows.
    const SessionEnvironment session = SessionEnvironment::FromProcess();
    std::unique_ptr<WaylandDesktop> wayland;
    std::optional<WaylandOffers> offers;
    if (session.Wayland()) {
        if (auto connected =
                WaylandDesktop::Connect("", {.activation = options.fieldInputActivation, .arrival = options.arrival})) {
            offers = (*connected)->Offers();
            wayland = std::move(*connected);
        }
    }
    // Without the wlroots protocols, the desktop's portal may lend the keyboard.
    PortalOffers portals;
    if (session.Wayland() && ChooseBackend(session, offers) != Backend::Wayland) {
        portals.globalShortcuts = GlobalShortcuts::Offered({}, kPortalProbe);
    }
    const std::optional<Backend> backend = ChooseBackend(session, offers, portals);
    if (!backend || !initToolkit(*backend)) return base::Fail("cannot open display");
    // The portal lends the keys for the paste, and on GNOME the clipboard, to a
    // remote desktop session; the compositor's data control is the clipboard where it
    // offers one (KDE).
    std::unique_ptr<WaylandDesktop> dataControl;
    if (*backend == Backend::Portal) {
        portals.remoteDesktop = PortalHasInterface({}, "org.freedesktop.portal.RemoteDesktop", kPortalProbe);
        portals.clipboard =
            portals.remoteDesktop && PortalHasInterface({}, "org.freedesktop.portal.Clipboard", kPortalProbe);
        if (portals.remoteDesktop && wayland && wayland->Clipboard() != nullptr) dataControl = std::move(wayland);
    }
    if (*backend != Backend::Wayland) wayland.reset();
    // The toolkit runs on Wayland; the X11 back end works on XWayland's display.
    GdkDisplay* xwayland = nullptr;
    if (*backend == Backend::Portal) {
        xwayland = gdk_display_open(session.display.c_str());
        if (xwayland == nullptr) return base::Fail("cannot open display");
    }
    const bool layerShell = offers && offers->layerShell;
    return std::unique_ptr<LinuxPlatform>(
        new LinuxPlatform(std::move(options), *backend, DescribeSession(*backend, session, offers, portals),
                          std::move(wayland), xwayland, layerShell, portals, std::move(dataControl)));
}

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options, Backend backend, SessionFacts session,
                             std::unique_ptr<WaylandDesktop> wayland, GdkDisplay* xwayland, bool layerShell,
                             const PortalOffers& portals, std::unique_ptr<WaylandDesktop> dataControl)
    : options_(std::move(options)),
      backend_(backend),
      layerShell_(layerShell),
      session_(std::move(session)),
      autostart_(options_.executable ? Autostart(*options_.executable) : Autostart::ForCurrentProcess()),
      wayland_(std::move(wayland)),
      xwayland_(xwayland),
      main_(std::make_unique<MainThread>()),
      x11_(wayland_ ? nullptr
                    : std::make_unique<X11Desktop>(
                          *main_, RemapWaits{.answer = options_.keymapAnswer, .rest = options_.keymapRest}, xwayland_)),
      dataControl_(std::move(dataControl)),
      // Started with the program: the desktop's dialog comes once, at the first start;
      // later starts reuse the restore token without one.
      portal_(backend_ == Backend::Portal && portals.remoteDesktop
                  ? std::make_unique<PortalInsertion>(
                        RemoteDesktopOptions{.tokenFile = options_.dataDir.empty()
                                                              ? std::filesystem::path()
                                                              : options_.dataDir / "remote-desktop-token",
                                             .clipboard = portals.clipboard,
                                             .libei = options_.libei},
                        dataControl_ ? *dataControl_->Clipboard() : x11_->Clipboard())
                  : nullptr),
      properNouns_(std::make_unique<ProperNouns>(options_.dictionaryDir)),
      // Under Wayland too: XWayland's windows name their process.
      accessibility_(std::make_unique<Accessibility>(options_.accessibility, X11Desktop::NewFocusSource())),
      cues_(std::make_unique<CuePlayer>()),
      inserter_(std::make_unique<Inserter>(
          clipboard(), keys(), wayland_ ? wayland_->Field() : nullptr, *accessibility_,
          InsertionBounds{
              .fieldProbe = options_.fieldProbe, .arrival = options_.arrival, .snapshot = options_.snapshot})),
      // The portal back end's trigger is the desktop's shortcut (made below).
      trigger_(x11_ && backend_ != Backend::Portal ? x11_->NewTrigger(events_, options_.newMonitor) : nullptr),
      hud_(newHud()) {
    // Made once every member is: its press may come at once.
    if (backend_ == Backend::Portal) shortcuts_ = std::make_unique<GlobalShortcuts>(GlobalShortcutsOptions{}, events_);
    GdkDisplay* display = gdk_display_get_default();
    displayName_ = gdk_display_get_name(display);
    // Every X connection of the process, XWayland's under Wayland too.
    X11Desktop::OnDisplayLoss([this] { onDisplayLost(); });
    // The toolkit's own word that its display went: for a loss it saw before Xlib did.
    closedHandler_ = g_signal_connect(display, "closed", G_CALLBACK(+[](GdkDisplay*, gboolean isError, gpointer self) {
                                          if (isError) static_cast<LinuxPlatform*>(self)->onDisplayLost();
                                      }),
                                      this);
}

LinuxPlatform::~LinuxPlatform() {
    g_signal_handler_disconnect(gdk_display_get_default(), closedHandler_);
    X11Desktop::OnDisplayLoss({});
    // The shortcut's thread raises events: it ends before their deliveries.
    if (shortcuts_) shortcuts_->Stop();
    // Deliveries may call back into the platform: they end first.
    events_.Stop();
    if (pollTimer_ != 0) g_source_remove(pollTimer_);
    dashboard_.reset();
    tray_.reset();
    hud_.reset();
    sleep_.reset();
    trigger_.reset();
    inserter_.reset();
    portal_.reset();
    dataControl_.reset();
    x11_.reset();
    // XWayland's display stays open until the process ends, as the toolkit's own
    // does: closing it strands the cairo surfaces that the toolkit made for the
    // windows that were on it (the HUD's), which it lets go of only with a display
    // that lives on.
}

KeySender* LinuxPlatform::keys() {
    if (portal_) return &portal_->Keys();
    return wayland_ ? wayland_->Keys() : x11_->Keys();
}

InsertionClipboard& LinuxPlatform::clipboard() {
    if (portal_) return portal_->Clipboard();
    return wayland_ ? *wayland_->Clipboard() : x11_->Clipboard();
}

std::unique_ptr<HudWindow> LinuxPlatform::newHud() {
    if (backend_ == Backend::Portal) {
        // A layer surface where the compositor has layer shell (KDE); else (GNOME) a
        // popup on XWayland, which leaves the keyboard focus where it is.
        std::unique_ptr<HudSurface> layer = layerShell_ ? NewHudLayer() : nullptr;
        return std::make_unique<HudWindow>(events_, layer ? std::move(layer) : X11Desktop::NewHudPopup(xwayland_));
    }
    if (!wayland_) return std::make_unique<HudWindow>(events_, X11Desktop::NewHudPopup());
    // On Wayland the HUD is a layer surface, which never takes the focus; without
    // layer shell it would be a toplevel that the compositor gives the focus the
    // paste needs, so there is none.
    std::unique_ptr<HudSurface> layer = wayland_->Offers().layerShell ? NewHudLayer() : nullptr;
    return layer ? std::make_unique<HudWindow>(events_, std::move(layer)) : nullptr;
}

void LinuxPlatform::ensureTrigger() {
    // Wayland keeps other applications' keys from us: the trigger comes through the
    // control socket, from the compositor's bindings.
    if (!trigger_) return;
    monitorActive_ = trigger_->Arm();
}

DashboardWindow* LinuxPlatform::dashboard() {
    if (dashboard_ || noDashboard_) return dashboard_.get();
    const std::string path = options_.dashboardModule.empty() ? DashboardModulePath() : options_.dashboardModule;
    auto loaded =
        LoadDashboardWindow(path, {.browser = options_.openBrowser ? options_.openBrowser : openInDefaultBrowser,
                                   .quit = [this] { events_.RaiseRequestQuit(); },
                                   .presentTime = x11_ ? X11Desktop::PresentTime : nullptr});
    if (!loaded) {
        // Said once; the dashboard stays reachable from a browser at its address. The
        // line goes to the session's log, so its token stays out.
        noDashboard_ = true;
        const std::string address = dashboardUrl_.substr(0, dashboardUrl_.find('?'));
        std::fprintf(stderr, "Orvane: the dashboard window cannot be shown (%s); the dashboard is at %s\n",
                     loaded.error().message.c_str(), address.c_str());
        return nullptr;
    }
    dashboard_ = std::move(*loaded);
    dashboard_->SetAppearance(theme_, uiStyle_);
    return dashboard_.get();
}

void LinuxPlatform::rearm() {
    // A monitor that could not be created (the display unreachable for a moment,
    // too many connections) is tried again until it is there.
    if (trigger_ && !trigger_->Armed()) ensureTrigger();
}

void LinuxPlatform::onDisplayLost() {
    if (displayLost_.exchange(true)) return;
    std::fprintf(stderr, "Orvane: the connection to the display %s was lost; shutting down\n", displayName_.c_str());
    // Nothing may touch the toolkit any more; callers waiting for the main thread get
    // neutral answers, so that the end below can stop their workers.
    main_->Abandon();
    ender_ = std::jthread([this] {
        // First what the end cannot leave behind, should a thread held where it noticed
        // the loss keep the rest from finishing.
        TrayIcons::RemoveLiveFolders();
        if (options_.endOnDisplayLoss) options_.endOnDisplayLoss();
        std::fflush(nullptr);
        std::_Exit(1);
    });
}

void LinuxPlatform::onSleep(bool sleeping) {
    // The press in progress is forgotten without a release; the core cancels.
    if (trigger_) trigger_->ForgetPress();
    if (!sleeping) ensureTrigger();
    events_.RaiseForceCancel(sleeping ? "sleep" : "wake");
}

std::string LinuxPlatform::ActiveAppName() {
    if (wayland_) {
        if (std::string name = wayland_->ActiveAppName(); !name.empty()) return name;
    }
    return accessibility_->ActiveAppName();
}

base::Expected<void> LinuxPlatform::CopyToClipboard(const std::string& text) {
    if (ClipboardDisabled()) return base::Ok();
    if (!inserter_->Copy(text)) return base::Fail("failed to write clipboard");
    return base::Ok();
}

platform::CursorContext LinuxPlatform::CursorContext() {
    // A field that reports its text to the input method needs no accessibility bus.
    if (FieldInput* field = wayland_ ? wayland_->Field() : nullptr) {
        if (std::optional<platform::CursorContext> context = field->Context()) {
            context->AppName = ActiveAppName();
            return *context;
        }
    }
    return accessibility_->CursorContext();
}

InjectResult LinuxPlatform::InjectText(const std::string& text, bool autoPaste, bool restoreClipboard,
                                       int64_t restoreDelayMs, bool keystrokeFallback) {
    return inserter_->Insert(text, autoPaste, restoreClipboard, restoreDelayMs, keystrokeFallback);
}

bool LinuxPlatform::IsLaunchAtLogin() {
    return autostart_.IsEnabled();
}

bool LinuxPlatform::IsProperNoun(const std::string& word) {
    if (word.empty()) return false;
    return properNouns_->IsProperNoun(word);
}

void LinuxPlatform::OpenDashboard(const std::string& url) {
    main_->Post([this, url] {
        if (!url.empty()) dashboardUrl_ = url;
        if (DashboardWindow* window = dashboard()) window->Open(dashboardUrl_);
    });
}

void LinuxPlatform::OpenExternalURL(const std::string& url) {
    // Web addresses only: nothing else reaches the desktop's URL handlers.
    if (!IsWebAddress(url)) return;
    main_->Post([this, url] {
        if (options_.openBrowser) {
            options_.openBrowser(url);
        } else {
            openInDefaultBrowser(url);
        }
    });
}

void LinuxPlatform::OpenPrivacyPane(const std::string& kind) {
    // Every kind but the microphone's is the accessibility settings.
    main_->Post([kind = kind == "microphone" ? kind : std::string("accessibility")] { OpenSettingsPane(kind); });
}

SessionFacts LinuxPlatform::Session() {
    SessionFacts facts = session_;
    // The desktop binds it after the start, and the user may change it any time.
    if (shortcuts_) facts.triggerDescription = shortcuts_->TriggerDescription();
    // The user answers the desktop's dialog after the start, and may withdraw it later.
    if (portal_) {
        const RemoteDesktopStatus status = portal_->Status();
        facts.consent = ConsentName(status.state);
        if (status.state == RemoteDesktopState::Unavailable) {
            facts.insertion = "left on the clipboard (" + status.message + ")";
        }
    }
    return facts;
}

void LinuxPlatform::ConfigureTriggerShortcut() {
    if (!shortcuts_) return;
    // The desktop's own dialog where its portal has one, else its keyboard settings.
    if (shortcuts_->Configure()) return;
    main_->Post([] { OpenSettingsPane("keyboard"); });
}

PermissionStatus LinuxPlatform::Permissions() {
    PermissionStatus status;
    const bool microphone = options_.microphoneAvailable && options_.microphoneAvailable();
    status.MicrophoneGranted = microphone;
    status.MicrophoneStatus = MicrophoneStatusName(microphone ? 3 : 2);
    status.AccessibilityGranted = portal_ ? portal_->Status().state == RemoteDesktopState::Running : keys() != nullptr;
    // The desktop watches the keyboard for us once it has bound the shortcut.
    status.EventTapActive = monitorActive_ || (shortcuts_ && !shortcuts_->TriggerDescription().empty());
    status.SecureInputActive = false;
    return status;
}

void LinuxPlatform::PlayCue(const std::string& name, bool enabled) {
    if (!enabled) return;
    // The player never waits for the sound server: no need to go through the main loop.
    if (auto cue = CueFromName(name)) cues_->Play(*cue);
}

void LinuxPlatform::Quit() {
    main_->Quit();
}

void LinuxPlatform::RequestAccessibilityPermission() {
    // A declined or withdrawn remote desktop session: a new one, whose dialog asks again.
    if (portal_) (void)portal_->AskAgain();
    main_->Post([this] {
        // Switches the desktop's accessibility on, for the applications that read it.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                   g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
        ensureTrigger();
    });
}

void LinuxPlatform::RequestMicrophonePermission() {
    // The sound server grants every program of the session; there is nothing to ask.
}

void LinuxPlatform::RunMainLoop(const std::string& dashboardUrl) {
    if (!main_->IsCurrent()) return;
    dashboardUrl_ = dashboardUrl;
    // The X11 system tray for the status icon, where there is no StatusNotifierItem
    // host: on the toolkit's display when that is an X11 one.
    tray_ = std::make_unique<Tray>(events_, x11_ != nullptr && backend_ != Backend::Portal);
    ensureTrigger();
    sleep_ = std::make_unique<SleepWatcher>([this](bool sleeping) { onSleep(sleeping); });
    if (options_.rearmTimer) {
        options_.rearmTimer(kRearmInterval, [this] { rearm(); });
    } else {
        pollTimer_ = g_timeout_add(
            static_cast<guint>(kRearmInterval.count()),
            [](gpointer data) -> gboolean {
                static_cast<LinuxPlatform*>(data)->rearm();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    main_->Run();
    if (displayLost_) {
        // The program's end quit the loop: the end under way ends the process, and the
        // toolkit's objects cannot be taken down without their display.
        std::this_thread::sleep_for(kDisplayLossEndBound);
        std::_Exit(1);
    }
    // What the clipboard holds is the user's: it goes to the clipboard manager.
    inserter_->Finish();
    if (pollTimer_ != 0) g_source_remove(pollTimer_);
    pollTimer_ = 0;
    sleep_.reset();
    if (trigger_) trigger_->Disarm();
    monitorActive_ = false;
    noDashboard_ = true;
    dashboard_.reset();
    testWindow_.reset();
    tray_.reset();
    hud_.reset();
}

std::vector<InsertionCheck> LinuxPlatform::TestInsertion() {
    std::vector<InsertionCheck> checks{
        {.path = "paste", .means = "X11 clipboard and the paste key by XTest"},
        {.path = "typing", .means = "keys by XTest"},
        {.path = "trigger", .means = "XInput2 key monitor"},
    };
    if (wayland_) {
        checks = {
            {.path = "paste", .means = "data control clipboard and the paste key by a virtual keyboard"},
            {.path = "typing", .means = "keys by a virtual keyboard"},
            {.path = "trigger", .means = "the compositor's bindings through the control socket"},
        };
    }
    if (portal_) {
        checks[1].means = "keys by the remote desktop portal";
        checks[1].checked = false;
        checks[1].problem = "the desktop drops every typed key its keyboard layout lacks: dictations are pasted";
    }
    if (shortcuts_) checks[2].means = "a desktop shortcut through the GlobalShortcuts portal";
    // Under Wayland the X11 back end's test window is an XWayland one, and so is all
    // this reaches; the remote desktop session reaches every window.
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if (!wayland_ && !portal_ && wayland != nullptr && *wayland != '\0') {
        for (InsertionCheck& check : checks) check.means += ", X11 applications only";
    }
    // Where the compositor offers an input method, it goes first; the keys take over
    // for applications without text input.
    const bool commits = wayland_ && wayland_->Field();
    if (commits) {
        checks.insert(checks.begin(),
                      {.path = "input method", .means = "text committed by an input method (zwp_input_method_v2)"});
    }
    const size_t trigger = checks.size() - 1;
    auto failInsertion = [&checks, trigger](const std::string& problem) {
        for (size_t i = 0; i < trigger; ++i) {
            if (checks[i].checked) checks[i].problem = problem;
        }
    };
    if (selfTesting_.exchange(true)) {
        for (InsertionCheck& check : checks) check.problem = "another insertion test is running";
        return checks;
    }
    // The monitor is made as the loop starts.
    const bool running = main_->WaitUntilRunning(std::chrono::steady_clock::now() + kSelfTestLoopWait);
    // The trigger's keys come from the real keyboard, which the program cannot press:
    // it works when the desktop delivers them, that is while the monitor listens.
    checks[trigger].works = monitorActive_;
    if (shortcuts_) {
        // Bound at the start, by the desktop's dialog the first time: a test run just
        // after the start waits for it.
        auto bound = shortcuts_->WaitBound(kSelfTestLoopWait);
        checks[trigger].works = bound.has_value();
        if (!bound) checks[trigger].problem = bound.error().message;
    } else if (wayland_) {
        checks[trigger].checked = false;
        checks[trigger].problem = "the compositor's bindings cannot be tested from here (orvane --print-bindings)";
    } else if (!checks[trigger].works) {
        checks[trigger].problem = "the keyboard cannot be watched";
    }
    // The remote desktop session starts with the program, after the desktop's dialog
    // the first time: a test run just after the start waits for it.
    const RemoteDesktopStatus remote =
        portal_ ? portal_->WaitStarted(kSelfTestLoopWait)
                : RemoteDesktopStatus{.state = RemoteDesktopState::Running, .message = {}, .tokenError = {}};
    if (portal_) {
        // The clipboard the session's paste goes through, as its start decided.
        const char* clipboardMeans = remote.clipboard ? "the session's clipboard portal"
                                     : dataControl_   ? "data control clipboard"
                                                      : "XWayland's clipboard";
        checks[0].means = std::string(clipboardMeans) + " and the paste key by the remote desktop portal";
    }
    if (!keys()) {
        // Only the clipboard could be written: the user's content would be lost for nothing.
        failInsertion("synthetic keys cannot be sent (no XTest)");
    } else if (!running) {
        failInsertion("the desktop's main loop is not running");
    } else if (remote.state != RemoteDesktopState::Running) {
        checks[0].problem = remote.state == RemoteDesktopState::Starting
                                ? "the desktop's remote desktop dialog has not been answered yet"
                                : remote.message;
    } else {
        // Where the insertion path reaches: XWayland's display where the X11 back end
        // inserts on the portal back end, a Wayland window where the session does.
        GdkDisplay* display = portal_ ? nullptr : xwayland_;
        main_->Call([this, display] { testWindow_ = std::make_unique<InsertionTestWindow>(display); });
        const bool focused = main_->Await(
            [this](std::function<void()> done) {
                if (testWindow_) testWindow_->WhenFocused(std::move(done));
            },
            std::chrono::steady_clock::now() + kSelfTestFocusWait);
        if (!focused) {
            failInsertion("the test window did not get the keyboard focus");
        } else {
            size_t next = 0;
            if (commits) {
                checks[0] = checkPath(checks[0], TestPath::Commit);
                next = 1;
            }
            checks[next] = checkPath(checks[next], TestPath::Paste);
            if (checks[next + 1].checked) checks[next + 1] = checkPath(checks[next + 1], TestPath::Type);
        }
        main_->Call([this] { testWindow_.reset(); });
    }
    selfTesting_ = false;
    return checks;
}

InsertionCheck LinuxPlatform::checkPath(InsertionCheck check, TestPath path) {
    const std::string text(kInsertionTestText);
    // The way a dictation goes, the user's clipboard restored afterwards; the input
    // method left out for the keys' paths.
    const InjectResult result =
        inserter_->Insert(text, true, true, 0, path == TestPath::Type, /*viaKeys=*/path != TestPath::Commit);
    const bool arrived = main_->Await(
        [this, text](std::function<void()> done) {
            if (testWindow_) testWindow_->WhenHolding(text, std::move(done));
        },
        std::chrono::steady_clock::now() + options_.arrival);
    main_->Call([this] {
        if (testWindow_) testWindow_->Clear();
    });
    // Only what was read back counts, and for the input method only a commit (a
    // paste that took over counts as typed never).
    const bool committed = path != TestPath::Commit || result == InjectTyped;
    check.works = arrived && committed;
    if (check.works) return check;
    if (!committed) {
        check.problem =
            "the input method did not reach the test window's field (no text input there, or another input method "
            "holds the seat)";
    } else if (result == InjectFailed) {
        check.problem = "nothing could be delivered";
    } else if (result == InjectCopiedOnly) {
        check.problem = "the text was left on the clipboard";
    } else {
        check.problem = "the text did not arrive in the test window";
    }
    return check;
}

void LinuxPlatform::SetAppearance(const std::string& theme, const std::string& uiStyle) {
    main_->Post([this, theme, uiStyle] {
        theme_ = theme;
        uiStyle_ = uiStyle;
        if (dashboard_) dashboard_->SetAppearance(theme, uiStyle);
        if (hud_) hud_->SetGlassStyle(uiStyle != "classic");
    });
}

void LinuxPlatform::SetCallbacks(Callbacks callbacks) {
    events_.SetCallbacks(std::move(callbacks));
}

void LinuxPlatform::SetHudPosition(const std::string& position) {
    main_->Post([this, position = ParseHudPosition(position)] {
        if (hud_) hud_->SetPosition(position);
    });
}

base::Expected<void> LinuxPlatform::SetLaunchAtLogin(bool enabled) {
    return autostart_.SetEnabled(enabled);
}

void LinuxPlatform::SetTriggerKey(const std::string& name) {
    const int32_t code = TriggerCode(name);
    main_->Post([this, code] {
        // Every settings save pushes the trigger, changed or not, and may land while
        // the key is held (the loop applies it after the key events read before it):
        // only a new key forgets the press in progress, or its release would be lost.
        if (code == triggerCode_) return;
        triggerCode_ = code;
        if (trigger_) trigger_->SetTrigger(code);
    });
}

void LinuxPlatform::UpdateHud(const HudState& state, const std::string& title, const std::string& subtitle,
                              const HudBands& bands, int64_t elapsedSec) {
    const int32_t code = HudStateCode(state);
    const bool recording = showsRecording(code);
    // The cleanup of the recording's text may ask for proper nouns.
    if (recording) properNouns_->Prepare();
    // The user's clipboard is read while they speak, once per recording.
    if (hudRecording_.exchange(recording) != recording && recording) inserter_->RecordingStarted();
    main_->Post([this, code, title, subtitle, bands, elapsedSec] {
        // A recording keeps Escape grabbed after the trigger's release.
        if (trigger_) trigger_->SetRecording(showsRecording(code));
        if (hud_) hud_->Update(code, title, subtitle, bands, elapsedSec);
        if (tray_) tray_->SetIcon(TrayIconForHud(code, hud_ ? hud_->Position() : HudPosition{}));
    });
}

void LinuxPlatform::UpdateMenuState(const MenuState& state) {
    main_->Post([this, state] {
        if (tray_) tray_->Apply(state);
    });
}

bool LinuxPlatform::EscapeGrabbed() {
    return main_->Call([this] { return trigger_ && trigger_->EscapeGrabbed(); });
}

size_t LinuxPlatform::PendingRestores() {
    return inserter_->PendingRestores();
}

bool LinuxPlatform::HudAnimating() {
    return main_->Call([this] { return hud_ && hud_->Animating(); });
}

size_t LinuxPlatform::BorrowedKeys() {
    return x11_ ? x11_->BorrowedKeys() : 0;
}

bool LinuxPlatform::WatchingSleep() {
    return main_->Call([this] { return sleep_ && sleep_->Watching(); });
}

}  // namespace orvane::platform::desktop
