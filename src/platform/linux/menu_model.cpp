#include "platform/linux/menu_model.h"

#include <array>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

struct Choice {
    std::string_view title;
    std::string_view value;
};

constexpr std::array<Choice, 3> kCleanupModes{{
    {"Clean (Zero Fluff)", "clean"},
    {"Raw Verbatim", "raw"},
    {"AI Polish (Experimental)", "ai_polish"},
}};

constexpr std::array<Choice, 18> kLanguages{{
    {"Auto Detect", "auto"},
    {"English", "en"},
    {"Español (Spanish)", "es"},
    {"Français (French)", "fr"},
    {"Deutsch (German)", "de"},
    {"Italiano (Italian)", "it"},
    {"Português (Portuguese)", "pt"},
    {"Русский (Russian)", "ru"},
    {"Українська (Ukrainian)", "uk"},
    {"Polski (Polish)", "pl"},
    {"Nederlands (Dutch)", "nl"},
    {"Türkçe (Turkish)", "tr"},
    {"日本語 (Japanese)", "ja"},
    {"中文 (Chinese)", "zh"},
    {"한국어 (Korean)", "ko"},
    {"עברית (Hebrew)", "he"},
    {"العربية (Arabic)", "ar"},
    {"हिन्दी (Hindi)", "hi"},
}};

MenuEntry item(std::string id, std::string title, MenuAction action) {
    return MenuEntry{.id = std::move(id), .title = std::move(title), .action = action};
}

MenuEntry separator(std::string id) {
    return MenuEntry{.id = std::move(id), .separator = true, .enabled = false};
}

// A parent entry whose submenu is one radio group; the entry whose value is
// `selected` carries the check mark.
template <class Rows>
MenuEntry group(std::string id, std::string title, const Rows& rows, MenuAction action, std::string_view selected) {
    MenuEntry parent{.id = id, .title = std::move(title)};
    for (const auto& row : rows) {
        parent.submenu.push_back(MenuEntry{.id = id + "/" + std::string(row.value),
                                           .title = std::string(row.title),
                                           .toggle = MenuToggle::Radio,
                                           .checked = row.value == selected,
                                           .action = action,
                                           .value = std::string(row.value)});
    }
    return parent;
}

// Depth-first search by id, for const and mutable entry lists alike.
template <class Entries>
auto findIn(Entries& entries, std::string_view id) -> decltype(&entries.front()) {
    for (auto& entry : entries) {
        if (entry.id == id) return &entry;
        if (auto* found = findIn(entry.submenu, id)) return found;
    }
    return nullptr;
}

// The menu's structure, with the values that select nothing.
MenuModel build(std::string statusText, std::string_view trigger, std::string_view cleanup, std::string_view language) {
    std::vector<Choice> triggers;
    for (const auto& key : kTriggerKeys) triggers.push_back({key.menuTitle, key.name});

    MenuModel model;
    auto& e = model.entries;
    e.push_back(MenuEntry{.id = "status", .title = std::move(statusText), .enabled = false});
    e.push_back(separator("separator/open"));
    e.push_back(item("open", "Open Orvane…", MenuAction::OpenDashboard));
    e.push_back(item("copy_last", "Copy Last Dictation", MenuAction::CopyLast));
    e.back().enabled = false;
    e.push_back(separator("separator/settings"));
    e.push_back(group("trigger", "Trigger Key", triggers, MenuAction::SelectTrigger, trigger));
    e.push_back(group("cleanup", "Cleanup Mode", kCleanupModes, MenuAction::SelectCleanup, cleanup));
    e.push_back(group("language", "Language", kLanguages, MenuAction::SelectLanguage, language));
    e.back().visible = false;
    e.push_back(MenuEntry{.id = "autostart",
                          .title = "Launch at Login",
                          .toggle = MenuToggle::Check,
                          .action = MenuAction::ToggleAutostart});
    e.push_back(separator("separator/quit"));
    e.push_back(item("permissions", "Permissions…", MenuAction::OpenDashboard));
    e.push_back(item("quit", "Quit Orvane", MenuAction::Quit));
    return model;
}

}  // namespace

MenuModel MenuModel::Initial() {
    return build("Ready · Hold Ctrl to dictate", {}, {}, {});
}

MenuModel MenuModel::From(const MenuState& state) {
    std::string language = base::ToLower(state.Language);
    if (language.empty()) language = "auto";

    MenuModel model = build(state.StatusText, state.TriggerKey, state.CleanupMode, language);
    auto entry = [&model](std::string_view id) -> MenuEntry& { return *findIn(model.entries, id); };

    if (!state.LastPreview.empty()) {
        entry("copy_last").title = base::Sprintf("Copy Last: \"%s\"", state.LastPreview.c_str());
        entry("copy_last").enabled = true;
    }
    entry("cleanup/ai_polish").visible = state.ExperimentalFeatures || state.CleanupMode == "ai_polish";

    MenuEntry& languageEntry = entry("language");
    languageEntry.visible = state.LanguageUnlocked;
    if (state.LanguageUnlocked) {
        languageEntry.title =
            base::Sprintf("Language (%s)", language == "auto" ? "Auto" : base::ToUpper(language).c_str());
    }

    entry("autostart").checked = state.LaunchAtLogin;
    entry("permissions").title = state.Permissions.MicrophoneGranted && state.Permissions.AccessibilityGranted
                                     ? "Permissions Ready ✓"
                                     : "⚠ Setup Permissions…";
    return model;
}

const MenuEntry* MenuModel::Find(std::string_view id) const {
    return findIn(entries, id);
}

}  // namespace orvane::platform::desktop
