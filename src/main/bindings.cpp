#include "main/bindings.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/platform.h"

namespace orvane::main {

namespace {

// One physical key of a trigger, by its XKB keycode (the evdev code plus 8: the same
// on every layout) and by its keysym in the standard keymap, with the modifier it
// sets in each compositor's notation.
struct TriggerKeyCode {
    int keycode;
    std::string_view keysym;
    std::string_view swayModifier;
    std::string_view hyprlandModifier;
    std::string_view riverModifier;
};

constexpr TriggerKeyCode kControlLeft{37, "Control_L", "Ctrl", "CTRL", "Control"};
constexpr TriggerKeyCode kControlRight{105, "Control_R", "Ctrl", "CTRL", "Control"};
// A keyboard's Fn key reaches no compositor on most keyboards: the right Super key
// stands for it, as on X11 when the keymap has no XF86Fn.
constexpr TriggerKeyCode kSuperRight{134, "Super_R", "Mod4", "SUPER", "Super"};
constexpr TriggerKeyCode kAltRight{108, "Alt_R", "Mod1", "ALT", "Alt"};

std::vector<TriggerKeyCode> keysOf(std::string_view triggerKey) {
    switch (platform::TriggerCode(triggerKey)) {
        case 1:
            return {kControlLeft};
        case 2:
            return {kControlRight};
        case 3:
            return {kSuperRight};
        case 4:
            return {kAltRight};
        default:
            return {kControlLeft, kControlRight};
    }
}

// The keycodes of the standard keymap's modifiers (both Shift, Control, Alt and
// Super keys, and ISO_Level3_Shift). sway forgets a pressed modifier as soon as the
// next key goes down, so a release binding on one would never fire: these end the
// mode on their press, which passes the modifier state to the application all the
// same.
constexpr std::array<int, 9> kModifierKeycodes{37, 105, 50, 62, 64, 108, 133, 134, 92};
constexpr int kFirstKeycode = 9;  // Escape
constexpr int kLastKeycode = 255;

// The executable as a shell word: as it is when it needs no quoting, else the name
// on the PATH (compositors hand the command to their own shell and quoting rules).
std::string commandName(std::string_view program) {
    const bool plain = !program.empty() && std::all_of(program.begin(), program.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '+' || c == '-';
    });
    return plain ? std::string(program) : std::string("orvane");
}

std::string header(std::string_view triggerKey, std::string_view where) {
    std::string title(platform::TriggerMenuTitle(triggerKey));  // "Hold Left Ctrl"
    if (!title.empty()) title[0] = 'h';
    return base::Sprintf("# Orvane: %s to dictate. Add these lines to %.*s.\n", title.c_str(),
                         static_cast<int>(where.size()), where.data());
}

std::string swayLines(std::string_view triggerKey, const std::string& program) {
    const std::vector<TriggerKeyCode> keys = keysOf(triggerKey);
    std::string out = header(triggerKey, "~/.config/sway/config and run \"swaymsg reload\"");
    out +=
        "# While the key is held sway is in the mode \"orvane\". sway reports no release of a\n"
        "# key after another key went down with it (Ctrl+C), so any other key ends the mode\n"
        "# and cancels the dictation: a shortcut never records and the trigger is never left\n"
        "# held. That key still reaches the application, but sway's own bindings of the\n"
        "# trigger's modifier with a key do not fire while the trigger is held. Escape cancels\n"
        "# only while the key is held.\n";
    for (const TriggerKeyCode& key : keys) {
        out += base::Sprintf("bindcode --no-repeat %d exec %s --ipc down; mode orvane\n", key.keycode, program.c_str());
        out += base::Sprintf("bindcode --release %d exec %s --ipc up; mode default\n", key.keycode, program.c_str());
    }
    const std::string modifier(keys.front().swayModifier);
    auto own = [&](int keycode) {
        return std::any_of(keys.begin(), keys.end(), [&](const TriggerKeyCode& key) { return key.keycode == keycode; });
    };
    out += "mode orvane {\n";
    for (int keycode : kModifierKeycodes) {
        if (own(keycode)) continue;
        out += base::Sprintf("    bindcode %s+%d exec %s --ipc cancel; mode default\n", modifier.c_str(), keycode,
                             program.c_str());
    }
    for (int keycode = kFirstKeycode; keycode <= kLastKeycode; ++keycode) {
        if (own(keycode) ||
            std::find(kModifierKeycodes.begin(), kModifierKeycodes.end(), keycode) != kModifierKeycodes.end()) {
            continue;
        }
        out += base::Sprintf("    bindcode --release %s+%d exec %s --ipc cancel; mode default\n", modifier.c_str(),
                             keycode, program.c_str());
    }
    out += "}\n";
    return out;
}

std::string hyprlandLines(std::string_view triggerKey, const std::string& program) {
    std::string out = header(triggerKey, "~/.config/hypr/hyprland.conf");
    out +=
        "# Written from Hyprland's documentation, not tested: n lets the key reach the\n"
        "# application too, r binds the release, whose modifiers include the key's own.\n"
        "# Whether the release still comes after another key went down with it is not known:\n"
        "# if shortcuts such as Ctrl+C start a dictation, bind F13 or Pause the same way.\n";
    for (const TriggerKeyCode& key : keysOf(triggerKey)) {
        out += base::Sprintf("bindn = , code:%d, exec, %s --ipc down\n", key.keycode, program.c_str());
        const std::string modifier(key.hyprlandModifier);
        out +=
            base::Sprintf("bindrn = %s, code:%d, exec, %s --ipc up\n", modifier.c_str(), key.keycode, program.c_str());
    }
    return out;
}

std::string riverLines(std::string_view triggerKey, const std::string& program) {
    std::string out = header(triggerKey, "~/.config/river/init");
    out +=
        "# Written from river's documentation, not tested; a key's own release carries its\n"
        "# modifier. Whether the release still comes after another key went down with it is\n"
        "# not known: if shortcuts such as Ctrl+C start a dictation, map F13 or Pause instead.\n";
    for (const TriggerKeyCode& key : keysOf(triggerKey)) {
        const std::string keysym(key.keysym);
        const std::string modifier(key.riverModifier);
        out += base::Sprintf("riverctl map normal None %s spawn '%s --ipc down'\n", keysym.c_str(), program.c_str());
        out += base::Sprintf("riverctl map -release normal %s %s spawn '%s --ipc up'\n", modifier.c_str(),
                             keysym.c_str(), program.c_str());
    }
    return out;
}

}  // namespace

base::Expected<std::string> CompositorBindings(std::string_view compositor, std::string_view triggerKey,
                                               std::string_view program) {
    const std::string command = commandName(program);
    if (compositor == "sway") return swayLines(triggerKey, command);
    if (compositor == "hyprland") return hyprlandLines(triggerKey, command);
    if (compositor == "river") return riverLines(triggerKey, command);
    const std::string name(compositor);
    const std::string known(kBindingCompositors);
    return base::Fail(base::Errorf("unknown compositor \"%s\" (known: %s)", name.c_str(), known.c_str()));
}

}  // namespace orvane::main
