// The tray menu as data: every entry's title, check mark, radio group, visibility,
// enabled state and action, computed from the core's MenuState. The menu holds no
// state of its own; the tray renders a MenuModel and raises each entry's action.
// The structure never changes (the same entries in the same order, each with a
// stable id), so a tray can compare two models entry by entry and touch only what
// differs.
//
// Pure functions and plain values; no threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace orvane::platform::desktop {

// What choosing an entry raises (the callback of the same name).
enum class MenuAction {
    Nothing,
    OpenDashboard,
    CopyLast,
    SelectTrigger,    // passes the entry's value
    SelectCleanup,    // passes the entry's value
    SelectLanguage,   // passes the entry's value
    ToggleAutostart,  // passes the inverse of the entry's check mark
    Quit,
};

enum class MenuToggle { Plain, Check, Radio };

// Every field has an initializer, so that designated initializers may name only some.
struct MenuEntry {
    std::string id{};  // stable across models: "status", "trigger", "trigger/fn", ...
    std::string title{};
    bool separator = false;
    bool enabled = true;
    bool visible = true;
    MenuToggle toggle = MenuToggle::Plain;
    bool checked = false;
    MenuAction action = MenuAction::Nothing;
    std::string value{};               // what a selection passes
    std::vector<MenuEntry> submenu{};  // a radio group when not empty

    bool operator==(const MenuEntry&) const = default;
};

// The fixed tooltip of the tray item.
inline constexpr std::string_view kTrayTooltip = "Orvane: Hold Ctrl to dictate";

struct MenuModel {
    std::vector<MenuEntry> entries;

    // The menu before the core's first MenuState: "Ready · Hold Ctrl to dictate",
    // "Copy Last Dictation" disabled, the Language entry hidden, nothing checked.
    static MenuModel Initial();
    // The menu that shows state. Language values are read lower-cased, the empty
    // one as "auto"; a value that matches no entry leaves its whole group unchecked.
    static MenuModel From(const MenuState& state);

    // The entry with the id, searching submenus; null when there is none.
    const MenuEntry* Find(std::string_view id) const;

    bool operator==(const MenuModel&) const = default;
};

}  // namespace orvane::platform::desktop
