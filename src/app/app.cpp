#include "app/app.h"

#include <filesystem>
#include <utility>

#include "app/internal.h"
#include "app/press_capture.h"
#include "platform/autostart.h"
#include "postprocess/polish.h"
#include "transcribe/local_whisper.h"

namespace orvane::app {

namespace {

// A relative start path is taken against the working directory of this moment.
std::string absoluteExecutable(std::string path) {
    if (path.empty() || path.front() == '/') return path;
    if (path.starts_with("./")) path.erase(0, 2);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    return (cwd / path).lexically_normal().string();
}

}  // namespace

base::Expected<std::unique_ptr<App>> New(std::string version, platform::Platform& platform, Options options) {
    auto cfgStore = config::NewStore("");
    if (!cfgStore) return base::Fail(cfgStore.error());
    auto histPath = config::HistoryPath();
    if (!histPath) return base::Fail(histPath.error());
    auto histStore = history::NewStore(*histPath);
    if (!histStore) return base::Fail(histStore.error());
    auto modelsDir = config::ModelsDir();
    if (!modelsDir) return base::Fail(modelsDir.error());

    std::unique_ptr<App> app(
        new App(std::move(version), platform, std::move(*cfgStore), std::move(*histStore), options));
    app->wire(*modelsDir, options);
    return app;
}

App::App(std::string version, platform::Platform& platform, std::unique_ptr<config::Store> cfgStore,
         std::unique_ptr<history::Store> histStore, Options& options)
    : version_(std::move(version)),
      cfgStore_(std::move(cfgStore)),
      histStore_(std::move(histStore)),
      localEng_(options.LocalEngine ? std::move(options.LocalEngine) : transcribe::NewLocalWhisperEngine()),
      plat_(platform),
      recorder_(options.Recorder ? std::move(options.Recorder) : NewPulseMicrophone()),
      capture_(std::make_unique<PressCapture>(*recorder_)),
      clock_(options.Clock ? options.Clock : hotkey::NewRealClock()),
      cloudEngine_(
          options.CloudEngine ? std::move(options.CloudEngine) : CloudEngineFactory([](transcribe::CloudConfig cfg) {
              return std::unique_ptr<transcribe::Engine>(transcribe::NewCloudEngine(std::move(cfg)));
          })),
      polish_(options.Polish ? std::move(options.Polish) : postprocess::PolishFunc(postprocess::PolishWithAIContext)),
      openAIEndpoint_(std::move(options.OpenAIEndpoint)),
      groqEndpoint_(std::move(options.GroqEndpoint)),
      executable_(absoluteExecutable(options.Executable ? *options.Executable : platform::CurrentExecutable())),
      hudTick_(options.HudTick),
      permissionPoll_(options.PermissionPoll),
      versionCheckInterval_(options.VersionCheckInterval),
      contextWait_(options.ContextWait),
      transcribeTimeout_(options.TranscribeTimeout),
      gate_(std::make_shared<Gate>()),
      deliveries_(std::make_unique<Gate>()) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    rootCtx_ = std::move(ctx);
    rootCancel_ = std::move(cancel);
}

void App::wire(const std::string& modelsDir, Options& options) {
    modelMgr_ = models::NewManager(
        modelsDir, [this](const models::ProgressEvent& event) { onModelProgress(event); }, std::move(options.Models));
    verEnf_ = versioncheck::NewEnforcer(version_, "", [this](const versioncheck::Status& status) {
        nlohmann::ordered_json data = status;
        broadcastJSON("version_status", data);
    });

    const config::Config cfg = cfgStore_->Get();
    modelMgr_->SetExtraDirs(cfg.ModelSearchDirs);
    hotkey_ = std::make_unique<hotkey::Machine>(clock_, this, triggerSettings(cfg));
    pushLook(cfg);

    // Every callback passes the gate, so that none reaches an App that is going away.
    auto gated = [gate = gate_](auto fn) {
        return [gate, fn](auto&&... args) {
            Gate::Entry entry(*gate);
            if (!entry) return decltype(fn(args...))();
            return fn(args...);
        };
    };
    platform::Callbacks callbacks;
    callbacks.OnTriggerDown = gated([this] { hotkey_->TriggerDown(); });
    callbacks.OnTriggerUp = gated([this] { hotkey_->TriggerUp(); });
    // A key press is answered at once: while a grabbed Escape waits for its answer the
    // keyboard stays frozen. What the press sets off (stopping the recorder, the new
    // state for the dashboard) runs on a worker.
    callbacks.OnOtherKeyDown = gated([this](bool isEscape) {
        hotkey::Machine::KeyAnswer answer = hotkey_->AnswerOtherKey(isEscape);
        if (answer.followUp) {
            workers_.Spawn([gate = gate_, followUp = std::move(answer.followUp)] {
                Gate::Entry entry(*gate);
                if (entry) followUp();
            });
        }
        return answer.swallow;
    });
    callbacks.OnMouseDown = gated([this] { hotkey_->MouseDown(); });
    callbacks.OnForceCancel = gated([this](const std::string& reason) { ForceCancelRecording(reason); });
    callbacks.OnHudCancelClick = gated([this] { ForceCancelRecording("hud_cancel"); });
    callbacks.OnHudStopClick = gated([this] { hotkey_->StopLocked(); });
    callbacks.OnOpenDashboard = gated([this] { OpenDashboard(); });
    callbacks.OnCopyLast = gated([this] { CopyLastDictation(); });
    callbacks.OnSelectTrigger = gated([this](const std::string& value) { SelectTriggerFromMenu(value); });
    callbacks.OnSelectCleanup = gated([this](const std::string& value) { SelectCleanupFromMenu(value); });
    callbacks.OnSelectLanguage = gated([this](const std::string& value) { SelectLanguageFromMenu(value); });
    callbacks.OnToggleAutostart = gated([this](bool enabled) { ToggleAutostartFromMenu(enabled); });
    callbacks.OnRequestQuit = gated([this] { Shutdown(); });
    plat_.SetCallbacks(std::move(callbacks));
}

App::~App() {
    plat_.SetCallbacks({});
    stopCh_.request_stop();
    rootCancel_();
    // From here on no desktop event, trigger command or timer callback enters.
    gate_->Close();
    {
        std::lock_guard lock(hudTimerMu_);
        if (hudTimer_) hudTimer_->Stop();
    }
    workers_.Stop();
    modelMgr_.reset();
    capture_->Close();
    recorder_->Stop();
    (void)localEng_->Close();
    // Its timers may still fire while it goes; the closed gate turns their commands away.
    hotkey_.reset();
}

void App::Shutdown() {
    stopCh_.request_stop();
    // Nothing is inserted after quitting: a running job's result is dropped like a cancelled
    // one's, and a delivery already under way finishes before the program goes on ending.
    {
        std::lock_guard lock(mu_);
        ++txGen_;
    }
    deliveries_->Close();
    rootCancel_();
    modelMgr_->CancelAll();
    ForceCancelRecording("quit");
    capture_->Close();
    recorder_->Stop();
    (void)localEng_->Close();
    // The caller releases the instance lock next: no store write of a worker may come after it.
    workers_.Stop();
    plat_.Quit();
}

void App::SetDashboardURL(const std::string& url) {
    std::lock_guard lock(mu_);
    dashboardURL_ = url;
}

void App::OpenDashboard() {
    std::string url;
    {
        std::lock_guard lock(mu_);
        url = dashboardURL_;
    }
    plat_.OpenDashboard(url);
}

}  // namespace orvane::app
