// Work the App does on its own: the version-check schedule, the permission poll,
// model warm-up, unload and first-run choice, download and deletion follow-up, the
// microphone test and the launch-at-login registration.
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "app/app.h"
#include "app/internal.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace orvane::app {

namespace {

using namespace std::chrono_literals;

// The model a deletion falls back to when it is installed, wherever it stands in the list.
constexpr const char* kPreferredReplacement = "ggml-base.en.bin";

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether `path` is `dir` or lies inside it, compared element by element.
bool within(const std::filesystem::path& path, const std::filesystem::path& dir) {
    // Whole elements are compared, so with dir "/tmp" the path "/tmp/orvane/app" matches while
    // "/tmpfiles/app" does not: "tmp" and "tmpfiles" are different elements. A path shorter than
    // dir fails as soon as it runs out.
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // the empty element a trailing separator leaves
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// A folder on the path holds a CMake cache: the program runs from a build tree.
bool inBuildTree(const std::filesystem::path& executable) {
    std::error_code ec;
    for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
        // The parent of the root is the root itself, so without this break an absolute path
        // outside any build tree would loop forever.
        if (dir == dir.root_path()) break;
    }
    return false;
}

}  // namespace

void App::StartBackgroundWorkers() {
    workers_.Spawn([this] { runVersionSchedule(); });
    workers_.Spawn([this] { WarmupActiveModel(); });
    workers_.Spawn([this] { ensureFirstRunModel(); });
    workers_.Spawn([this] { refreshMenu(); });
    workers_.Spawn([this] { runPermissionPoll(); });
}

void App::runVersionSchedule() {
    auto checkIfEnabled = [this] {
        // The settings are read again at every tick, so switching the check on or off takes effect
        // at the next one without a restart.
        const config::Config cfg = cfgStore_->Get();
        if (cfg.UpdateCheckPrompted && cfg.AutoCheckUpdates) (void)verEnf_->Check(rootCtx_);
    };
    checkIfEnabled();
    // Deadlines advance from the previous deadline rather than from the end of the work, so the
    // schedule does not drift. When a round overruns, the deadline is pulled up to now and the
    // missed ticks collapse into one: with a 10 minute interval, a 10:00 tick that ends at 10:25
    // gives 10:10, which becomes 10:25.
    hotkey::TimePoint next = clock_->Now() + versionCheckInterval_;
    while (sleepUntil(*clock_, next, {stopCh_.get_token()})) {
        checkIfEnabled();
        next += versionCheckInterval_;
        if (const auto now = clock_->Now(); next < now) next = now;
    }
}

void App::runPermissionPoll() {
    hotkey::TimePoint next = clock_->Now() + permissionPoll_;
    while (sleepUntil(*clock_, next, {stopCh_.get_token()})) {
        const platform::PermissionStatus perm = plat_.Permissions();
        bool changed;
        {
            std::lock_guard lock(mu_);
            changed = perm != lastPerm_;
            lastPerm_ = perm;
        }
        if (changed) {
            nlohmann::ordered_json data = perm;
            broadcastJSON("permissions", data);
            refreshMenu();
        }
        // The session's facts change too: the desktop binds the trigger's shortcut
        // after the start, the user changes it, grants or withdraws consent.
        const platform::SessionFacts session = plat_.Session();
        bool sessionChanged;
        {
            std::lock_guard lock(mu_);
            sessionChanged = session != lastSession_;
            lastSession_ = session;
        }
        if (sessionChanged) broadcastState();
        next += permissionPoll_;
        if (const auto now = clock_->Now(); next < now) next = now;
    }
}

void App::WarmupActiveModel() {
    const config::Config cfg = cfgStore_->Get();
    // With a cloud engine or an uninstalled model there is nothing to load, and no state is
    // broadcast either.
    if (cfg.Engine != "local" || !modelMgr_->IsInstalled(cfg.LocalModelID)) return;
    transcribe::Options options;
    options.ModelPath = modelMgr_->ModelPath(cfg.LocalModelID);
    options.UseGPU = cfg.UseGPU;
    auto warmed = localEng_->Warmup(rootCtx_, options);
    // A model file that cannot be loaded (cut short, damaged) is told once, not at every
    // warm-up: the engine does not try the same file again until it changes.
    bool tell = false;
    {
        std::lock_guard lock(mu_);
        // The last message told doubles as the memory of the failure. The same text again stays
        // silent, a different one is told, and a success clears it so that a later failure is
        // reported afresh.
        if (warmed) {
            modelFailureTold_.clear();
        } else if (warmed.error().Message() != modelFailureTold_) {
            modelFailureTold_ = warmed.error().Message();
            lastError_ = modelFailureTold_;
            // A dictation in progress keeps its HUD.
            tell = dictState_ == "idle";
        }
    }
    if (tell) showTransientHud("error", "Voice model could not be loaded", 2400ms);
    broadcastState();
}

void App::UnloadLocalModel() {
    (void)localEng_->Close();
    broadcastState();
}

void App::RefreshModels() {
    refreshMenu();
    broadcastState();
}

void App::OnModelDeleted(const std::string& id) {
    const config::Config cfg = cfgStore_->Get();
    // Deleting a model that is not selected leaves the loaded engine and the configuration alone;
    // just the views need the new list.
    if (id != cfg.LocalModelID) {
        refreshMenu();
        broadcastState();
        return;
    }
    UnloadLocalModel();

    std::optional<std::string> replacement;
    // The first installed row is kept as a fallback, and the preferred model replaces it even when
    // it comes later. The deleted id is skipped even if its row still says installed.
    for (const models::Status& row : modelMgr_->List("")) {
        if (!row.Installed || row.Spec.ID == id) continue;
        if (row.Spec.ID == kPreferredReplacement) {
            replacement = row.Spec.ID;
            break;
        }
        if (!replacement) replacement = row.Spec.ID;
    }
    if (replacement) {
        (void)UpdateConfig([&](config::Config& c) { c.LocalModelID = *replacement; });
        return;
    }
    // No other model is installed, so the configuration goes on naming the deleted one.
    refreshMenu();
    broadcastState();
}

void App::OnModelAdded(const std::string& id) {
    refreshMenu();
    broadcastState();
    const config::Config cfg = cfgStore_->Get();
    if (cfg.Engine == "local" && cfg.LocalModelID == id) workers_.Spawn([this] { WarmupActiveModel(); });
}

void App::ensureFirstRunModel() {
    // Any value that is not blank turns the automatic choice off, "0" included.
    if (!base::TrimSpace(envValue("ORVANE_NO_AUTO_DOWNLOAD")).empty()) return;
    const config::Config cfg = cfgStore_->Get();
    if (cfg.Engine != "local" || cfg.OnboardingCompleted || modelMgr_->IsInstalled(cfg.LocalModelID)) return;

    // A model already on disk is taken before anything is downloaded.
    if (auto best = modelMgr_->BestInstalledAny()) {
        const std::string read = cfg.LocalModelID;
        // A change made meanwhile wins over the first-run choice.
        (void)UpdateConfig([&](config::Config& c) {
            if (c.LocalModelID == read) c.LocalModelID = *best;
        });
        return;
    }
    (void)modelMgr_->StartDownload(cfg.LocalModelID);
}

void App::onModelProgress(const models::ProgressEvent& event) {
    broadcastJSON("model_progress", models::ToJSON(event));
    if (!event.Done) return;
    // The follow-up runs on workers, so the thread reporting progress is not held up by it. The
    // lambda must not capture event, a reference that may be gone by the time it runs.
    workers_.Spawn([this] {
        refreshMenu();
        broadcastState();
    });
    if (!event.Error.empty()) return;
    const config::Config cfg = cfgStore_->Get();
    // The selection is read when the download ends, so a model the user has moved away from
    // meanwhile is not loaded.
    if (cfg.Engine == "local" && cfg.LocalModelID == event.ModelID) workers_.Spawn([this] { WarmupActiveModel(); });
}

base::Expected<void> App::StartMicTest() {
    {
        std::lock_guard lock(mu_);
        if (dictState_ != "idle" || micTesting_) return base::Ok();
        // The flag is claimed in the same locked block as the test, before the recorder starts, so
        // two simultaneous calls cannot both start it. A failed start gives the flag back below.
        micTesting_ = true;
    }
    const config::Config cfg = cfgStore_->Get();
    auto started = recorder_->Start(cfg.InputDeviceID, [this](const audio::Levels& levels) {
        if (!hasSubscribers()) return;
        nlohmann::json data = levels;
        broadcast("levels", std::make_shared<const std::string>(jsonText(data)));
    });
    if (!started) {
        std::lock_guard lock(mu_);
        micTesting_ = false;
        return started;
    }
    broadcastState();
    return base::Ok();
}

void App::StopMicTest() {
    bool wasTesting;
    {
        std::lock_guard lock(mu_);
        // Reading and clearing in one step lets just one of several callers stop the recorder, and
        // a call with no test running leaves it untouched.
        wasTesting = std::exchange(micTesting_, false);
    }
    if (!wasTesting) return;
    recorder_->Stop();
    broadcastState();
}

// Registration is refused for runs with their own data directory, from the temporary folder or
// from a build tree, since a login entry would then point at a passing copy. An unknown executable
// path does not prevent it.
bool App::canModifyAutostart() {
    if (!envValue("ORVANE_DATA_DIR").empty()) return false;
    if (executable_.empty()) return true;
    const std::filesystem::path executable(base::CleanPath(executable_));
    std::string tmp = envValue("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    if (within(executable, base::CleanPath(tmp))) return false;
    return !inBuildTree(executable);
}

void App::SyncAutostart() {
    if (!canModifyAutostart()) return;
    // The platform is asked to change something only when the setting and the actual registration
    // differ.
    const bool wanted = cfgStore_->Get().LaunchAtLogin;
    const bool registered = plat_.IsLaunchAtLogin();
    if (wanted && !registered) {
        (void)plat_.SetLaunchAtLogin(true);
    } else if (!wanted && registered) {
        (void)plat_.SetLaunchAtLogin(false);
    }
}

}  // namespace orvane::app
