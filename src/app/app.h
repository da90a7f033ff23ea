// The application controller: owns the stores, the model manager, the local engine,
// the recorder, the version enforcer and the trigger machine for the whole run, runs
// every dictation from the trigger to the inserted text, keeps the runtime state and
// the event stream of the dashboard, applies settings changes and runs the
// background workers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/microphone.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "config/config.h"
#include "config/store.h"
#include "history/store.h"
#include "hotkey/clock.h"
#include "hotkey/machine.h"
#include "models/manager.h"
#include "platform/platform.h"
#include "postprocess/postprocess.h"
#include "transcribe/cloud_engine.h"
#include "transcribe/engine.h"
#include "versioncheck/enforcer.h"

namespace orvane::app {

class Gate;
class CursorSlot;
class Phrases;
class PressCapture;

// The two providers' speech-to-text endpoints, and the host whose presence in the
// "groq" endpoint setting means the setting still names the other provider.
inline constexpr const char* kOpenAITranscriptionEndpoint = "https://api.openai.com/v1/audio/transcriptions";
inline constexpr const char* kGroqTranscriptionEndpoint = "https://api.groq.com/openai/v1/audio/transcriptions";
inline constexpr const char* kOpenAIAPIHost = "api.openai.com";

// The snapshot the dashboard shows; the payload of "state" events.
struct RuntimeState {
    std::string DictationState;  // "idle", "recording", "locked_recording" or "transcribing"
    std::string LastError;
    int64_t LastLatencyMs = 0;
    transcribe::EngineStatus EngineStatus;
    platform::PermissionStatus Permissions;
    platform::SessionFacts Session;
    versioncheck::Status VersionStatus;
    bool MicTesting = false;
    bool HasMultilingualModel = false;
    bool ActiveModelMultilingual = false;
    bool LanguageMenuUnlocked = false;
};

// Keys in field order: dictation_state, last_error (left out when empty),
// last_latency_ms (left out when 0), engine_status, permissions, version_status,
// mic_testing, has_multilingual_model, active_model_multilingual, language_menu_unlocked.
void to_json(nlohmann::ordered_json& out, const RuntimeState& state);

// Makes the engine of one cloud dictation.
using CloudEngineFactory = std::function<std::unique_ptr<transcribe::Engine>(transcribe::CloudConfig)>;

// What New builds besides the stores. Every field has the program's value as its
// default; tests replace the clock, the engines, the recorder and the intervals.
struct Options {
    // Time source of the trigger machine, the HUD ticker, the transient HUD, the
    // periodic workers and the continuation window. Null: the real clock.
    std::shared_ptr<hotkey::Clock> Clock;
    // The one local engine. Null: whisper.cpp.
    std::unique_ptr<transcribe::Engine> LocalEngine;
    // Null: the cloud engine of the transcribe module.
    CloudEngineFactory CloudEngine;
    // Null: the PulseAudio recorder.
    std::unique_ptr<Microphone> Recorder;
    // Catalogue and download settings of the model manager.
    models::ManagerOptions Models;
    // The "ai_polish" step of the cleanup pipeline. Empty: the chat-completion polish.
    postprocess::PolishFunc Polish;
    std::string OpenAIEndpoint = kOpenAITranscriptionEndpoint;
    std::string GroqEndpoint = kGroqTranscriptionEndpoint;
    // The program whose location decides whether launch at login may be changed:
    // nullopt for this process, "" for unknown. A relative path is resolved against
    // the working directory when New runs.
    std::optional<std::string> Executable;

    std::chrono::nanoseconds HudTick = std::chrono::milliseconds(300);
    // How often a recording on the local engine is looked at for a phrase that has
    // ended; zero or less: recordings are recognised only at the release.
    std::chrono::nanoseconds PhrasePoll = std::chrono::milliseconds(200);
    std::chrono::nanoseconds PermissionPoll = std::chrono::milliseconds(1500);
    std::chrono::nanoseconds VersionCheckInterval = std::chrono::hours(6);
    // Longest wait of a transcription job for the focused-field context.
    std::chrono::nanoseconds ContextWait = std::chrono::milliseconds(60);
    // Deadline shared by recognition and cleanup of one dictation.
    std::chrono::nanoseconds TranscribeTimeout = std::chrono::seconds(30);
};

class App;

// Opens the settings store, the history store and the models folder of the data
// folder and builds the App on `platform`, which must outlive it. Errors are the
// stores' and the data folder lookup's, unchanged.
base::Expected<std::unique_ptr<App>> New(std::string version, platform::Platform& platform, Options options = {});

// Thread safety: every public method may be called from any thread (desktop events
// arrive on the platform's action worker, the user-interface thread and menu workers;
// trigger commands also on the clock's timer threads; the HTTP service calls from its
// own threads). The lock guarding the dictation fields is held only for short field
// updates, never across a call into the platform, the recorder, an engine or a store.
// Destroying the App (not from one of its callbacks or workers, and after outside
// callers such as the HTTP service have stopped) disconnects the platform's
// callbacks, waits for the calls in progress and joins every worker.
class App final : public hotkey::Handler {
public:
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Trigger machine commands (the Handler of the machine).
    void OnPressPending(uint64_t press) override;
    void OnPressAbandoned(uint64_t press) override;
    void OnStartRecording(bool locked) override;
    void OnStopAndTranscribe() override;
    void OnCancelRecording(std::string reason) override;

    // Cancels whatever is recording, whether or not the trigger machine knows of it;
    // "hud_cancel" also hides the HUD when nothing records.
    void ForceCancelRecording(const std::string& reason);
    // Ends the program: stops the workers, cancels downloads and any recording, drops
    // the result of a running transcription (one whose text is being inserted finishes
    // first), stops the recorder, unloads the model, waits for every worker and asks the
    // platform to quit. Once it returns the App writes nothing more to its stores. Not
    // from one of the App's own workers.
    void Shutdown();

    // The runtime snapshot; never waits for a running recognition.
    app::RuntimeState RuntimeState();
    // A new event queue that receives every event from now on.
    std::shared_ptr<EventQueue> Subscribe();
    // Removes the queue and closes it.
    void Unsubscribe(const std::shared_ptr<EventQueue>& queue);

    // The only way settings change at run time. The mutator changes the store's
    // working copy under the store's lock, so it must not call back into the App or
    // the store; the record is then repaired, written and applied. On a write failure
    // the result holds the record still in force and the error, and nothing else
    // happens.
    config::UpdateResult UpdateConfig(const std::function<void(config::Config&)>& mutator);

    void SetDashboardURL(const std::string& url);
    void OpenDashboard();
    // The program version given to New.
    const std::string& Version() const { return version_; }

    // Menu actions.
    void SelectTriggerFromMenu(const std::string& value);
    void SelectCleanupFromMenu(const std::string& value);
    void SelectLanguageFromMenu(const std::string& value);
    void ToggleAutostartFromMenu(bool enabled);
    void CopyLastDictation();

    // Background work.
    void StartBackgroundWorkers();
    void WarmupActiveModel();
    void UnloadLocalModel();
    void RefreshModels();
    void OnModelDeleted(const std::string& id);
    // A model file was put in place by hand (the dashboard's "Add a model file…"):
    // refreshes the menu and the state, and warms the model up on a worker when it is
    // the active local model.
    void OnModelAdded(const std::string& id);
    // Starts the dashboard's microphone test; does nothing while a dictation runs or a
    // test already runs. Fails with the recorder's error.
    base::Expected<void> StartMicTest();
    void StopMicTest();
    void SyncAutostart();

    // The components the HTTP service reaches directly; they live as long as the App.
    config::Store& ConfigStore() { return *cfgStore_; }
    history::Store& HistoryStore() { return *histStore_; }
    models::Manager& ModelManager() { return *modelMgr_; }
    platform::Platform& Platform() { return plat_; }
    versioncheck::Enforcer& VersionEnforcer() { return *verEnf_; }

private:
    friend base::Expected<std::unique_ptr<App>> New(std::string version, platform::Platform& platform, Options options);

    // The engine of one dictation: the App's local engine, or a cloud engine owned here.
    struct ResolvedEngine {
        transcribe::Engine* engine = nullptr;
        std::unique_ptr<transcribe::Engine> owned;
        std::string model;
    };

    App(std::string version, platform::Platform& platform, std::unique_ptr<config::Store> cfgStore,
        std::unique_ptr<history::Store> histStore, Options& options);
    void wire(const std::string& modelsDir, Options& options);

    // Recording (session.cpp).
    void settleCapture();
    audio::LevelHandler levelHandler(uint64_t session, hotkey::TimePoint start, std::string hudState);
    void runTicker(hotkey::TimePoint start, uint64_t session, uint64_t machineEpoch, int64_t maxRecordSeconds,
                   std::string hudState, std::stop_token tick);
    void maxDurationFallback(uint64_t machineEpoch, std::stop_token tick);
    bool isCurrentGen(uint64_t generation);
    void setIdle();
    void setErrorState(const std::string& message);
    void setIdleIfGen(uint64_t generation);
    bool setErrorStateIfGen(uint64_t generation, const std::string& message);
    void showTransientHud(const std::string& state, const std::string& title, std::chrono::nanoseconds duration);
    void stopRecTicker();
    void hideHud();
    // Starts recognising the phrases of the recording of `session` while it goes on.
    void startPhrases(uint64_t session, const config::Config& settings);
    // Ends the recognition of the current recording's phrases; null when none runs.
    std::shared_ptr<Phrases> takePhrases();

    // Finishing (finish.cpp).
    void finishTranscription(uint64_t generation, std::vector<float> samples, std::chrono::nanoseconds duration,
                             std::shared_ptr<CursorSlot> contextQueue, std::shared_ptr<Phrases> phrases,
                             config::Config settings);
    base::Expected<ResolvedEngine> resolveEngine(const config::Config& settings);

    // State, events and settings (state.cpp).
    bool hasSubscribers();
    void broadcast(const std::string& type, std::shared_ptr<const std::string> data);
    void broadcastJSON(const std::string& type, const nlohmann::ordered_json& data);
    void broadcastState();
    void refreshMenu();
    void pushLook(const config::Config& settings);
    hotkey::Settings triggerSettings(const config::Config& settings) const;

    // Background (background.cpp).
    void ensureFirstRunModel();
    void onModelProgress(const models::ProgressEvent& event);
    void runVersionSchedule();
    void runPermissionPoll();
    bool canModifyAutostart();

    const std::string version_;
    const std::unique_ptr<config::Store> cfgStore_;
    const std::unique_ptr<history::Store> histStore_;
    std::unique_ptr<models::Manager> modelMgr_;
    std::unique_ptr<transcribe::Engine> localEng_;
    std::unique_ptr<versioncheck::Enforcer> verEnf_;
    platform::Platform& plat_;
    std::unique_ptr<Microphone> recorder_;
    // Opens the recorder as the trigger goes down; destroyed before the recorder.
    std::unique_ptr<PressCapture> capture_;

    // Injected parts and intervals.
    std::shared_ptr<hotkey::Clock> clock_;
    CloudEngineFactory cloudEngine_;
    postprocess::PolishFunc polish_;
    std::string openAIEndpoint_;
    std::string groqEndpoint_;
    std::string executable_;
    std::chrono::nanoseconds hudTick_;
    std::chrono::nanoseconds phrasePoll_;
    std::chrono::nanoseconds permissionPoll_;
    std::chrono::nanoseconds versionCheckInterval_;
    std::chrono::nanoseconds contextWait_;
    std::chrono::nanoseconds transcribeTimeout_;

    std::mutex mu_;  // guards the fields from dashboardURL_ to modelFailureTold_
    std::string dashboardURL_;
    std::string dictState_ = "idle";
    std::string lastError_;
    int64_t lastLatencyMs_ = 0;
    bool micTesting_ = false;
    platform::HudBands lastBands_{};
    // The newest recognised words of the current recording, sent as the HUD's
    // subtitle with each refresh; empty unless the HUD shows words.
    std::string hudWords_;
    uint64_t hudGen_ = 0;
    uint64_t txGen_ = 0;
    uint64_t recSeq_ = 0;
    uint64_t recSessionID_ = 0;
    bool recActive_ = false;
    std::optional<std::stop_source> recStopTick_;
    platform::PermissionStatus lastPerm_;
    platform::SessionFacts lastSession_;
    std::shared_ptr<CursorSlot> curCtxCh_;
    // The phrases of the recording being made, recognised while it goes on, and the
    // signal that ends that work.
    std::shared_ptr<Phrases> phrases_;
    std::optional<std::stop_source> phrasesStop_;
    std::string lastDictApp_;
    std::optional<hotkey::TimePoint> lastDictAt_;
    bool lastDictMidSentence_ = false;
    std::string modelFailureTold_;  // the warm-up failure last shown; empty after a good warm-up

    std::mutex subMu_;  // guards subscribers_
    std::vector<std::shared_ptr<EventQueue>> subscribers_;

    std::stop_source stopCh_;  // closed once by Shutdown (or the destructor)
    // Parent of every job's and warm-up's context; cancelled when the App goes.
    base::ContextPtr rootCtx_;
    base::CancelFunc rootCancel_;

    // Orders the HUD ticker's refresh before the HUD change of whatever stops it. Held
    // around one queued platform call only; mu_ may be taken inside it, never the reverse.
    std::mutex tickerMu_;

    // The pending hide of the newest transient HUD message and its HUD generation.
    std::mutex hudTimerMu_;
    std::unique_ptr<hotkey::Timer> hudTimer_;
    uint64_t hudTimerGen_ = 0;

    const std::shared_ptr<Gate> gate_;
    // Admits a job's delivery (insertion, history entry, outcome) until Shutdown closes it.
    const std::unique_ptr<Gate> deliveries_;
    base::WorkerGroup workers_;
    std::unique_ptr<hotkey::Machine> hotkey_;
};

}  // namespace orvane::app
