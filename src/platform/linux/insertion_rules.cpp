#include "platform/linux/insertion_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

struct ClassRule {
    std::string_view name;  // lower case
    PasteMethod method;
};

// Window classes and instance names: terminal emulators that paste the clipboard
// with Ctrl+Shift+V; terminals with no clipboard-paste key at all (their
// Shift+Insert pastes the primary selection, not the clipboard); and editors whose
// Ctrl+V does something else (Emacs scrolls, and yanks the clipboard with
// Shift+Insert; gVim starts a visual block, and its Shift+Insert pastes the primary
// selection). Wayland applications go by their app id, which for some terminals
// is a name of its own.
constexpr std::array<ClassRule, 36> kRules{{
    {"gnome-terminal", PasteMethod::CtrlShiftV},
    {"gnome-terminal-server", PasteMethod::CtrlShiftV},
    {"konsole", PasteMethod::CtrlShiftV},
    {"yakuake", PasteMethod::CtrlShiftV},
    {"tilix", PasteMethod::CtrlShiftV},
    {"terminator", PasteMethod::CtrlShiftV},
    {"xfce4-terminal", PasteMethod::CtrlShiftV},
    {"kitty", PasteMethod::CtrlShiftV},
    {"alacritty", PasteMethod::CtrlShiftV},
    {"org.wezfurlong.wezterm", PasteMethod::CtrlShiftV},
    {"wezterm", PasteMethod::CtrlShiftV},
    {"wezterm-gui", PasteMethod::CtrlShiftV},
    {"guake", PasteMethod::CtrlShiftV},
    {"tilda", PasteMethod::CtrlShiftV},
    {"terminology", PasteMethod::CtrlShiftV},
    {"sakura", PasteMethod::CtrlShiftV},
    {"kgx", PasteMethod::CtrlShiftV},
    {"org.gnome.console", PasteMethod::CtrlShiftV},
    {"ptyxis", PasteMethod::CtrlShiftV},
    {"org.gnome.ptyxis", PasteMethod::CtrlShiftV},
    {"ghostty", PasteMethod::CtrlShiftV},
    {"com.mitchellh.ghostty", PasteMethod::CtrlShiftV},
    {"cool-retro-term", PasteMethod::CtrlShiftV},
    {"foot", PasteMethod::CtrlShiftV},
    {"footclient", PasteMethod::CtrlShiftV},
    {"org.gnome.terminal", PasteMethod::CtrlShiftV},
    {"org.kde.konsole", PasteMethod::CtrlShiftV},
    {"xterm", PasteMethod::TypeText},
    {"uxterm", PasteMethod::TypeText},
    {"urxvt", PasteMethod::TypeText},
    {"rxvt", PasteMethod::TypeText},
    {"st", PasteMethod::TypeText},
    {"st-256color", PasteMethod::TypeText},
    {"gvim", PasteMethod::TypeText},
    {"emacs", PasteMethod::ShiftInsert},
    {"emacs-gtk", PasteMethod::ShiftInsert},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: a byte of 0x80 or more in a signed char would reach
    // tolower as a negative value, which is undefined.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

const ClassRule* find(const std::string& name) {
    for (const auto& rule : kRules) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

// Pseudo-terminal slaves (/dev/pts/N) have the major device numbers 136 to 143.
bool isPseudoTerminal(int64_t ttyNr) {
    const int64_t major = (ttyNr >> 8) & 0xfff;
    return major >= 136 && major <= 143;
}

// The parent and controlling terminal of a process from its stat line, whose
// command name (in parentheses) may hold anything.
struct ProcessTerminal {
    int64_t parent = 0;
    int64_t tty = 0;
};
std::optional<ProcessTerminal> readStat(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    int64_t parent = 0, group = 0, session = 0, tty = 0;
    if (!(fields >> state >> parent >> group >> session >> tty)) return std::nullopt;
    return ProcessTerminal{parent, tty};
}

}  // namespace

PasteMethod PasteMethodFor(std::string_view instance, std::string_view className, FocusRole role, bool terminalChild) {
    const std::string cls = lower(className);
    const std::string inst = lower(instance);
    if (const ClassRule* rule = find(cls)) return rule->method;
    if (const ClassRule* rule = find(inst)) return rule->method;
    // Terminals that are not listed by name usually say what they are.
    if (cls.find("terminal") != std::string::npos || inst.find("terminal") != std::string::npos) {
        return PasteMethod::CtrlShiftV;
    }
    if (role == FocusRole::Terminal) return PasteMethod::CtrlShiftV;
    if (role == FocusRole::Text) return PasteMethod::CtrlV;
    return terminalChild ? PasteMethod::CtrlShiftV : PasteMethod::CtrlV;
}

bool HasTerminalChild(int64_t pid, const std::string& procRoot) {
    if (pid <= 0) return false;
    const std::filesystem::path root(procRoot);
    const std::optional<ProcessTerminal> self = readStat(root / std::to_string(pid) / "stat");
    if (!self) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const std::optional<ProcessTerminal> child = readStat(entry.path() / "stat");
        // A program started from a terminal passes that terminal on to its own children.
        if (child && child->parent == pid && isPseudoTerminal(child->tty) && child->tty != self->tty) return true;
    }
    return false;
}

// The chunks are views into text, so its storage must outlive them. With maxUnits 16 and a high
// surrogate at index 15 of 20 units, the chunks hold 15 and 5 units. Empty text gives no chunks.
std::vector<std::u16string_view> ChunkUTF16(std::u16string_view text, size_t maxUnits) {
    maxUnits = std::max<size_t>(maxUnits, 2);
    std::vector<std::u16string_view> chunks;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(start + maxUnits, text.size());
        // A high surrogate as the last unit belongs with the low one after the cut.
        if (end < text.size() && end - start > 1 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
        chunks.push_back(text.substr(start, end - start));
        start = end;
    }
    return chunks;
}

std::u16string ToUTF16(std::string_view text) {
    std::u16string out;
    // Enough for valid input: one to three bytes become one unit, four bytes become two.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = base::DecodeRune(text, pos);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten,
            // 0x200, give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Example: key 37 is held at the start and we send its release. If only that comes back, the key
// is logically up but still held by the user, so a press is returned. If a second release follows,
// it is the user's, both states are up and nothing is returned.
std::vector<KeyEvent> HeldKeyCorrections(const std::vector<unsigned>& keys, const std::vector<unsigned>& heldAtStart,
                                         const std::vector<KeyEvent>& ours, const std::vector<KeyEvent>& observed) {
    std::map<unsigned, bool> logical, user;
    for (unsigned key : keys) {
        const bool held = std::find(heldAtStart.begin(), heldAtStart.end(), key) != heldAtStart.end();
        logical[key] = held;
        user[key] = held;
    }
    size_t next = 0;  // the next of ours to come back
    for (const KeyEvent& event : observed) {
        const bool mine = next < ours.size() && ours[next] == event;
        // Advances before keys outside the list are skipped: ours may include such keys, and one
        // left unmatched would make every later event of ours count as the user's.
        if (mine) ++next;
        auto it = logical.find(event.keycode);
        if (it == logical.end()) continue;
        it->second = event.press;
        if (!mine) user[event.keycode] = event.press;
    }
    std::vector<KeyEvent> corrections;
    for (unsigned key : keys) {
        if (logical[key] != user[key]) corrections.push_back({key, user[key]});
    }
    return corrections;
}

}  // namespace orvane::platform::desktop
