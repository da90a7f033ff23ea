#include "config/config.h"

#include <algorithm>
#include <array>

#include "base/paths.h"
#include "base/utf8.h"

namespace orvane::config {

namespace {

template <size_t N>
bool oneOf(const std::string& value, const std::array<const char*, N>& allowed) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

// 0 takes the default; anything else outside lo..hi is clamped to the nearer bound.
int64_t clampOrDefault(int64_t value, int64_t fallback, int64_t lo, int64_t hi) {
    if (value >= lo && value <= hi) return value;
    if (value == 0) return fallback;
    return value < lo ? lo : hi;
}

}  // namespace

Config Default() {
    Config c;
    c.TriggerKey = "ctrl_either";
    c.HoldDelayMs = 150;
    c.MinRecordMs = 250;
    c.MaxRecordSeconds = 300;
    c.DoubleTapHandsFree = true;
    c.SmartChordCancellation = true;
    c.InputDeviceID = "";
    c.SoundEffects = true;
    c.TrimSilence = true;
    c.Engine = "local";
    c.LocalModelID = "ggml-base.en.bin";
    c.Language = "en";
    c.UseGPU = true;
    c.CloudEndpoint = kDefaultCloudEndpoint;
    c.CloudModel = "whisper-large-v3-turbo";
    c.CleanupMode = "clean";
    c.RemoveFillers = true;
    c.SmartMidSentenceCasing = true;
    c.AIProvider = "ollama";
    c.AIEndpoint = kDefaultAIEndpoint;
    c.AIModel = "studio-small:latest";
    c.AutoPaste = true;
    c.RestoreClipboard = true;
    c.PasteRestoreDelayMs = 160;
    c.KeystrokeFallback = false;
    c.HudPosition = "bottom";
    c.HudLiveWords = true;
    c.Theme = "system";
    c.UIStyle = "glass";
    c.LaunchAtLogin = true;
    c.HistoryEnabled = true;
    c.HistoryLimit = 500;
    c.OnboardingCompleted = false;
    c.AutoCheckUpdates = true;
    c.UpdateCheckPrompted = false;
    c.ExperimentalFeatures = false;
    return c;
}

void Config::Validate() {
    const Config d = Default();
    if (!oneOf(TriggerKey, std::array{"fn", "ctrl_left", "ctrl_right", "ctrl_either", "option_right"}))
        TriggerKey = d.TriggerKey;
    HoldDelayMs = clampOrDefault(HoldDelayMs, d.HoldDelayMs, 80, 400);
    MinRecordMs = clampOrDefault(MinRecordMs, d.MinRecordMs, 120, 1000);
    MaxRecordSeconds = clampOrDefault(MaxRecordSeconds, d.MaxRecordSeconds, 30, 900);
    PasteRestoreDelayMs = clampOrDefault(PasteRestoreDelayMs, d.PasteRestoreDelayMs, 60, 1500);
    HistoryLimit = clampOrDefault(HistoryLimit, d.HistoryLimit, 10, 5000);
    if (!oneOf(Engine, std::array{"groq", "local", "custom", "openai"})) Engine = d.Engine;
    if (LocalModelID.empty()) LocalModelID = d.LocalModelID;
    if (Language.empty()) Language = d.Language;
    if (!oneOf(CleanupMode, std::array{"raw", "clean", "ai_polish"})) CleanupMode = d.CleanupMode;
    if (!oneOf(HudPosition, std::array{"top", "bottom", "hidden"})) HudPosition = d.HudPosition;
    if (!oneOf(Theme, std::array{"dark", "light", "system"})) Theme = d.Theme;
    if (!oneOf(UIStyle, std::array{"glass", "classic"})) UIStyle = d.UIStyle;
    // The lists cannot be absent here: a JSON null already decodes to an empty list.
    ModelSearchDirs = NormalizeModelSearchDirs(ModelSearchDirs);
}

std::vector<std::string> NormalizeModelSearchDirs(const std::vector<std::string>& dirs) {
    if (dirs.empty()) return {};
    // Without a home folder "~" entries stay as written.
    return base::ExpandFolders(dirs, base::HomeDir().value_or(""));
}

std::string LanguageShortCode(std::string_view code) {
    const std::string trimmed = base::TrimSpace(code);
    if (trimmed.empty()) return "AUTO";
    return base::ToUpper(trimmed);
}

}  // namespace orvane::config
