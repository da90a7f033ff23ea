/*
 * Stands in for a desktop by noting what it was asked and answering from values set beforehand,
 * except that launch-at-login goes to a real autostart object. With recording on, a call is stored
 * in record_.calls, and one sent through queue also waits in record_.pending until RunMainLoop
 * moves it to record_.applied. With recording off, both steps return before any arguments are
 * built, and Quit reaches the loop through quitQueued_ instead. One mutex guards the record, the
 * answers and that flag, and changed_ wakes both the main loop and callers blocked in WaitFor.
 */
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
    // Starting from an explicit array makes a call without arguments yield [] rather than null.
    ordered_json out = ordered_json::array();
    (out.push_back(ordered_json(values)), ...);
    return out;
}

// Takes no lock itself; WaitForCalls runs it inside the WaitFor predicate, where mu_ is already
// held.
size_t countNamed(const std::vector<RecordedCall>& calls, std::string_view name) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.name == name; }));
}

}  // namespace

HeadlessPlatform::HeadlessPlatform(HeadlessOptions options)
    : autostart_(options.executable ? Autostart(*options.executable) : Autostart::ForCurrentProcess()),
      recordCalls_(options.recordCalls) {}

HeadlessPlatform::~HeadlessPlatform() {
    // Deliveries may call back into this object, so they end before any member goes.
    events_.Stop();
}

// Must be entered without mu_ held, since the mutex is not recursive; callers therefore take their
// own lock only afterwards. The arguments are built before locking, which keeps the JSON work out
// of the critical section.
template <class Args>
void HeadlessPlatform::record(std::string name, const Args& args) {
    if (!recordCalls_) return;
    RecordedCall call{std::move(name), args()};
    std::lock_guard lock(mu_);
    record_.calls.push_back(std::move(call));
    changed_.notify_all();
}

template <class Args>
void HeadlessPlatform::queue(std::string name, const Args& args) {
    if (!recordCalls_) return;
    RecordedCall call{std::move(name), args()};
    // Both lists grow under one lock, so they agree on the order of queued calls and no waiter
    // sees a call in one list but not yet in the other.
    std::lock_guard lock(mu_);
    record_.calls.push_back(call);
    record_.pending.push_back(std::move(call));
    changed_.notify_all();
}

std::string HeadlessPlatform::ActiveAppName() {
    record("ActiveAppName", [] { return argList(); });
    std::lock_guard lock(mu_);
    return answers_.activeAppName;
}

base::Expected<void> HeadlessPlatform::CopyToClipboard(const std::string& text) {
    record("CopyToClipboard", [&] { return argList(text); });
    if (ClipboardDisabled()) return base::Ok();
    std::lock_guard lock(mu_);
    record_.clipboard = text;
    // A second wake-up is needed because the one in record came before the text was stored; a
    // WaitFor on the clipboard could otherwise sleep through the change. The text is kept even
    // when calls are not recorded.
    changed_.notify_all();
    return base::Ok();
}

platform::CursorContext HeadlessPlatform::CursorContext() {
    record("CursorContext", [] { return argList(); });
    std::lock_guard lock(mu_);
    return answers_.cursorContext;
}

// Returns the preset result whatever the arguments; neither the text nor the flags touch
// record_.clipboard.
InjectResult HeadlessPlatform::InjectText(const std::string& text, bool autoPaste, bool restoreClipboard,
                                          int64_t restoreDelayMs, bool keystrokeFallback) {
    record("InjectText", [&] { return argList(text, autoPaste, restoreClipboard, restoreDelayMs, keystrokeFallback); });
    std::lock_guard lock(mu_);
    return answers_.injectResult;
}

bool HeadlessPlatform::IsLaunchAtLogin() {
    record("IsLaunchAtLogin", [] { return argList(); });
    return autostart_.IsEnabled();
}

bool HeadlessPlatform::IsProperNoun(const std::string& word) {
    record("IsProperNoun", [&] { return argList(word); });
    // An empty word is never a proper noun, even if the preset answers contain one.
    if (word.empty()) return false;
    std::lock_guard lock(mu_);
    return answers_.properNouns.contains(word);
}

void HeadlessPlatform::OpenDashboard(const std::string& url) {
    queue("OpenDashboard", [&] { return argList(url); });
}

void HeadlessPlatform::OpenExternalURL(const std::string& url) {
    queue("OpenExternalURL", [&] { return argList(url); });
}

void HeadlessPlatform::OpenPrivacyPane(const std::string& kind) {
    queue("OpenPrivacyPane", [&] { return argList(kind); });
}

PermissionStatus HeadlessPlatform::Permissions() {
    record("Permissions", [] { return argList(); });
    std::lock_guard lock(mu_);
    return answers_.permissions;
}

SessionFacts HeadlessPlatform::Session() {
    record("Session", [] { return argList(); });
    std::lock_guard lock(mu_);
    return answers_.session;
}

void HeadlessPlatform::ConfigureTriggerShortcut() {
    queue("ConfigureTriggerShortcut", [] { return argList(); });
}

void HeadlessPlatform::PlayCue(const std::string& name, bool enabled) {
    queue("PlayCue", [&] { return argList(name, enabled); });
}

void HeadlessPlatform::Quit() {
    queue("Quit", [] { return argList(); });
    if (recordCalls_) return;  // the recorded call ends the loop when it is applied
    std::lock_guard lock(mu_);
    // The flag stays set until a loop consumes it, so a Quit that comes before RunMainLoop still
    // ends that loop at once.
    quitQueued_ = true;
    changed_.notify_all();
}

void HeadlessPlatform::RequestAccessibilityPermission() {
    queue("RequestAccessibilityPermission", [] { return argList(); });
}

// Goes through record, not queue, so it shows up in calls but never in pending or applied.
void HeadlessPlatform::RequestMicrophonePermission() {
    record("RequestMicrophonePermission", [] { return argList(); });
}

void HeadlessPlatform::RunMainLoop(const std::string& dashboardUrl) {
    record("RunMainLoop", [&] { return argList(dashboardUrl); });
    std::unique_lock lock(mu_);
    // Set in both recording modes, so WaitFor can be used to wait for the loop to start.
    record_.loopRunning = true;
    changed_.notify_all();
    // Applying a call only moves it to `applied`: nothing here calls out, so the
    // whole loop may run under the lock between waits. Without a record of the calls
    // there is nothing to apply but the Quit that ends the loop.
    for (;;) {
        // The condition is tested before sleeping, so calls queued before the loop began are
        // applied straight away. With SetTriggerKey, Quit and PlayCue pending, the first two move
        // to applied and PlayCue stays pending for a later run.
        changed_.wait(lock, [this] { return recordCalls_ ? !record_.pending.empty() : quitQueued_; });
        if (!recordCalls_) {
            // Cleared so that a later RunMainLoop waits for a new Quit.
            quitQueued_ = false;
            break;
        }
        RecordedCall call = std::move(record_.pending.front());
        record_.pending.erase(record_.pending.begin());
        // Read before the move below, which leaves call.name unspecified.
        const bool quit = call.name == "Quit";
        record_.applied.push_back(std::move(call));
        changed_.notify_all();
        if (quit) break;
    }
    record_.loopRunning = false;
    changed_.notify_all();
}

void HeadlessPlatform::SetAppearance(const std::string& theme, const std::string& uiStyle) {
    queue("SetAppearance", [&] { return argList(theme, uiStyle); });
}

void HeadlessPlatform::SetCallbacks(Callbacks callbacks) {
    // Notes only that callbacks were set, with an empty argument list.
    record("SetCallbacks", [] { return argList(); });
    events_.SetCallbacks(std::move(callbacks));
}

void HeadlessPlatform::SetHudPosition(const std::string& position) {
    queue("SetHudPosition", [&] { return argList(position); });
}

base::Expected<void> HeadlessPlatform::SetLaunchAtLogin(bool enabled) {
    record("SetLaunchAtLogin", [&] { return argList(enabled); });
    return autostart_.SetEnabled(enabled);
}

void HeadlessPlatform::SetTriggerKey(const std::string& name) {
    queue("SetTriggerKey", [&] { return argList(name); });
}

void HeadlessPlatform::UpdateHud(const HudState& state, const std::string& title, const std::string& subtitle,
                                 const HudBands& bands, int64_t elapsedSec) {
    queue("UpdateHud", [&] { return argList(state, title, subtitle, bands, elapsedSec); });
}

void HeadlessPlatform::UpdateMenuState(const MenuState& state) {
    // menuJSON runs inside the lambda, so the object is built only when calls are recorded.
    queue("UpdateMenuState", [&] { return argList(menuJSON(state)); });
}

std::vector<InsertionCheck> HeadlessPlatform::TestInsertion() {
    record("TestInsertion", [] { return argList(); });
    const std::string problem = "nothing can be inserted";
    return {{.path = "paste", .means = "no desktop", .works = false, .problem = problem},
            {.path = "typing", .means = "no desktop", .works = false, .problem = problem},
            {.path = "trigger", .means = "no desktop", .works = false, .problem = "no key can be seen"}};
}

void HeadlessPlatform::SetAnswers(HeadlessAnswers answers) {
    // No wake-up follows, because WaitFor predicates see only the record, not the answers.
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
}

HeadlessRecord HeadlessPlatform::Record() const {
    std::lock_guard lock(mu_);
    // The copy is made under the lock, so the caller holds a snapshot that later calls do not
    // alter.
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
    // The predicate is tested at once, after each wake-up and a last time at the timeout, so a
    // condition that already holds returns true without waiting.
    return changed_.wait_for(lock, timeout, [&] { return done(record_); });
}

bool HeadlessPlatform::WaitForCalls(std::string_view name, size_t count, std::chrono::nanoseconds timeout) const {
    // Counts calls since construction, not since this wait began: with two PlayCue calls recorded,
    // a count of 2 returns immediately and 3 waits for one more. With recording off, any count
    // above 0 runs into the timeout.
    return WaitFor([&](const HeadlessRecord& r) { return countNamed(r.calls, name) >= count; }, timeout);
}

}  // namespace orvane::platform
