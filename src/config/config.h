// The settings record: its fields with their defaults and repair rules, the data
// folder and the file paths derived from it. Plain values; safe to copy anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::config {

// The enumerated settings are plain strings compared exactly; Validate repairs
// values outside their allowed sets.
using TriggerKey = std::string;   // "fn", "ctrl_left", "ctrl_right", "ctrl_either", "option_right"
using EngineType = std::string;   // "local", "groq", "openai", "custom"
using CleanupMode = std::string;  // "raw", "clean", "ai_polish"
using HudPosition = std::string;  // "top", "bottom", "hidden"
using ThemeMode = std::string;    // "dark", "light", "system"
using UIStyle = std::string;      // "glass", "classic"

// A user dictionary entry: a spoken form and the text written for it.
struct DictionaryEntry {
    std::string ID;
    std::string Spoken;
    std::string Written;
    bool CaseSensitive = false;

    bool operator==(const DictionaryEntry&) const = default;
};

// A voice snippet: a spoken trigger and the text it expands to.
struct SnippetEntry {
    std::string ID;
    std::string Trigger;
    std::string Expansion;

    bool operator==(const SnippetEntry&) const = default;
};

// The one settings record, in the order its JSON keys are written. A
// value-initialised Config holds the empty value of every field (false, 0, "",
// empty lists); Default() gives the program's defaults.
struct Config {
    config::TriggerKey TriggerKey;
    int64_t HoldDelayMs = 0;
    int64_t MinRecordMs = 0;
    int64_t MaxRecordSeconds = 0;
    bool DoubleTapHandsFree = false;
    bool SmartChordCancellation = false;
    std::string InputDeviceID;
    bool SoundEffects = false;
    bool TrimSilence = false;
    EngineType Engine;
    std::string LocalModelID;
    std::string Language;
    bool UseGPU = false;
    std::string CloudEndpoint;
    std::string CloudModel;
    std::vector<std::string> ModelSearchDirs;
    config::CleanupMode CleanupMode;
    bool RemoveFillers = false;
    bool SmartMidSentenceCasing = false;
    std::string AIProvider;
    std::string AIEndpoint;
    std::string AIModel;
    std::vector<DictionaryEntry> Dictionary;
    std::vector<SnippetEntry> Snippets;
    bool AutoPaste = false;
    bool RestoreClipboard = false;
    int64_t PasteRestoreDelayMs = 0;
    bool KeystrokeFallback = false;
    config::HudPosition HudPosition;
    // The words recognised so far shown above the HUD while recording.
    bool HudLiveWords = false;
    ThemeMode Theme;
    config::UIStyle UIStyle;
    bool LaunchAtLogin = false;
    bool HistoryEnabled = false;
    int64_t HistoryLimit = 0;
    bool OnboardingCompleted = false;
    bool AutoCheckUpdates = false;
    bool UpdateCheckPrompted = false;
    bool ExperimentalFeatures = false;

    // Repairs the record in place: out-of-range numbers are clamped (0 takes the
    // default), unknown enumeration values and an empty model or language take the
    // default, and the model folders are normalised. Never fails.
    void Validate();

    bool operator==(const Config&) const = default;
};

inline constexpr const char* kDefaultCloudEndpoint = "https://api.groq.com/openai/v1/audio/transcriptions";
inline constexpr const char* kDefaultAIEndpoint = "http://127.0.0.1:11434/v1/chat/completions";

// The defaults of every field; the three lists are empty.
Config Default();

// Trims each folder, expands "~", "~/" and "~\" to the home folder (when it can be
// found), cleans it lexically and drops empty entries, "." and duplicates, keeping
// input order. Paths are neither made absolute nor checked for existence.
std::vector<std::string> NormalizeModelSearchDirs(const std::vector<std::string>& dirs);

// The short label shown for a language code: trimmed and upper-cased, "AUTO" when
// the trimmed code is empty.
std::string LanguageShortCode(std::string_view code);

// The data folder: ORVANE_DATA_DIR when non-empty (verbatim), else
// $XDG_DATA_HOME/orvane when XDG_DATA_HOME is absolute, else ~/.local/share/orvane.
// Fails only when the home folder is needed and cannot be found, with the lookup's error.
base::Expected<std::string> AppDataDir();
// "models", "settings.json" and "history.json" in the data folder.
base::Expected<std::string> ModelsDir();
base::Expected<std::string> SettingsPath();
base::Expected<std::string> HistoryPath();

}  // namespace orvane::config
