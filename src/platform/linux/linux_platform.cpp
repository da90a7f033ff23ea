#include "platform/linux/linux_platform.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <thread>

#include "base/utf8.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/injector.h"
#include "platform/linux/input_monitor.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/proper_nouns.h"
#include "platform/linux/sleep_watcher.h"
#include "platform/linux/synthetic_events.h"

namespace orvane::platform::desktop {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kArrivalPoll = 10ms;

// The toolkit is initialised once per process, on the first platform's thread.
bool initToolkit() {
    static const bool ok = [] {
        XInitThreads();
        // X11 only: under Wayland the X11 applications are reached through XWayland.
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ok;
}

bool showsRecording(const HudState& state) {
    const int32_t code = HudStateCode(state);
    return code == 1 || code == 2;
}

}  // namespace

std::chrono::milliseconds RestoreDelay(int64_t restoreDelayMs) {
    return restoreDelayMs <= 50 ? 160ms : std::chrono::milliseconds(restoreDelayMs);
}

// A clipboard restore waiting for its time on the main loop.
struct LinuxPlatform::PendingRestore {
    LinuxPlatform* platform;
    uint64_t ownership;
    ClipboardSnapshot snapshot;
    unsigned source = 0;
};

base::Expected<std::unique_ptr<LinuxPlatform>> LinuxPlatform::New(LinuxPlatformOptions options) {
    if (!initToolkit()) return base::Fail("cannot open display");
    return std::unique_ptr<LinuxPlatform>(new LinuxPlatform(std::move(options)));
}

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options)
    : options_(std::move(options)),
      autostart_(options_.executable ? Autostart(*options_.executable) : Autostart::ForCurrentProcess()),
      main_(std::make_unique<MainThread>()),
      synthetic_(std::make_unique<SyntheticEvents>()),
      properNouns_(std::make_unique<ProperNouns>(options_.dictionaryDir)),
      injector_(Injector::New(*synthetic_, {.answer = options_.keymapAnswer, .rest = options_.keymapRest})),
      accessibility_(std::make_unique<Accessibility>(options_.accessibility)),
      clipboard_(std::make_unique<Clipboard>()) {}

LinuxPlatform::~LinuxPlatform() {
    // Deliveries may call back into the platform: they end first.
    events_.Stop();
    for (auto& restore : restores_) g_source_remove(restore.source);
    restores_.clear();
    if (pollTimer_ != 0) g_source_remove(pollTimer_);
    sleep_.reset();
    monitor_.reset();
    clipboard_.reset();
}

void LinuxPlatform::ensureMonitor() {
    if (!monitor_) {
        monitor_ = options_.newMonitor ? options_.newMonitor(events_, *synthetic_, triggerCode_)
                                       : InputMonitor::New(events_, *synthetic_, triggerCode_);
    }
    if (monitor_) monitor_->SetRecording(recording_);
    monitorActive_ = monitor_ != nullptr;
}

void LinuxPlatform::rearm() {
    // A monitor that could not be created (the display unreachable for a moment,
    // too many connections) is tried again until it is there.
    if (!monitor_) ensureMonitor();
}

void LinuxPlatform::onSleep(bool sleeping) {
    // The press in progress is forgotten without a release; the core cancels.
    if (monitor_) monitor_->ForgetPress();
    if (!sleeping) ensureMonitor();
    events_.RaiseForceCancel(sleeping ? "sleep" : "wake");
}

std::string LinuxPlatform::ActiveAppName() {
    return accessibility_->ActiveAppName();
}

base::Expected<void> LinuxPlatform::CopyToClipboard(const std::string& text) {
    if (ClipboardDisabled()) return base::Ok();
    // No password-manager hint: copying is meant to be remembered.
    const uint64_t ownership = main_->Call([&] { return clipboard_->SetText(text, false); });
    if (ownership == 0) return base::Fail("failed to write clipboard");
    return base::Ok();
}

platform::CursorContext LinuxPlatform::CursorContext() {
    return accessibility_->CursorContext();
}

std::optional<ClipboardSnapshot> LinuxPlatform::takeSnapshot() {
    auto result = std::make_shared<std::optional<ClipboardSnapshot>>();
    const bool done = main_->Await(
        [this, result](std::function<void()> finished) {
            clipboard_->TakeSnapshot([result, finished](ClipboardSnapshot snapshot) {
                *result = std::move(snapshot);
                finished();
            });
        },
        Clock::now() + kSnapshotBound);
    if (!done) return std::nullopt;
    return std::move(*result);
}

bool LinuxPlatform::arrived(const std::optional<FieldState>& before, Clock::time_point pasted) {
    // Without the field's text from before the paste nothing can be verified.
    if (!before) return true;
    const auto deadline = pasted + options_.arrival;
    for (;;) {
        std::this_thread::sleep_for(kArrivalPoll);
        const std::optional<FieldState> now = accessibility_->ReadWatchedField();
        if (!now || *now != *before) return true;
        if (Clock::now() >= deadline) return false;
    }
}

void LinuxPlatform::scheduleRestore(uint64_t ownership, ClipboardSnapshot snapshot, Clock::time_point due) {
    auto shared = std::make_shared<ClipboardSnapshot>(std::move(snapshot));
    main_->Post([this, ownership, shared, due] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        restores_.push_back({this, ownership, std::move(*shared)});
        auto it = std::prev(restores_.end());
        it->source = g_timeout_add(
            static_cast<guint>(std::max<int64_t>(left.count(), 0)),
            [](gpointer data) -> gboolean {
                auto* restore = static_cast<PendingRestore*>(data);
                LinuxPlatform* self = restore->platform;
                // Another program's clipboard, taken since, wins over the snapshot.
                if (self->clipboard_->Holds(restore->ownership)) {
                    (void)self->clipboard_->Restore(std::move(restore->snapshot));
                }
                self->restores_.remove_if([restore](const PendingRestore& r) { return &r == restore; });
                return G_SOURCE_REMOVE;
            },
            &*it);
    });
}

InjectResult LinuxPlatform::type(const std::string& text) {
    const size_t typed = injector_->Type(text);
    if (typed == text.size()) return InjectTyped;
    // The application stopped answering half way: the rest waits on the clipboard
    // for the user to paste once it is back.
    const std::string rest = text.substr(typed);
    const uint64_t ownership = main_->Call([&] { return clipboard_->SetText(rest, true); });
    return ownership != 0 ? InjectCopiedOnly : InjectFailed;
}

InjectResult LinuxPlatform::InjectText(const std::string& text, bool autoPaste, bool restoreClipboard,
                                       int64_t restoreDelayMs, bool keystrokeFallback) {
    if (text.empty() || !base::IsValidUTF8(text)) return InjectFailed;
    const bool trusted = injector_ != nullptr;
    if (keystrokeFallback && trusted) return type(text);
    PasteMethod method = PasteMethod::CtrlV;
    if (autoPaste && trusted) {
        const FocusedWindow window = injector_->Focused();
        method = PasteMethodFor(window.instance, window.className);
        // A terminal without a paste key gets the text typed; the clipboard stays as it is.
        if (method == PasteMethod::TypeText) return type(text);
    }
    const bool paste = autoPaste && trusted;
    // The field's text before the paste is read while the clipboard is prepared.
    std::shared_ptr<Later<std::optional<FieldState>>> watch;
    const auto probeDeadline = Clock::now() + options_.fieldProbe;
    if (paste) watch = accessibility_->WatchFocusedField(probeDeadline);

    std::optional<ClipboardSnapshot> snapshot;
    if (autoPaste && restoreClipboard) snapshot = takeSnapshot();
    const uint64_t ownership = main_->Call([&] { return clipboard_->SetText(text, true); });
    const auto written = Clock::now();
    if (ownership == 0) return InjectFailed;
    if (!paste) return InjectCopiedOnly;

    std::optional<FieldState> before;
    if (auto answer = watch->Wait(probeDeadline)) before = std::move(*answer);
    std::this_thread::sleep_until(written + kPasteWait);
    injector_->Paste(method);
    const auto pasted = Clock::now();

    // Verifiably not arrived: the text stays on the clipboard for the user to paste.
    if (!arrived(before, pasted)) return InjectCopiedOnly;
    if (restoreClipboard && snapshot)
        scheduleRestore(ownership, std::move(*snapshot), pasted + RestoreDelay(restoreDelayMs));
    return InjectPasted;
}

bool LinuxPlatform::IsLaunchAtLogin() {
    return autostart_.IsEnabled();
}

bool LinuxPlatform::IsProperNoun(const std::string& word) {
    if (word.empty()) return false;
    return properNouns_->IsProperNoun(word);
}

void LinuxPlatform::OpenDashboard(const std::string&) {
    // The dashboard window is not part of this desktop yet; the program names the
    // dashboard's address on standard error instead.
}

void LinuxPlatform::OpenExternalURL(const std::string& url) {
    main_->Post([url] { (void)g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); });
}

void LinuxPlatform::OpenPrivacyPane(const std::string&) {
    // No settings program is opened yet.
}

PermissionStatus LinuxPlatform::Permissions() {
    PermissionStatus status;
    const bool microphone = options_.microphoneAvailable && options_.microphoneAvailable();
    status.MicrophoneGranted = microphone;
    status.MicrophoneStatus = MicrophoneStatusName(microphone ? 3 : 2);
    status.AccessibilityGranted = injector_ != nullptr;
    status.EventTapActive = monitorActive_;
    status.SecureInputActive = false;
    return status;
}

void LinuxPlatform::PlayCue(const std::string&, bool) {
    // No sound cues yet.
}

void LinuxPlatform::Quit() {
    main_->Quit();
}

void LinuxPlatform::RequestAccessibilityPermission() {
    main_->Post([this] {
        // Switches the desktop's accessibility on, for the applications that read it.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                   g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
        ensureMonitor();
    });
}

void LinuxPlatform::RequestMicrophonePermission() {
    // The sound server grants every program of the session; there is nothing to ask.
}

void LinuxPlatform::RunMainLoop(const std::string&) {
    if (!main_->IsCurrent()) return;
    ensureMonitor();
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
    if (pollTimer_ != 0) g_source_remove(pollTimer_);
    pollTimer_ = 0;
    sleep_.reset();
    monitor_.reset();
    monitorActive_ = false;
}

void LinuxPlatform::SetAppearance(const std::string&, const std::string&) {
    // Nothing on screen takes an appearance yet.
}

void LinuxPlatform::SetCallbacks(Callbacks callbacks) {
    events_.SetCallbacks(std::move(callbacks));
}

void LinuxPlatform::SetHudPosition(const std::string&) {
    // No HUD window yet.
}

base::Expected<void> LinuxPlatform::SetLaunchAtLogin(bool enabled) {
    return autostart_.SetEnabled(enabled);
}

void LinuxPlatform::SetTriggerKey(const std::string& name) {
    const int32_t code = TriggerCode(name);
    main_->Post([this, code] {
        triggerCode_ = code;
        if (monitor_) monitor_->SetTrigger(code);
    });
}

void LinuxPlatform::UpdateHud(const HudState& state, const std::string&, const std::string&, const HudBands&, int64_t) {
    // Nothing is drawn yet; a recording keeps Escape grabbed after the trigger's release.
    const bool recording = showsRecording(state);
    main_->Post([this, recording] {
        recording_ = recording;
        if (monitor_) monitor_->SetRecording(recording);
    });
}

void LinuxPlatform::UpdateMenuState(const MenuState&) {
    // No tray menu yet.
}

bool LinuxPlatform::EscapeGrabbed() {
    return main_->Call([this] { return monitor_ && monitor_->EscapeGrabbed(); });
}

size_t LinuxPlatform::PendingRestores() {
    return main_->Call([this] { return restores_.size(); });
}

size_t LinuxPlatform::BorrowedKeys() {
    return injector_ ? injector_->BorrowedKeys() : 0;
}

bool LinuxPlatform::WatchingSleep() {
    return main_->Call([this] { return sleep_ && sleep_->Watching(); });
}

}  // namespace orvane::platform::desktop
