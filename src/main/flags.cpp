#include "main/flags.h"

#include <array>
#include <string_view>

#include "base/error.h"

namespace orvane::main {

namespace {

enum class Kind { Bool, String };

struct FlagDef {
    std::string_view name;
    Kind kind;
    std::string_view help;
};

// In name order, which is the order of the usage listing.
constexpr std::array<FlagDef, 6> kFlags{{
    {"background", Kind::Bool, "Start minimized in background without opening dashboard window"},
    {"headless-ui", Kind::Bool, "Run loopback UI server only without native window loop (for automated UI QA)"},
    {"ipc", Kind::String, "Send IPC command to running Linux instance (down|up|cancel)"},
    {"print-bindings", Kind::String,
     "Print the key bindings that drive the trigger in a Wayland compositor (sway|hyprland|river) and exit"},
    {"self-test", Kind::Bool, "Test text insertion and the trigger on this desktop, print one line per path and exit"},
    {"version", Kind::Bool, "Print Orvane version and exit"},
}};

std::string usage(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const FlagDef& flag : kFlags) {
        out += "  -";
        out += flag.name;
        if (flag.kind == Kind::String) out += " string";
        out += "\n    \t";
        out += flag.help;
        out += "\n";
    }
    return out;
}

std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

void set(Flags& flags, std::string_view name, bool value) {
    if (name == "background") flags.Background = value;
    if (name == "headless-ui") flags.HeadlessUI = value;
    if (name == "self-test") flags.SelfTest = value;
    if (name == "version") flags.Version = value;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const std::string> args, const std::string& program) {
    auto fail = [&](const std::string& error) {
        return ParsedFlags{.flags = std::nullopt, .exitStatus = 2, .message = error + "\n" + usage(program)};
    };
    Flags flags;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not a flag
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the flags
            dashes = 2;
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail(base::Sprintf("bad flag syntax: %s", args[i].c_str()));

        std::optional<std::string> value;
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        const FlagDef* def = nullptr;
        for (const FlagDef& flag : kFlags) {
            if (flag.name == name) def = &flag;
        }
        const std::string shown(name);
        if (!def) {
            if (name == "h" || name == "help")
                return ParsedFlags{.flags = std::nullopt, .exitStatus = 0, .message = usage(program)};
            return fail(base::Sprintf("flag provided but not defined: -%s", shown.c_str()));
        }
        if (def->kind == Kind::Bool) {
            if (!value) {
                set(flags, name, true);
                continue;
            }
            auto parsed = parseBool(*value);
            if (!parsed) {
                return fail(
                    base::Sprintf("invalid boolean value \"%s\" for -%s: parse error", value->c_str(), shown.c_str()));
            }
            set(flags, name, *parsed);
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return fail(base::Sprintf("flag needs an argument: -%s", shown.c_str()));
            value = args[++i];
        }
        (name == "ipc" ? flags.IPC : flags.PrintBindings) = *value;
    }
    return ParsedFlags{.flags = flags, .exitStatus = 0, .message = {}};
}

}  // namespace orvane::main
