#include "platform/headless_platform.h"

#include <algorithm>
#include <utility>

namespace orvane::platform {

namespace {

using nlohmann::ordered_json;

ordered_json menuJSON(const MenuState& state) {
    return ordered_json{
        {"StatusText", state.StatusText},
        {"LastPreview", state.LastPreview},
        {"TriggerKey", state.TriggerKey},
        {"CleanupMode", state.CleanupMode},
        {"Language", state.Language},
        {"LanguageUnlocked", state.LanguageUnlocked},
        {"ExperimentalFeatures", state.ExperimentalFeatures},
        {"LaunchAtLogin", state.LaunchAtLogin},
        {"Permissions", state.Permissions},
    };
}

// The arguments of one call as a JSON array, built element by element so that no
// argument list is mistaken for an object.
template <class... T>
ordered_json argList(const T&... values) {
    ordered_json out = ordered_json::array();
    (out.push_back(ordered_json(values)), ...);
    return out;
}

size_t countNamed(const std::vector<RecordedCall>& calls, std::string_view name) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.name == name; }));
}

}  // namespace

HeadlessPlatform::HeadlessPlatform(HeadlessOptions options)
    : autostart_(options.executable ? Autostart(*options.executable) : Autostart::ForCurrentProcess()) {}

HeadlessPlatform::~HeadlessPlatform() {
    // Deliveries may call back into this object, so they end before any member goes.
    events_.Stop();
}

void HeadlessPlatform::record(std::string name, ordered_json args) {
    std::lock_guard lock(mu_);
    record_.calls.push_back({std::move(name), std::move(args)});
    changed_.notify_all();
}

void HeadlessPlatform::queue(std::string name, ordered_json args) {
    std::lock_guard lock(mu_);
    RecordedCall call{std::move(name), std::move(args)};
    record_.calls.push_back(call);
    record_.pending.push_back(std::move(call));
    changed_.notify_all();
}

std::string HeadlessPlatform::ActiveAppName() {
    record("ActiveAppName", argList());
    std::lock_guard lock(mu_);
    return answers_.activeAppName;
}

base::Expected<void> HeadlessPlatform::CopyToClipboard(const std::string& text) {
    record("CopyToClipboard", argList(text));
    if (ClipboardDisabled()) return base::Ok();
    std::lock_guard lock(mu_);
    record_.clipboard = text;
    changed_.notify_all();
    return base::Ok();
}

platform::CursorContext HeadlessPlatform::CursorContext() {
    record("CursorContext", argList());
    std::lock_guard lock(mu_);
    return answers_.cursorContext;
}

InjectResult HeadlessPlatform::InjectText(const std::string& text, bool autoPaste, bool restoreClipboard,
                                          int64_t restoreDelayMs, bool keystrokeFallback) {
    record("InjectText", argList(text, autoPaste, restoreClipboard, restoreDelayMs, keystrokeFallback));
    std::lock_guard lock(mu_);
    return answers_.injectResult;
}

bool HeadlessPlatform::IsLaunchAtLogin() {
    record("IsLaunchAtLogin", argList());
    return autostart_.IsEnabled();
}

bool HeadlessPlatform::IsProperNoun(const std::string& word) {
    record("IsProperNoun", argList(word));
    if (word.empty()) return false;
    std::lock_guard lock(mu_);
    return answers_.properNouns.contains(word);
}

void HeadlessPlatform::OpenDashboard(const std::string& url) {
    queue("OpenDashboard", argList(url));
}

void HeadlessPlatform::OpenExternalURL(const std::string& url) {
    queue("OpenExternalURL", argList(url));
}

void HeadlessPlatform::OpenPrivacyPane(const std::string& kind) {
    queue("OpenPrivacyPane", argList(kind));
}

PermissionStatus HeadlessPlatform::Permissions() {
    record("Permissions", argList());
    std::lock_guard lock(mu_);
    return answers_.permissions;
}

void HeadlessPlatform::PlayCue(const std::string& name, bool enabled) {
    queue("PlayCue", argList(name, enabled));
}

void HeadlessPlatform::Quit() {
    queue("Quit", argList());
}

void HeadlessPlatform::RequestAccessibilityPermission() {
    queue("RequestAccessibilityPermission", argList());
}

void HeadlessPlatform::RequestMicrophonePermission() {
    record("RequestMicrophonePermission", argList());
}

void HeadlessPlatform::RunMainLoop(const std::string& dashboardUrl) {
    record("RunMainLoop", argList(dashboardUrl));
    std::unique_lock lock(mu_);
    record_.loopRunning = true;
    changed_.notify_all();
    // Applying a call only moves it to `applied`: nothing here calls out, so the
    // whole loop may run under the lock between waits.
    for (;;) {
        changed_.wait(lock, [this] { return !record_.pending.empty(); });
        RecordedCall call = std::move(record_.pending.front());
        record_.pending.erase(record_.pending.begin());
        const bool quit = call.name == "Quit";
        record_.applied.push_back(std::move(call));
        changed_.notify_all();
        if (quit) break;
    }
    record_.loopRunning = false;
    changed_.notify_all();
}

void HeadlessPlatform::SetAppearance(const std::string& theme, const std::string& uiStyle) {
    queue("SetAppearance", argList(theme, uiStyle));
}

void HeadlessPlatform::SetCallbacks(Callbacks callbacks) {
    record("SetCallbacks", argList());
    events_.SetCallbacks(std::move(callbacks));
}

void HeadlessPlatform::SetHudPosition(const std::string& position) {
    queue("SetHudPosition", argList(position));
}

base::Expected<void> HeadlessPlatform::SetLaunchAtLogin(bool enabled) {
    record("SetLaunchAtLogin", argList(enabled));
    return autostart_.SetEnabled(enabled);
}

void HeadlessPlatform::SetTriggerKey(const std::string& name) {
    queue("SetTriggerKey", argList(name));
}

void HeadlessPlatform::UpdateHud(const HudState& state, const std::string& title, const std::string& subtitle,
                                 const HudBands& bands, int64_t elapsedSec) {
    queue("UpdateHud", argList(state, title, subtitle, bands, elapsedSec));
}

void HeadlessPlatform::UpdateMenuState(const MenuState& state) {
    queue("UpdateMenuState", argList(menuJSON(state)));
}

void HeadlessPlatform::SetAnswers(HeadlessAnswers answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
}

HeadlessRecord HeadlessPlatform::Record() const {
    std::lock_guard lock(mu_);
    return record_;
}

std::vector<RecordedCall> HeadlessPlatform::Calls(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedCall> out;
    std::copy_if(record_.calls.begin(), record_.calls.end(), std::back_inserter(out),
                 [&](const auto& c) { return c.name == name; });
    return out;
}

bool HeadlessPlatform::WaitFor(const std::function<bool(const HeadlessRecord&)>& done,
                               std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(record_); });
}

bool HeadlessPlatform::WaitForCalls(std::string_view name, size_t count, std::chrono::nanoseconds timeout) const {
    return WaitFor([&](const HeadlessRecord& r) { return countNamed(r.calls, name) >= count; }, timeout);
}

}  // namespace orvane::platform
