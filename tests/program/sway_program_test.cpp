// The whole program driven by sway's key bindings: the lines that --print-bindings
// gives, in a headless sway of the test's own, run the real "orvane --ipc" against
// the running program when a virtual keyboard presses and releases the trigger. The
// program runs as the same unprivileged user as sway (the control socket takes
// commands only from its own user) and records from the test's sound server, reached
// over loopback.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "program/loopback_sound.h"
#include "program/program_fixture.h"
#include "program/sway.h"
#include "program/virtual_keyboard.h"
#include "support/other_user.h"

namespace orvane::program::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr uint32_t kLeftCtrl = 29;  // evdev codes
constexpr uint32_t kC = 46;
constexpr uint32_t kEscape = 1;

class SwayProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        if (!CanRunSway()) GTEST_SKIP() << "needs sway, setpriv and root (sway runs as another user)";
        const char* pulse = std::getenv("PULSE_SERVER");
        if (!pulse || !*pulse) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to record from";
        ProgramTest::SetUp();
        sound_.emplace();
        ASSERT_TRUE(sound_->Ok()) << sound_->Error();
    }

    void TearDown() override { sound_.reset(); }

    // Every folder of the test handed to the other user.
    void handOver() {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), orvane::testing::kOtherUID, orvane::testing::kOtherGID), 0);
        }
        ASSERT_EQ(::chown(dir_.path().c_str(), orvane::testing::kOtherUID, orvane::testing::kOtherGID), 0);
    }

    // The program runs as the other user, who reaches the sound server over loopback.
    std::optional<LoopbackSound> sound_;
};

std::optional<std::string> dictationState(const StreamItem& item) {
    if (item.type != "state") return std::nullopt;
    return Json::parse(item.data)["dictation_state"].get<std::string>();
}

TEST_F(SwayProgramTest, SwaysBindingsPressAndReleaseTheTrigger) {
    orvane::testing::WriteFile(DataDir() / "settings.json", R"({"trigger_key": "ctrl_left"})");
    RunResult bindings = RunOnce({"--print-bindings", "sway"});
    ASSERT_EQ(bindings.exit.status, 0) << bindings.err;
    handOver();

    std::string error;
    auto sway = Sway::Start(dir_.path() / "sway", RuntimeDir(), "xwayland disable\n" + bindings.out, error);
    ASSERT_NE(sway, nullptr) << error;
    StartUnder({"/usr/bin/setpriv", "--reuid=" + std::to_string(orvane::testing::kOtherUID),
                "--regid=" + std::to_string(orvane::testing::kOtherGID), "--clear-groups", "--"});
    const std::string tiny = "ggml-tiny.en.bin";
    InstallTinyModel(tiny, ModelRow(tiny)["spec"]["size_bytes"].get<int64_t>());
    handOver();
    Json settings = Get("/api/settings").JSON();
    settings["local_model_id"] = tiny;
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);

    auto events = OpenEvents();
    auto first = events->Next();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(Json::parse(first->data)["permissions"]["microphone_granted"], true) << "no sound server";

    auto keyboard = VirtualKeyboard::Connect(sway->Socket(), error);
    ASSERT_NE(keyboard, nullptr) << error;
    auto waitState = [&](const std::string& want) {
        return events->WaitFor([&](const StreamItem& item) { return dictationState(item) == want; }).has_value();
    };
    auto holdForLevels = [&] {
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "levels"; }).has_value());
        }
    };

    // A hold: the press starts a recording after the hold delay, the release ends it.
    keyboard->Press(kLeftCtrl);
    ASSERT_TRUE(waitState("recording")) << sway->Log();
    holdForLevels();
    keyboard->Release(kLeftCtrl);
    ASSERT_TRUE(waitState("transcribing"));
    ASSERT_TRUE(waitState("idle"));

    // A chord while recording (Ctrl+C): sway reports no release of the trigger after
    // it, so the chord itself ends the hold, and the trigger is free again at once.
    keyboard->Press(kLeftCtrl);
    ASSERT_TRUE(waitState("recording"));
    keyboard->Press(kC);
    keyboard->Release(kC);
    ASSERT_TRUE(waitState("idle"));
    keyboard->Release(kLeftCtrl);

    // Escape while the trigger is held cancels too.
    keyboard->Press(kLeftCtrl);
    ASSERT_TRUE(waitState("recording"));
    keyboard->Press(kEscape);
    keyboard->Release(kEscape);
    ASSERT_TRUE(waitState("idle"));
    keyboard->Release(kLeftCtrl);

    keyboard->Press(kLeftCtrl);
    ASSERT_TRUE(waitState("recording"));
    holdForLevels();
    keyboard->Release(kLeftCtrl);
    ASSERT_TRUE(waitState("transcribing"));
    EXPECT_EQ(Stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace orvane::program::testing
