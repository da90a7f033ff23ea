// The whole program in a Wayland session, under the test command's headless sway:
// started windowed in the background on a private data folder with a model and the
// microphone, it says what the session lets it do; then the trigger comes through
// the control socket (as the compositor's bindings send it), espeak-ng speaks into
// the virtual microphone, and the words land in the entry of the native Wayland
// GTK target, the dictation in the history under the target's app id, and the
// user's clipboard is as it was.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "audio/pulse_helpers.h"
#include "base/utf8.h"
#include "platform/linux/desktop_support.h"
#include "program/program_fixture.h"

namespace orvane::program::testing {
namespace {

using audio::testing::NullSink;
using audio::testing::pulseServer;
using platform::desktop::testing::Eventually;
using platform::desktop::testing::TargetApp;
using Json = nlohmann::ordered_json;

std::string clipboardText() {
    std::string out;
    if (FILE* pipe = popen("wl-paste --no-newline 2>/dev/null", "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

class WaylandProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        const char* socket = std::getenv("ORVANE_TEST_WAYLAND_DISPLAY");
        const char* runtime = std::getenv("ORVANE_TEST_WAYLAND_RUNTIME_DIR");
        if (socket == nullptr || runtime == nullptr) {
            GTEST_SKIP() << "no headless sway: this test runs under the one the test command starts "
                            "(scripts/services.sh)";
        }
        ORVANE_REQUIRE_PULSE();
        socket_ = socket;
        // The test's own clients (the target, wl-copy, wl-paste) are of the session
        // too; set before any thread of the test's runs.
        setenv("WAYLAND_DISPLAY", socket, 1);
        setenv("XDG_RUNTIME_DIR", runtime, 1);
        setenv("GDK_BACKEND", "wayland", 1);
        ProgramTest::SetUp();
    }

    EnvChanges WaylandEnv() const {
        EnvChanges env = Env();
        env["WAYLAND_DISPLAY"] = socket_;
        env["XDG_SESSION_TYPE"] = "wayland";
        env["XDG_CURRENT_DESKTOP"] = "sway";
        // Off the accessibility bus that the X11 desktop tests use meanwhile; nothing
        // here asks it (the Wayland field is the input method's).
        env["NO_AT_BRIDGE"] = "1";
        return env;
    }

    // The control socket's command, sent as a compositor's binding sends it.
    void Trigger(const std::string& command) {
        const RunResult sent = testing::Run(kProgram, {"--ipc", command}, WaylandEnv(), kWait);
        ASSERT_EQ(sent.exit.status, 0) << sent.err;
    }

    std::string socket_;
};

TEST_F(WaylandProgramTest, TriggerSpeakReleaseInsertsTheTextIntoTheWaylandEntry) {
    NullSink microphone(16'000, 1);
    ASSERT_TRUE(microphone.ok());
    Dictation dictation;
    ASSERT_NO_FATAL_FAILURE(SetUpDictation(microphone.monitorId(), dictation));

    // The program first: its keyboard joins the seat before the user's application starts.
    process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{"--background"}, WaylandEnv(),
                                         /*handOff=*/true);
    TakeHandedOffURL();
    auto line = process_->WaitForErrorLine("Orvane: the dashboard is at ", kWait);
    ASSERT_TRUE(line.has_value()) << process_->Stderr();
    EXPECT_EQ(*line, "Orvane: the dashboard is at http://" + addr_ + "/");
    auto session = process_->WaitForErrorLine("Orvane: session: ", kWait);
    ASSERT_TRUE(session.has_value()) << process_->Stderr();
    EXPECT_EQ(*session,
              "Orvane: session: Wayland (sway); trigger: bind \"orvane --ipc down\" and \"orvane --ipc up\" to a key "
              "in the compositor; insertion: committed by an input method where the field takes it, else paste and "
              "typing through a virtual keyboard, paste key by application; "
              "clipboard: data control (zwlr_data_control_v1), restored after the paste; HUD: a layer surface at "
              "the bottom of the focused output");

    // The user's application, with something of theirs on the clipboard.
    // The target's app id is the name it is started by.
    const auto link = dir_ / "orvane-wayland-target";
    std::filesystem::create_symlink(ORVANE_WAYLAND_TEST_TARGET, link);
    TargetApp target(link.string());
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Focus("entry"));
    // wl-copy serves from a child of its own, which must not hold our pipes.
    const RunResult copied =
        testing::Run("/bin/sh", {"-c", "printf 'previous text' | wl-copy >/dev/null 2>&1"}, {}, kWait);
    ASSERT_EQ(copied.exit.status, 0);
    ASSERT_TRUE(Eventually([] { return clipboardText() == "previous text"; }));

    // The settings page's facts are the start line's.
    const Json state = Get("/api/bootstrap").JSON()["state"];
    EXPECT_EQ(state["session"]["session"], "Wayland (sway)") << state.dump();
    EXPECT_EQ(state["permissions"]["accessibility_granted"], true) << state.dump();

    auto events = OpenEvents();
    Trigger("down");
    auto recording = events->WaitFor([](const StreamItem& item) {
        return item.type == "state" && Json::parse(item.data)["dictation_state"] == "recording";
    });
    ASSERT_TRUE(recording.has_value()) << process_->Stderr();
    ASSERT_TRUE(microphone.Play(dictation.speech));
    Trigger("up");

    std::string text;
    ASSERT_NO_FATAL_FAILURE(AwaitDictated(*events, dictation, text));
    EXPECT_TRUE(Eventually([&] { return base::TrimSpace(target.Text("entry")) == text; }))
        << "entry: " << target.Text("entry") << "\ndictated: " << text;

    const Json history = Get("/api/history").JSON()["entries"];
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["app_name"], "orvane-wayland-target");
    EXPECT_TRUE(Eventually([] { return clipboardText() == "previous text"; })) << clipboardText();

    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();
}

// The self-test in the Wayland session: its own window gets the focus, and each path
// says whether it delivered the known text there.
TEST_F(WaylandProgramTest, SelfTestPrintsWhatWorksOnTheCompositor) {
    const std::string paste = "paste: works (data control clipboard and the paste key by a virtual keyboard)\n";
    const std::string typing = "typing: works (keys by a virtual keyboard)\n";
    const std::string trigger =
        "trigger: not checked (the compositor's bindings through the control socket: the compositor's bindings cannot "
        "be "
        "tested from here (orvane --print-bindings))\n";
    struct Case {
        const char* name;
        EnvChanges env;
        std::string inputMethod;
        int status;
    };
    EnvChanges plain = WaylandEnv();
    plain["GTK_IM_MODULE"] = "gtk-im-context-simple";
    const std::vector<Case> cases = {
        {"the window's field takes commits", WaylandEnv(),
         "input method: works (text committed by an input method (zwp_input_method_v2))\n", 0},
        {"the window's field has no text input", plain,
         "input method: fails (text committed by an input method (zwp_input_method_v2): the input method did not "
         "reach the test window's field (no text input there, or another input method holds the seat))\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = testing::Run(kProgram, {"--self-test"}, c.env, kWait);
        EXPECT_EQ(run.out, c.inputMethod + paste + typing + trigger) << run.err;
        // The trigger, which cannot be tried from inside the program, fails nothing.
        EXPECT_EQ(run.exit.status, c.status) << run.err;
    }
}

}  // namespace
}  // namespace orvane::program::testing
