#include "platform/linux/menu_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::platform::desktop {
namespace {

MenuState readyState() {
    return MenuState{.StatusText = "Ready · Hold Ctrl · base.en",
                     .TriggerKey = "ctrl_either",
                     .CleanupMode = "clean",
                     .Language = "en",
                     .Permissions = {.MicrophoneGranted = true, .AccessibilityGranted = true}};
}

const MenuEntry& entry(const MenuModel& model, const std::string& id) {
    const MenuEntry* found = model.Find(id);
    if (found == nullptr) throw std::runtime_error("no menu entry " + id);
    return *found;
}

// The ids of a group's checked entries.
std::vector<std::string> checkedIn(const MenuModel& model, const std::string& group) {
    std::vector<std::string> ids;
    for (const auto& e : entry(model, group).submenu) {
        if (e.checked) ids.push_back(e.id);
    }
    return ids;
}

TEST(MenuModelTest, StructureActionsAndValues) {
    struct Row {
        std::string id;
        std::string title;
        bool separator;
        MenuAction action;
        MenuToggle toggle;
        size_t children;
    };
    const std::vector<Row> rows = {
        {"status", "Ready · Hold Ctrl to dictate", false, MenuAction::Nothing, MenuToggle::Plain, 0},
        {"separator/open", "", true, MenuAction::Nothing, MenuToggle::Plain, 0},
        {"open", "Open Orvane…", false, MenuAction::OpenDashboard, MenuToggle::Plain, 0},
        {"copy_last", "Copy Last Dictation", false, MenuAction::CopyLast, MenuToggle::Plain, 0},
        {"separator/settings", "", true, MenuAction::Nothing, MenuToggle::Plain, 0},
        {"trigger", "Trigger Key", false, MenuAction::Nothing, MenuToggle::Plain, 5},
        {"cleanup", "Cleanup Mode", false, MenuAction::Nothing, MenuToggle::Plain, 3},
        {"language", "Language", false, MenuAction::Nothing, MenuToggle::Plain, 18},
        {"autostart", "Launch at Login", false, MenuAction::ToggleAutostart, MenuToggle::Check, 0},
        {"separator/quit", "", true, MenuAction::Nothing, MenuToggle::Plain, 0},
        {"permissions", "Permissions…", false, MenuAction::OpenDashboard, MenuToggle::Plain, 0},
        {"quit", "Quit Orvane", false, MenuAction::Quit, MenuToggle::Plain, 0},
    };
    const MenuModel initial = MenuModel::Initial();
    ASSERT_EQ(initial.entries.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        const MenuEntry& e = initial.entries[i];
        EXPECT_EQ(e.id, rows[i].id);
        EXPECT_EQ(e.title, rows[i].title);
        EXPECT_EQ(e.separator, rows[i].separator);
        EXPECT_EQ(e.action, rows[i].action);
        EXPECT_EQ(e.toggle, rows[i].toggle);
        EXPECT_EQ(e.submenu.size(), rows[i].children);
    }

    // Initial states: the status line and Copy Last disabled, Language hidden, nothing checked.
    EXPECT_FALSE(entry(initial, "status").enabled);
    EXPECT_FALSE(entry(initial, "copy_last").enabled);
    EXPECT_TRUE(entry(initial, "open").enabled);
    EXPECT_FALSE(entry(initial, "language").visible);
    EXPECT_FALSE(entry(initial, "autostart").checked);
    for (const char* group : {"trigger", "cleanup", "language"}) EXPECT_TRUE(checkedIn(initial, group).empty());

    // The groups in table order; each choice passes its value to its group's action.
    struct Choice {
        std::string id;
        std::string title;
        MenuAction action;
    };
    const std::vector<Choice> choices = {
        {"trigger/ctrl_either", "Hold Ctrl (Either)", MenuAction::SelectTrigger},
        {"trigger/ctrl_left", "Hold Left Ctrl", MenuAction::SelectTrigger},
        {"trigger/ctrl_right", "Hold Right Ctrl", MenuAction::SelectTrigger},
        {"trigger/fn", "Hold Fn / Globe", MenuAction::SelectTrigger},
        {"trigger/option_right", "Hold Right Option", MenuAction::SelectTrigger},
        {"cleanup/clean", "Clean (Zero Fluff)", MenuAction::SelectCleanup},
        {"cleanup/raw", "Raw Verbatim", MenuAction::SelectCleanup},
        {"cleanup/ai_polish", "AI Polish (Experimental)", MenuAction::SelectCleanup},
        {"language/auto", "Auto Detect", MenuAction::SelectLanguage},
        {"language/en", "English", MenuAction::SelectLanguage},
        {"language/es", "Español (Spanish)", MenuAction::SelectLanguage},
        {"language/fr", "Français (French)", MenuAction::SelectLanguage},
        {"language/de", "Deutsch (German)", MenuAction::SelectLanguage},
        {"language/it", "Italiano (Italian)", MenuAction::SelectLanguage},
        {"language/pt", "Português (Portuguese)", MenuAction::SelectLanguage},
        {"language/ru", "Русский (Russian)", MenuAction::SelectLanguage},
        {"language/uk", "Українська (Ukrainian)", MenuAction::SelectLanguage},
        {"language/pl", "Polski (Polish)", MenuAction::SelectLanguage},
        {"language/nl", "Nederlands (Dutch)", MenuAction::SelectLanguage},
        {"language/tr", "Türkçe (Turkish)", MenuAction::SelectLanguage},
        {"language/ja", "日本語 (Japanese)", MenuAction::SelectLanguage},
        {"language/zh", "中文 (Chinese)", MenuAction::SelectLanguage},
        {"language/ko", "한국어 (Korean)", MenuAction::SelectLanguage},
        {"language/he", "עברית (Hebrew)", MenuAction::SelectLanguage},
        {"language/ar", "العربية (Arabic)", MenuAction::SelectLanguage},
        {"language/hi", "हिन्दी (Hindi)", MenuAction::SelectLanguage},
    };
    std::vector<std::string> ids;
    for (const char* group : {"trigger", "cleanup", "language"}) {
        for (const auto& e : entry(initial, group).submenu) ids.push_back(e.id);
    }
    ASSERT_EQ(ids.size(), choices.size());
    for (size_t i = 0; i < choices.size(); ++i) {
        SCOPED_TRACE(choices[i].id);
        const MenuEntry& e = entry(initial, ids[i]);
        EXPECT_EQ(e.id, choices[i].id);
        EXPECT_EQ(e.title, choices[i].title);
        EXPECT_EQ(e.action, choices[i].action);
        EXPECT_EQ(e.toggle, MenuToggle::Radio);
        EXPECT_EQ(e.value, choices[i].id.substr(choices[i].id.find('/') + 1));
    }
}

TEST(MenuModelTest, StateDecidesTitlesChecksAndVisibility) {
    struct Case {
        std::string name;
        MenuState state;
        std::string id;  // the entry to look at
        std::string title;
        bool visible;
        bool enabled;
        bool checked;
    };
    auto with = [](auto change) {
        MenuState s = readyState();
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"status line", with([](MenuState& s) { s.StatusText = "Setup Needed · Check Permissions"; }), "status",
         "Setup Needed · Check Permissions", true, false, false},
        {"no preview", readyState(), "copy_last", "Copy Last Dictation", true, false, false},
        {"preview", with([](MenuState& s) { s.LastPreview = "hello there"; }), "copy_last",
         "Copy Last: \"hello there\"", true, true, false},
        {"preview with quotes and percent signs", with([](MenuState& s) { s.LastPreview = "say \"hi\" 100%s %d"; }),
         "copy_last", "Copy Last: \"say \"hi\" 100%s %d\"", true, true, false},
        {"polish hidden without experiments", readyState(), "cleanup/ai_polish", "AI Polish (Experimental)", false,
         true, false},
        {"polish shown while chosen", with([](MenuState& s) { s.CleanupMode = "ai_polish"; }), "cleanup/ai_polish",
         "AI Polish (Experimental)", true, true, true},
        {"polish offered with experiments", with([](MenuState& s) { s.ExperimentalFeatures = true; }),
         "cleanup/ai_polish", "AI Polish (Experimental)", true, true, false},
        {"language locked", readyState(), "language", "Language", false, true, false},
        {"language auto", with([](MenuState& s) {
             s.LanguageUnlocked = true;
             s.Language = "auto";
         }),
         "language", "Language (Auto)", true, true, false},
        {"empty language reads as auto", with([](MenuState& s) {
             s.LanguageUnlocked = true;
             s.Language = "";
         }),
         "language/auto", "Auto Detect", true, true, true},
        {"language code upper-cased", with([](MenuState& s) {
             s.LanguageUnlocked = true;
             s.Language = "de";
         }),
         "language", "Language (DE)", true, true, false},
        {"language read lower-cased", with([](MenuState& s) {
             s.LanguageUnlocked = true;
             s.Language = "PT";
         }),
         "language/pt", "Português (Portuguese)", true, true, true},
        {"unknown language", with([](MenuState& s) {
             s.LanguageUnlocked = true;
             s.Language = "xx";
         }),
         "language", "Language (XX)", true, true, false},
        {"launch at login", with([](MenuState& s) { s.LaunchAtLogin = true; }), "autostart", "Launch at Login", true,
         true, true},
        {"permissions ready", readyState(), "permissions", "Permissions Ready ✓", true, true, false},
        {"microphone missing", with([](MenuState& s) { s.Permissions.MicrophoneGranted = false; }), "permissions",
         "⚠ Setup Permissions…", true, true, false},
        {"accessibility missing", with([](MenuState& s) { s.Permissions.AccessibilityGranted = false; }), "permissions",
         "⚠ Setup Permissions…", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MenuModel model = MenuModel::From(c.state);
        const MenuEntry& e = entry(model, c.id);
        EXPECT_EQ(e.title, c.title);
        EXPECT_EQ(e.visible, c.visible);
        EXPECT_EQ(e.enabled, c.enabled);
        EXPECT_EQ(e.checked, c.checked);
    }
}

TEST(MenuModelTest, EachGroupChecksExactlyTheMatchingValue) {
    struct Case {
        std::string trigger, cleanup, language;
        std::vector<std::string> checked;
    };
    const std::vector<Case> cases = {
        {"ctrl_either", "clean", "en", {"trigger/ctrl_either", "cleanup/clean", "language/en"}},
        {"fn", "raw", "PT", {"trigger/fn", "cleanup/raw", "language/pt"}},
        {"option_right", "ai_polish", "", {"trigger/option_right", "cleanup/ai_polish", "language/auto"}},
        // Values that match no entry leave their group unchecked.
        {"", "", "xx", {}},
        {"CTRL_LEFT", "Clean", "eng", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger + "/" + c.cleanup + "/" + c.language);
        MenuState s = readyState();
        s.TriggerKey = c.trigger;
        s.CleanupMode = c.cleanup;
        s.Language = c.language;
        s.LanguageUnlocked = true;
        const MenuModel model = MenuModel::From(s);
        std::vector<std::string> checked;
        for (const char* group : {"trigger", "cleanup", "language"}) {
            for (auto& id : checkedIn(model, group)) checked.push_back(id);
        }
        EXPECT_EQ(checked, c.checked);
    }
}

TEST(MenuModelTest, EqualStatesGiveEqualModelsWithTheSameShape) {
    MenuState a = readyState();
    MenuState b = readyState();
    EXPECT_EQ(MenuModel::From(a), MenuModel::From(b));

    b.LaunchAtLogin = true;
    b.LanguageUnlocked = true;
    b.Language = "ja";
    b.LastPreview = "x";
    const MenuModel ma = MenuModel::From(a);
    const MenuModel mb = MenuModel::From(b);
    EXPECT_NE(ma, mb);

    // Only values change between states, never the entries themselves or their order.
    std::function<void(const std::vector<MenuEntry>&, const std::vector<MenuEntry>&)> sameShape = [&](const auto& x,
                                                                                                      const auto& y) {
        ASSERT_EQ(x.size(), y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].id, y[i].id);
            EXPECT_EQ(x[i].action, y[i].action);
            EXPECT_EQ(x[i].toggle, y[i].toggle);
            EXPECT_EQ(x[i].value, y[i].value);
            sameShape(x[i].submenu, y[i].submenu);
        }
    };
    sameShape(ma.entries, mb.entries);
    sameShape(ma.entries, MenuModel::Initial().entries);
}

}  // namespace
}  // namespace orvane::platform::desktop
