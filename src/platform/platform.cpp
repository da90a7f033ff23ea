#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvane::platform {

void to_json(nlohmann::ordered_json& out, const PermissionStatus& status) {
    out = nlohmann::ordered_json{
        {"microphone_granted", status.MicrophoneGranted},       {"microphone_status", status.MicrophoneStatus},
        {"accessibility_granted", status.AccessibilityGranted}, {"event_tap_active", status.EventTapActive},
        {"secure_input_active", status.SecureInputActive},
    };
}

void to_json(nlohmann::ordered_json& out, const SessionFacts& facts) {
    out = nlohmann::ordered_json{{"session", facts.session},
                                 {"trigger", facts.trigger},
                                 {"insertion", facts.insertion},
                                 {"clipboard", facts.clipboard},
                                 {"hud", facts.hud},
                                 {"kind", facts.kind},
                                 {"desktop_shortcut", facts.desktopShortcut},
                                 {"trigger_description", facts.triggerDescription},
                                 {"consent", facts.consent}};
}

void to_json(nlohmann::ordered_json& out, const InsertionCheck& check) {
    out = nlohmann::ordered_json::object();
    out["path"] = check.path;
    out["means"] = check.means;
    out["works"] = check.works;
    out["problem"] = check.problem;
    out["checked"] = check.checked;
}

std::string InsertionCheckLine(const InsertionCheck& check) {
    const char* verdict = !check.checked ? ": not checked (" : check.works ? ": works (" : ": fails (";
    std::string line = check.path + verdict + check.means;
    if (!check.works && !check.problem.empty()) line += ": " + check.problem;
    return line + ")";
}

bool EveryCheckedPathWorks(const std::vector<InsertionCheck>& checks) {
    return std::ranges::all_of(checks, [](const InsertionCheck& check) { return !check.checked || check.works; });
}

std::string MicrophoneStatusName(int status) {
    switch (status) {
        case 1:
            return "restricted";
        case 2:
            return "denied";
        case 3:
            return "authorized";
        default:
            return "not_determined";
    }
}

int32_t HudStateCode(std::string_view state) {
    static constexpr std::array<std::string_view, 6> kNames{"hidden",       "recording", "locked",
                                                            "transcribing", "success",   "error"};
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == state) return static_cast<int32_t>(i);
    }
    return 0;
}

InjectResult InjectResultFromCode(int64_t code) {
    if (code >= InjectPasted && code <= InjectTyped) return static_cast<InjectResult>(code);
    return InjectFailed;
}

bool IsInserted(InjectResult result) {
    return result == InjectPasted || result == InjectTyped;
}

namespace {

const TriggerKey& triggerByName(std::string_view name) {
    for (const auto& key : kTriggerKeys) {
        if (key.name == name) return key;
    }
    return kTriggerKeys[0];
}

}  // namespace

int32_t TriggerCode(std::string_view name) {
    return triggerByName(name).code;
}

std::string_view TriggerName(int32_t code) {
    for (const auto& key : kTriggerKeys) {
        if (key.code == code) return key.name;
    }
    return kTriggerKeys[0].name;
}

std::string_view TriggerMenuTitle(std::string_view name) {
    return triggerByName(name).menuTitle;
}

bool ClipboardDisabled() {
    const char* value = std::getenv("ORVANE_NO_CLIPBOARD");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace orvane::platform
