#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orvane::platform {
namespace {

using orvane::testing::ScopedEnv;

TEST(TriggerKeysTest, NamesCodesAndMenuTitles) {
    struct Case {
        std::string name;
        int32_t code;
        std::string title;
    };
    const Case cases[] = {
        {"ctrl_either", 0, "Hold Ctrl (Either)"}, {"ctrl_left", 1, "Hold Left Ctrl"},
        {"ctrl_right", 2, "Hold Right Ctrl"},     {"fn", 3, "Hold Fn / Globe"},
        {"option_right", 4, "Hold Right Option"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TriggerCode(c.name), c.code) << c.name;
        EXPECT_EQ(TriggerName(c.code), c.name) << c.code;
        EXPECT_EQ(TriggerMenuTitle(c.name), c.title) << c.name;
    }
}

TEST(TriggerKeysTest, UnknownAndEmptyNamesMeanEitherCtrl) {
    for (std::string name : {"", "CTRL_LEFT", "ctrl", "option_left", " fn"}) {
        EXPECT_EQ(TriggerCode(name), 0) << '"' << name << '"';
        EXPECT_EQ(TriggerMenuTitle(name), "Hold Ctrl (Either)") << '"' << name << '"';
    }
    EXPECT_EQ(TriggerName(5), "ctrl_either");
    EXPECT_EQ(TriggerName(-1), "ctrl_either");
}

TEST(HudStateTest, Codes) {
    const std::pair<std::string, int32_t> cases[] = {
        {"hidden", 0}, {"recording", 1}, {"locked", 2}, {"transcribing", 3}, {"success", 4},
        {"error", 5},  {"idle", 0},      {"", 0},       {"Recording", 0},    {"locked_recording", 0},
    };
    for (const auto& [state, code] : cases) EXPECT_EQ(HudStateCode(state), code) << '"' << state << '"';
}

TEST(InjectResultTest, NativeCodesAndInsertedOutcomes) {
    EXPECT_EQ(InjectResultFromCode(0), InjectPasted);
    EXPECT_EQ(InjectResultFromCode(1), InjectCopiedOnly);
    EXPECT_EQ(InjectResultFromCode(2), InjectTyped);
    for (int64_t code : {3LL, 4LL, -1LL, 1LL << 40}) EXPECT_EQ(InjectResultFromCode(code), InjectFailed) << code;

    EXPECT_EQ(static_cast<int>(InjectFailed), 3);
    EXPECT_TRUE(IsInserted(InjectPasted));
    EXPECT_TRUE(IsInserted(InjectTyped));
    EXPECT_FALSE(IsInserted(InjectCopiedOnly));
    EXPECT_FALSE(IsInserted(InjectFailed));
}

TEST(PermissionStatusTest, JSONKeysInFieldOrder) {
    PermissionStatus status{.MicrophoneGranted = true,
                            .MicrophoneStatus = "authorized",
                            .AccessibilityGranted = false,
                            .EventTapActive = true,
                            .SecureInputActive = false};
    nlohmann::ordered_json encoded = status;
    EXPECT_EQ(encoded.dump(),
              R"({"microphone_granted":true,"microphone_status":"authorized","accessibility_granted":false,)"
              R"("event_tap_active":true,"secure_input_active":false})");
}

TEST(InsertionCheckTest, LinesSayWorksOrFailsAndWhy) {
    struct Case {
        InsertionCheck check;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             {{.path = "paste", .means = "X11 clipboard", .works = true}, "paste: works (X11 clipboard)"},
             // A problem left over from an earlier step is not shown for a path that works.
             {{.path = "typing", .means = "keys", .works = true, .problem = "stale"}, "typing: works (keys)"},
             {{.path = "typing", .means = "keys", .works = false, .problem = "the text did not arrive"},
              "typing: fails (keys: the text did not arrive)"},
             {{.path = "trigger", .means = "no desktop", .works = false}, "trigger: fails (no desktop)"},
             {{.path = "trigger", .means = "bindings", .problem = "not from here", .checked = false},
              "trigger: not checked (bindings: not from here)"},
         }) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(InsertionCheckLine(c.check), c.line);
    }
    nlohmann::ordered_json encoded = InsertionCheck{.path = "paste", .means = "m", .works = false, .problem = "p"};
    EXPECT_EQ(encoded.dump(), R"({"path":"paste","means":"m","works":false,"problem":"p","checked":true})");
    // A path that could not be tried neither passes nor fails the whole test.
    const InsertionCheck works{.works = true};
    const InsertionCheck unchecked{.checked = false};
    const InsertionCheck fails{};
    EXPECT_TRUE(EveryCheckedPathWorks({works, unchecked}));
    EXPECT_FALSE(EveryCheckedPathWorks({works, unchecked, fails}));
}

TEST(PermissionStatusTest, MicrophoneStatusNames) {
    EXPECT_EQ(MicrophoneStatusName(0), "not_determined");
    EXPECT_EQ(MicrophoneStatusName(1), "restricted");
    EXPECT_EQ(MicrophoneStatusName(2), "denied");
    EXPECT_EQ(MicrophoneStatusName(3), "authorized");
    EXPECT_EQ(MicrophoneStatusName(4), "not_determined");
    EXPECT_EQ(MicrophoneStatusName(-1), "not_determined");
}

TEST(ClipboardDisabledTest, OnlyExactlyOne) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {std::nullopt, false},
    };
    for (const auto& [value, disabled] : cases) {
        ScopedEnv env("ORVANE_NO_CLIPBOARD", value);
        EXPECT_EQ(ClipboardDisabled(), disabled) << value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace orvane::platform
