// The App's outward face: the runtime snapshot, the event stream, settings changes
// with everything they set in motion, the menu-bar snapshot and the menu actions.
#include <algorithm>
#include <utility>

#include "app/app.h"
#include "app/internal.h"
#include "base/utf8.h"
#include "config/codec.h"
#include "models/catalogue.h"

namespace orvane::app {

namespace {

using namespace std::chrono_literals;

constexpr size_t kPreviewCodePoints = 34;

std::string triggerLabel(const std::string& key) {
    if (key == "fn") return "Hold Fn";
    if (key == "ctrl_left") return "Hold Left Ctrl";
    if (key == "ctrl_right") return "Hold Right Ctrl";
    if (key == "option_right") return "Hold Right Option";
    return "Hold Ctrl";
}

// "ggml-base.en.bin" and ".../ggml-base.en.bin" both read "base.en".
std::string modelLabel(const std::string& id) {
    std::string name = id.substr(id.find_last_of('/') == std::string::npos ? 0 : id.find_last_of('/') + 1);
    if (name.starts_with("ggml-")) name.erase(0, 5);
    if (name.ends_with(".bin")) name.erase(name.size() - 4);
    return name;
}

std::string preview(const std::string& text) {
    const std::u32string cps = base::ToCodePoints(base::TrimSpace(text));
    if (cps.size() <= kPreviewCodePoints) return base::FromCodePoints(cps);
    return base::FromCodePoints(cps.substr(0, kPreviewCodePoints)) + "…";
}

bool isLocal(const config::Config& cfg) {
    return cfg.Engine == "local";
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RuntimeState& state) {
    out = nlohmann::ordered_json::object();
    out["dictation_state"] = state.DictationState;
    if (!state.LastError.empty()) out["last_error"] = state.LastError;
    if (state.LastLatencyMs != 0) out["last_latency_ms"] = state.LastLatencyMs;
    out["engine_status"] = state.EngineStatus;
    out["permissions"] = state.Permissions;
    out["session"] = state.Session;
    out["version_status"] = state.VersionStatus;
    out["mic_testing"] = state.MicTesting;
    out["has_multilingual_model"] = state.HasMultilingualModel;
    out["active_model_multilingual"] = state.ActiveModelMultilingual;
    out["language_menu_unlocked"] = state.LanguageMenuUnlocked;
}

app::RuntimeState App::RuntimeState() {
    app::RuntimeState state;
    {
        std::lock_guard lock(mu_);
        state.DictationState = dictState_;
        state.LastError = lastError_;
        state.LastLatencyMs = lastLatencyMs_;
        state.MicTesting = micTesting_;
    }
    const config::Config cfg = cfgStore_->Get();
    state.HasMultilingualModel = modelMgr_->BestInstalledMultilingual().has_value();
    if (isLocal(cfg)) {
        state.EngineStatus = localEng_->Status();
        if (state.EngineStatus.ModelLoaded.empty()) state.EngineStatus.ModelLoaded = cfg.LocalModelID;
        state.ActiveModelMultilingual = models::IsMultilingual(cfg.LocalModelID);
        state.LanguageMenuUnlocked = state.HasMultilingualModel;
    } else {
        state.EngineStatus = {
            .Available = true, .EngineName = cfg.Engine, .Accelerated = "cloud", .ModelLoaded = cfg.CloudModel};
        state.ActiveModelMultilingual = true;
        state.LanguageMenuUnlocked = true;
    }
    state.Permissions = plat_.Permissions();
    state.Session = plat_.Session();
    state.VersionStatus = verEnf_->Status();
    return state;
}

std::shared_ptr<EventQueue> App::Subscribe() {
    auto queue = std::make_shared<EventQueue>();
    std::lock_guard lock(subMu_);
    subscribers_.push_back(queue);
    return queue;
}

void App::Unsubscribe(const std::shared_ptr<EventQueue>& queue) {
    if (!queue) return;
    {
        std::lock_guard lock(subMu_);
        std::erase(subscribers_, queue);
    }
    queue->Close();
}

bool App::hasSubscribers() {
    std::lock_guard lock(subMu_);
    return !subscribers_.empty();
}

void App::broadcast(const std::string& type, std::shared_ptr<const std::string> data) {
    std::lock_guard lock(subMu_);
    for (const auto& queue : subscribers_) queue->Offer(SSEEvent{type, data});
}

void App::broadcastJSON(const std::string& type, const nlohmann::ordered_json& data) {
    // Payloads are serialised only when someone listens.
    if (!hasSubscribers()) return;
    broadcast(type, std::make_shared<const std::string>(jsonText(data)));
}

void App::broadcastState() {
    if (!hasSubscribers()) return;
    nlohmann::ordered_json data = RuntimeState();
    broadcast("state", std::make_shared<const std::string>(jsonText(data)));
}

hotkey::Settings App::triggerSettings(const config::Config& cfg) const {
    hotkey::Settings settings;
    settings.HoldDelay = std::chrono::milliseconds(cfg.HoldDelayMs);
    settings.MinRecord = std::chrono::milliseconds(cfg.MinRecordMs);
    settings.MaxRecord = std::chrono::seconds(cfg.MaxRecordSeconds);
    settings.DoubleTapHandsFree = cfg.DoubleTapHandsFree;
    settings.SmartChordCancel = cfg.SmartChordCancellation;
    return settings;
}

void App::pushLook(const config::Config& cfg) {
    plat_.SetTriggerKey(cfg.TriggerKey);
    plat_.SetHudPosition(cfg.HudPosition);
    plat_.SetAppearance(cfg.Theme, cfg.UIStyle);
}

config::UpdateResult App::UpdateConfig(const std::function<void(config::Config&)>& mutator) {
    config::Config old;
    config::UpdateResult result = cfgStore_->Update([&](config::Config& cfg) {
        old = cfg;
        const std::string oldLanguage = lowerTrimmed(cfg.Language);
        const std::string oldEngine = cfg.Engine;
        mutator(cfg);
        cfg.Validate();
        modelMgr_->SetExtraDirs(cfg.ModelSearchDirs);
        // Keep the active model usable for the language just chosen.
        const std::string language = lowerTrimmed(cfg.Language);
        if (isLocal(cfg) && (language != oldLanguage || oldEngine != "local") && language != "en" &&
            !models::IsMultilingual(cfg.LocalModelID)) {
            if (auto multilingual = modelMgr_->BestInstalledMultilingual()) cfg.LocalModelID = *multilingual;
        }
    });
    if (result.error) {
        // The manager was already told of the new folders; the old ones stay in force.
        modelMgr_->SetExtraDirs(result.config.ModelSearchDirs);
        return result;
    }
    const config::Config& cfg = result.config;

    hotkey_->UpdateSettings(triggerSettings(cfg));
    pushLook(cfg);

    if (cfg.LaunchAtLogin != old.LaunchAtLogin && canModifyAutostart()) (void)plat_.SetLaunchAtLogin(cfg.LaunchAtLogin);

    if (cfg.Engine != old.Engine || cfg.LocalModelID != old.LocalModelID || cfg.UseGPU != old.UseGPU ||
        cfg.ModelSearchDirs != old.ModelSearchDirs) {
        if (isLocal(cfg)) {
            workers_.Spawn([this] { WarmupActiveModel(); });
        } else if (isLocal(old)) {
            workers_.Spawn([this] { UnloadLocalModel(); });
        }
    }

    refreshMenu();

    const bool checksNow = cfg.UpdateCheckPrompted && cfg.AutoCheckUpdates;
    const bool checkedBefore = old.UpdateCheckPrompted && old.AutoCheckUpdates;
    if (checksNow && !checkedBefore) workers_.Spawn([this] { (void)verEnf_->Check(rootCtx_); });

    broadcastJSON("config_updated", config::EncodeJSON(cfg));
    broadcastState();
    return result;
}

void App::refreshMenu() {
    const config::Config cfg = cfgStore_->Get();
    const platform::PermissionStatus perm = plat_.Permissions();

    const bool languageUnlocked = !isLocal(cfg) || modelMgr_->BestInstalledMultilingual().has_value();
    const std::string engineLabel = isLocal(cfg) ? modelLabel(cfg.LocalModelID) : cfg.Engine;
    const std::string languagePart = languageUnlocked ? " · " + config::LanguageShortCode(cfg.Language) : "";
    std::string status = base::Sprintf("Ready · %s · %s%s", triggerLabel(cfg.TriggerKey).c_str(), engineLabel.c_str(),
                                       languagePart.c_str());
    if (!perm.MicrophoneGranted || !perm.AccessibilityGranted) {
        status = "Setup Needed · Check Permissions";
    } else if (isLocal(cfg) && !modelMgr_->IsInstalled(cfg.LocalModelID)) {
        status = "Model Needed · Open Dashboard";
    }

    const std::optional<history::Entry> latest = histStore_->Latest();

    platform::MenuState menu;
    menu.StatusText = std::move(status);
    menu.LastPreview = latest ? preview(latest->Text) : std::string();
    menu.TriggerKey = cfg.TriggerKey;
    menu.CleanupMode = cfg.CleanupMode;
    menu.Language = cfg.Language;
    menu.LanguageUnlocked = languageUnlocked;
    menu.ExperimentalFeatures = cfg.ExperimentalFeatures;
    menu.LaunchAtLogin = plat_.IsLaunchAtLogin();
    menu.Permissions = perm;
    plat_.UpdateMenuState(menu);
}

void App::SelectTriggerFromMenu(const std::string& value) {
    (void)UpdateConfig([&](config::Config& cfg) { cfg.TriggerKey = value; });
}

void App::SelectCleanupFromMenu(const std::string& value) {
    (void)UpdateConfig([&](config::Config& cfg) { cfg.CleanupMode = value; });
}

void App::SelectLanguageFromMenu(const std::string& value) {
    std::string language = lowerTrimmed(value);
    if (language.empty()) language = "auto";
    (void)UpdateConfig([&](config::Config& cfg) {
        cfg.Language = language;
        if (isLocal(cfg) && language != "en" && !models::IsMultilingual(cfg.LocalModelID)) {
            if (auto multilingual = modelMgr_->BestInstalledMultilingual()) cfg.LocalModelID = *multilingual;
        }
    });
}

void App::ToggleAutostartFromMenu(bool enabled) {
    (void)UpdateConfig([&](config::Config& cfg) { cfg.LaunchAtLogin = enabled; });
}

void App::CopyLastDictation() {
    const std::optional<history::Entry> latest = histStore_->Latest();
    if (!latest || latest->Text.empty()) return;
    (void)plat_.CopyToClipboard(latest->Text);
    showTransientHud("success", "Copied last dictation", 1100ms);
}

}  // namespace orvane::app
