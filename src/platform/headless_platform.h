// The Platform without a display, for --headless-ui runs and for tests. It keeps
// every contract of the interface: async operations are queued in call order and
// applied only by RunMainLoop (a headless run never calls it), sync queries run
// inline with neutral answers, and events raised through Events() reach the
// callbacks by the same delivery rules as on the desktop. Applying an operation
// changes nothing here, so unless tests ask for a record of the calls (recordCalls),
// nothing is kept of them: a program that runs for days must not grow with every
// HUD update.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/autostart.h"
#include "platform/dispatcher.h"
#include "platform/platform.h"

namespace orvane::platform {

// One Platform call: the operation's name and its arguments in order (MenuState as
// an object keyed by field name, bands as an array).
struct RecordedCall {
    std::string name;
    nlohmann::ordered_json args = nlohmann::ordered_json::array();

    bool operator==(const RecordedCall&) const = default;
};

// Everything the headless platform observed. The three lists stay empty unless
// calls are recorded.
struct HeadlessRecord {
    std::vector<RecordedCall> calls;    // every call, in call order
    std::vector<RecordedCall> pending;  // async calls waiting for the main loop
    std::vector<RecordedCall> applied;  // async calls the main loop applied, in order
    bool loopRunning = false;
    std::string clipboard;  // the text of the last CopyToClipboard that copied
};

// The answers of the sync queries; the defaults are the neutral answers.
struct HeadlessAnswers {
    std::string activeAppName;
    platform::CursorContext cursorContext;
    std::set<std::string> properNouns;
    InjectResult injectResult = InjectFailed;
    PermissionStatus permissions{.MicrophoneStatus = "not_determined"};
    SessionFacts session{};
};

struct HeadlessOptions {
    // The program the autostart entry starts: nullopt for this process
    // (/proc/self/exe), an empty string for "unknown".
    std::optional<std::string> executable;
    // Keeps every call with its arguments, so that tests can assert on what the core
    // asked for. The record grows with every call; the program leaves it off.
    bool recordCalls = false;
};

// Thread-safe: every operation and test hook may be called from any thread.
// RunMainLoop blocks its caller until Quit is applied. The object must outlive its
// callbacks' deliveries; destroying it (not from a callback, nor while RunMainLoop
// runs) joins every delivery thread.
class HeadlessPlatform final : public Platform {
public:
    explicit HeadlessPlatform(HeadlessOptions options = {});
    ~HeadlessPlatform() override;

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
    // Recorded and queued like every async call; there is no desktop to change.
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
    // Without a desktop nothing can be inserted and no key seen: every check fails.
    std::vector<InsertionCheck> TestInsertion() override;

    // Test hooks.

    // Replaces the answers of the sync queries.
    void SetAnswers(HeadlessAnswers answers);
    // Raises desktop events with the real delivery rules.
    Dispatcher& Events() { return events_; }
    // Waits until the queued and worker-delivered events have run; true when idle.
    bool DrainEvents(std::chrono::nanoseconds timeout) { return events_.WaitIdle(timeout); }

    HeadlessRecord Record() const;
    // The recorded calls of one operation, in call order.
    std::vector<RecordedCall> Calls(std::string_view name) const;
    // Blocks until done(record) holds or the timeout passes; true when it held.
    // done runs under the platform's lock and must not call the platform.
    bool WaitFor(const std::function<bool(const HeadlessRecord&)>& done, std::chrono::nanoseconds timeout) const;
    // Blocks until at least count calls of the operation were recorded.
    bool WaitForCalls(std::string_view name, size_t count, std::chrono::nanoseconds timeout) const;

private:
    // A sync call; args builds its arguments, only when calls are recorded.
    template <class Args>
    void record(std::string name, const Args& args);
    // An async call: recorded and queued for the main loop when calls are recorded.
    template <class Args>
    void queue(std::string name, const Args& args);

    const Autostart autostart_;
    const bool recordCalls_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    HeadlessRecord record_;
    bool quitQueued_ = false;  // without a record: Quit was called and the main loop has not ended on it
    HeadlessAnswers answers_;
    Dispatcher events_;
};

}  // namespace orvane::platform
