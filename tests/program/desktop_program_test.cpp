// The whole program on the X11 desktop, under the test command's Xvfb: started
// windowed in the background, as at login, on a private data folder set up with a
// model and the microphone, it records what espeak-ng says
// into the virtual microphone while Control is held (XTest) in the GTK target
// application, and on release the text lands in the target's entry, the dictation
// in the history, and the clipboard is as it was.
#include <X11/keysym.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "audio/pulse_helpers.h"
#include "base/utf8.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/desktop_support.h"
#include "platform/platform.h"
#include "program/program_fixture.h"
#include "support/hung_bus.h"
#include "support/temp_dir.h"

namespace orvane::program::testing {
namespace {

using audio::testing::NullSink;
using audio::testing::pulseServer;
using platform::desktop::testing::Eventually;
using platform::desktop::testing::Finger;
using platform::desktop::testing::Hex;
using platform::desktop::testing::TargetApp;
using Json = nlohmann::ordered_json;

class DesktopProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "no X display: this test runs under the Xvfb that the test command starts "
                            "(scripts/services.sh)";
        }
        ORVANE_REQUIRE_PULSE();
        ProgramTest::SetUp();
    }

    // Starts the program windowed on the display, in the background as at login,
    // and reads the dashboard's address from the line it writes at start.
    void StartWindowed() {
        EnvChanges env = Env();
        env["DISPLAY"] = std::getenv("DISPLAY");
        process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{"--background"}, env,
                                             /*handOff=*/true);
        TakeHandedOffURL();
        auto line = process_->WaitForErrorLine("Orvane: ", kWait);
        ASSERT_TRUE(line.has_value()) << process_->Stderr();
        EXPECT_EQ(*line, "Orvane: the dashboard is at http://" + addr_ + "/");
    }
};

std::string pngBytes() {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-fake-image", 28);
}

TEST_F(DesktopProgramTest, HoldSpeakReleaseInsertsTheTextIntoTheFocusedField) {
    NullSink microphone(16'000, 1);
    ASSERT_TRUE(microphone.ok());
    // A user who has set up a model and the microphone: the program started in the
    // background finds nothing missing, so no dashboard window comes up to take the
    // focus from the user's application.
    Dictation dictation;
    ASSERT_NO_FATAL_FAILURE(SetUpDictation(microphone.monitorId(), dictation));

    // The user's application, with something of theirs on the clipboard.
    TargetApp target(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Own("previous text", pngBytes()));
    ASSERT_TRUE(target.Focus("entry"));

    StartWindowed();
    ASSERT_EQ(ModelRow(dictation.model)["installed"], true);
    EXPECT_EQ(Get("/api/settings").JSON()["input_device_id"], microphone.monitorId());

    auto events = OpenEvents();
    auto first = events->Next();
    ASSERT_TRUE(first.has_value());
    const Json permissions = Json::parse(first->data)["permissions"];
    EXPECT_EQ(permissions["microphone_granted"], true) << permissions.dump();
    EXPECT_EQ(permissions["accessibility_granted"], true) << permissions.dump();
    // The keyboard is watched once the main loop runs: the permission poll tells.
    if (permissions["event_tap_active"] != true) {
        auto watching = events->WaitFor([](const StreamItem& item) {
            return item.type == "permissions" && Json::parse(item.data)["event_tap_active"] == true;
        });
        ASSERT_TRUE(watching.has_value()) << process_->Stderr();
    }

    // Hold Control anywhere, speak, let go.
    Finger finger;
    ASSERT_TRUE(finger.Ok());
    finger.Press(XK_Control_L);
    auto recording = events->WaitFor([](const StreamItem& item) {
        return item.type == "state" && Json::parse(item.data)["dictation_state"] == "recording";
    });
    ASSERT_TRUE(recording.has_value()) << process_->Stderr();
    ASSERT_TRUE(microphone.Play(dictation.speech));
    finger.Release(XK_Control_L);

    std::string text;
    ASSERT_NO_FATAL_FAILURE(AwaitDictated(*events, dictation, text));
    EXPECT_TRUE(Eventually([&] { return base::TrimSpace(target.Text("entry")) == text; }))
        << "entry: " << target.Text("entry") << "\ndictated: " << text;

    const Json history = Get("/api/history").JSON()["entries"];
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["text"], text);
    EXPECT_EQ(history[0]["app_name"], "orvane-target");
    EXPECT_EQ(history[0]["model"], dictation.model);

    // The user's clipboard comes back, every target of it.
    EXPECT_TRUE(Eventually([&] {
        const Json clipboard = target.ReadClipboard();
        return clipboard["text"] == "previous text" && clipboard["png"] == Hex(pngBytes());
    })) << target.ReadClipboard().dump();

    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();
}

TEST_F(DesktopProgramTest, ASessionIsDescribedInOneLineAtStart) {
    struct Case {
        const char* name;
        const char* wayland;  // WAYLAND_DISPLAY, null for none
        bool x11;
        std::vector<std::string> says;
    };
    const std::string dashboard = "Orvane: the dashboard is at ";
    const Case cases[] = {
        {"X11",
         nullptr,
         true,
         {dashboard,
          "Orvane: session: X11; trigger: the trigger key anywhere; insertion: paste and typing (XTest); "
          "clipboard: restored after the paste; HUD: at the bottom of the screen"}},
        // A compositor that cannot be reached offers nothing: XWayland it is.
        {"Wayland through XWayland",
         "wayland-0",
         true,
         {dashboard,
          "Orvane: session: Wayland through XWayland; trigger: the trigger key in X11 applications only; bind "
          "\"orvane --ipc down\" and \"orvane --ipc up\" to a key for the others; insertion: X11 applications only; "
          "clipboard: X11 applications only; HUD: a window, placed by the compositor"}},
        {"Wayland without XWayland",
         "wayland-0",
         false,
         {"Orvane: no display could be opened, running without a desktop; the dashboard is at "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvChanges env = Env();
        if (c.wayland) env["WAYLAND_DISPLAY"] = c.wayland;
        if (c.x11) env["DISPLAY"] = std::getenv("DISPLAY");
        // No system bus either: no sleep events, and nothing said about it.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-system-bus").string();
        process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{}, env, /*handOff=*/true);
        TakeHandedOffURL();
        auto line = process_->WaitForErrorLine(c.says[0], kWait);
        ASSERT_TRUE(line.has_value()) << process_->Stderr();
        EXPECT_TRUE(line->starts_with(c.says[0] + "http://" + addr_ + "/")) << *line;
        EXPECT_EQ(Get("/api/settings").status, 200);
        EXPECT_EQ(Stop(SIGTERM).status, 0);

        // The session has no tray host: that is said whenever the session bus answers,
        // before or after the lines under test, so it is set aside.
        std::vector<std::string> lines;
        std::istringstream err(process_->Stderr());
        for (std::string l; std::getline(err, l);) {
            if (!l.starts_with("Orvane: no system tray")) lines.push_back(l);
        }
        ASSERT_EQ(lines.size(), c.says.size()) << process_->Stderr();
        EXPECT_TRUE(lines[0].starts_with(c.says[0])) << lines[0];
        if (c.says.size() > 1) {
            EXPECT_EQ(lines[1], c.says[1]);
        }
    }
}

TEST_F(DesktopProgramTest, AHungAccessibilityBusNeitherHoldsUpTheStartNorGoesUnsaid) {
    orvane::testing::HungBus hung(dir_ / "hung-a11y-bus");
    ASSERT_TRUE(hung.Ok());
    EnvChanges env = Env();
    env["DISPLAY"] = std::getenv("DISPLAY");
    env["AT_SPI_BUS_ADDRESS"] = hung.Address();
    const auto start = std::chrono::steady_clock::now();
    process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{"--background"}, env, /*handOff=*/true);
    auto line = process_->WaitForErrorLine("Orvane: the dashboard is at ", kWait);
    ASSERT_TRUE(line.has_value()) << process_->Stderr();
    // The toolkit's bridge alone would wait for that bus for 25 s and more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    TakeHandedOffURL();
    EXPECT_EQ(Get("/api/settings").status, 200);
    EXPECT_EQ(Stop(SIGTERM).status, 0);
    std::string said(platform::desktop::kNoBridgeLine);
    said.pop_back();
    size_t times = 0;
    std::istringstream err(process_->Stderr());
    for (std::string l; std::getline(err, l);) times += l == said;
    EXPECT_EQ(times, 1u) << process_->Stderr();
}

// What the self-test prints when every path works on this desktop.
constexpr const char* kAllPathsWork =
    "paste: works (X11 clipboard and the paste key by XTest)\n"
    "typing: works (keys by XTest)\n"
    "trigger: works (XInput2 key monitor)\n";

TEST_F(DesktopProgramTest, SelfTestInsertsIntoItsOwnWindowAndPrintsOneLinePerPath) {
    // The user's application had the focus: the test text must go to the program's
    // own window, and be read back from there.
    TargetApp target(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Focus("entry"));

    RunResult run = RunOnce({"--self-test"}, {{"DISPLAY", std::getenv("DISPLAY")}});
    EXPECT_EQ(run.out, kAllPathsWork) << run.err;
    EXPECT_EQ(run.exit.status, 0) << run.err;
    EXPECT_EQ(target.Text("entry"), "");

    // In a Wayland session every path reaches the applications of XWayland only.
    run = RunOnce({"--self-test"}, {{"DISPLAY", std::getenv("DISPLAY")}, {"WAYLAND_DISPLAY", "wayland-0"}});
    EXPECT_EQ(run.out,
              "paste: works (X11 clipboard and the paste key by XTest, X11 applications only)\n"
              "typing: works (keys by XTest, X11 applications only)\n"
              "trigger: works (XInput2 key monitor, X11 applications only)\n")
        << run.err;
    EXPECT_EQ(run.exit.status, 0) << run.err;
    EXPECT_EQ(target.Text("entry"), "");
}

TEST_F(DesktopProgramTest, TheDashboardsInsertionTestReportsEveryPathAndKeepsTheClipboard) {
    TargetApp target(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Own("previous text", pngBytes()));
    StartWindowed();
    // The keyboard is watched once the main loop runs.
    ASSERT_TRUE(
        Eventually([&] { return Get("/api/bootstrap").JSON()["state"]["permissions"]["event_tap_active"] == true; }));

    Reply reply = Post("/api/permissions/test-insertion", "");
    ASSERT_EQ(reply.status, 200);
    const Json body = reply.JSON();
    std::string lines;
    for (const Json& check : body["checks"]) {
        lines += platform::InsertionCheckLine({.path = check["path"],
                                               .means = check["means"],
                                               .works = check["works"],
                                               .problem = check["problem"]}) +
                 "\n";
    }
    EXPECT_EQ(lines, kAllPathsWork) << process_->Stderr();
    EXPECT_EQ(body["works"], true);

    // The user's clipboard comes back, every target of it.
    EXPECT_TRUE(Eventually([&] {
        const Json clipboard = target.ReadClipboard();
        return clipboard["text"] == "previous text" && clipboard["png"] == Hex(pngBytes());
    })) << target.ReadClipboard().dump();
    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();
}

}  // namespace
}  // namespace orvane::program::testing
