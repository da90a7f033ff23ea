// The whole program on the real GNOME and KDE desktops (scripts/desktops.sh), run as
// the desktops' user: started windowed in the session as the desktop starts its
// programs, it says at start that it runs on the desktop's portal, the dashboard's API
// shows the shortcut the desktop bound as the trigger, and asking to change it opens
// the desktop's keyboard settings (neither portal has a dialog of its own for it).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "program/desktop_session.h"
#include "program/program_fixture.h"

namespace orvane::program::testing {
namespace {

using Json = nlohmann::json;

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

struct DesktopCase {
    const char* name;      // as in the ORVANE_TEST_<NAME>_* variables and XDG_CURRENT_DESKTOP
    std::string line;      // what the program says of the session at start
    std::string trigger;   // the default chord, as the desktop words it
    std::string settings;  // the keyboard settings' command line
};

void PrintTo(const DesktopCase& c, std::ostream* out) {
    *out << c.name;
}

class DesktopsProgramTest : public ProgramTest, public ::testing::WithParamInterface<DesktopCase> {};

TEST_P(DesktopsProgramTest, RunsOnThePortalAndShowsTheDesktopsShortcut) {
    const DesktopCase& c = GetParam();
    const auto desktop = DesktopSession::Started(c.name);
    if (!desktop) GTEST_SKIP() << "no " << c.name << " desktop (scripts/desktops.sh starts it)";

    // The desktops' settings programs, played by a script that notes how it was started.
    const std::filesystem::path bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    for (const char* program : {"gnome-control-center", "systemsettings"}) {
        std::ofstream(bin / program) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>\"$(dirname \"$0\")/started\"\n";
        std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
    }
    EnvChanges session = Env();
    for (const auto& [name, value] : desktop->Env()) session[name] = value;
    session["NO_AT_BRIDGE"] = "1";
    session["PATH"] = bin.string() + ":" + env("PATH");
    process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{"--background"}, session,
                                         /*handOff=*/true);
    TakeHandedOffURL();
    auto line = process_->WaitForErrorLine("Orvane: session: ", kWait);
    ASSERT_TRUE(line.has_value()) << process_->Stderr();
    EXPECT_EQ(*line, c.line);

    // Bound a moment after the start, without a dialog (GNOME's consent is seeded).
    Json facts;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    do {
        facts = Json::parse(Get("/api/bootstrap").body)["state"]["session"];
        if (facts["trigger_description"] == c.trigger) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(facts["trigger_description"], c.trigger) << facts.dump();
    EXPECT_EQ(facts["desktop_shortcut"], true);
    EXPECT_EQ(facts["kind"], c.name == std::string("GNOME") ? "gnome" : "kde");

    Reply changed = Post("/api/trigger/shortcut", "");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(Json::parse(changed.body)["trigger_description"], c.trigger);
    std::string started;
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
        started = orvane::testing::ReadFile(bin / "started");
        if (!started.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(started, c.settings + "\n");
    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopsProgramTest,
    ::testing::Values(
        DesktopCase{
            "GNOME",
            "Orvane: session: Wayland (GNOME); trigger: a shortcut of the desktop's, held to dictate (its "
            "GlobalShortcuts portal); insertion: paste through the desktop's remote desktop portal, once allowed in "
            "its dialog (no typing); until then the text is left on the clipboard; clipboard: the remote desktop "
            "session's clipboard portal (XWayland's until the session runs), restored after the paste; HUD: a "
            "window on XWayland, never focused",
            "Press <Control><Alt>space", "gnome-control-center keyboard"},
        DesktopCase{
            "KDE",
            "Orvane: session: Wayland (KDE); trigger: a shortcut of the desktop's, held to dictate (its "
            "GlobalShortcuts portal); insertion: paste through the desktop's remote desktop portal, once allowed in "
            "its dialog (no typing); until then the text is left on the clipboard; clipboard: data control "
            "(zwlr_data_control_v1), restored after the paste; HUD: a layer surface at the bottom of the "
            "focused output",
            "Ctrl+Alt+Space", "systemsettings kcm_keys"}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::program::testing
