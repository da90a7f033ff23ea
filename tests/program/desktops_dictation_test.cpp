// The whole program on the real GNOME and KDE desktops (scripts/desktops.sh), as a
// user runs it there: started in the desktop's session with a private data folder,
// the real test model and the microphone, it says what the session lets it do; the
// desktop's test finger holds the trigger's shortcut, which reaches the program only
// through the desktop's GlobalShortcuts portal, espeak-ng speaks into the virtual
// microphone meanwhile, and on the release the words land in the focused entry.
// The tests run as the desktops' user (desktops_main.cpp).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/pulse_helpers.h"
#include "base/utf8.h"
#include "platform/linux/desktop_support.h"
#include "platform/linux/portal/desktop_consent.h"
#include "program/desktop_session.h"
#include "program/program_fixture.h"
#include "support/spoken.h"

namespace orvane::program::testing {
namespace {

using audio::testing::NullSink;
using audio::testing::pulseServer;
using platform::desktop::kAlt;
using platform::desktop::kControl;
using platform::desktop::kSpace;
using platform::desktop::testing::Eventually;
using platform::desktop::testing::TargetApp;
using Json = nlohmann::ordered_json;

// Generous: whisper.cpp on the shared machine, and the desktop's portal in between.
constexpr auto kDictationWait = 60s;

// The RemoteDesktop portal's restore token, in the data folder.
constexpr const char* kRestoreTokenFile = "remote-desktop-token";

struct DesktopCase {
    const char* name;  // as in the ORVANE_TEST_<NAME>_* variables
    // Where the words go: the GTK entry on XWayland ("x11") or on Wayland itself
    // ("wayland"); none ("") for the cases that dictate nothing.
    const char* entry;
};

void PrintTo(const DesktopCase& c, std::ostream* out) {
    *out << c.name << " " << c.entry;
}

class DesktopDictationTest : public ProgramTest, public ::testing::WithParamInterface<DesktopCase> {
protected:
    void SetUp() override {
        session_ = DesktopSession::Started(GetParam().name);
        if (!session_) GTEST_SKIP() << "no " << GetParam().name << " desktop (scripts/desktops.sh starts it)";
        ProgramTest::SetUp();
        // The target application is a client of the session too; set before any
        // thread of the test's runs.
        for (const auto& [name, value] : session_->Env()) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::setenv("GDK_BACKEND", std::string(GetParam().entry) == "x11" ? "x11" : "wayland", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // The user's earlier yes to the desktop's remote desktop dialog, which nobody
        // here would answer: in the desktop's permission store, and its restore token
        // in the data folder.
        const std::string name = GetParam().name;
        const std::string token = platform::desktop::SeedConsent(
            platform::desktop::Env(("ORVANE_TEST_" + name + "_BUS").c_str()), name == "GNOME");
        ASSERT_FALSE(token.empty());
        std::filesystem::create_directories(DataDir());
        orvane::testing::WriteFile(DataDir() / kRestoreTokenFile, token + "\n");
    }

    EnvChanges DesktopEnv() const {
        EnvChanges env = Env();
        for (const auto& [name, value] : session_->Env()) env[name] = value;
        // The target's toolkit choice is not the program's.
        env["GDK_BACKEND"] = std::nullopt;
        // The desktops' roots have no accessibility bus, which real sessions have: the
        // toolkit's bridge would fail to start, keeping what it copied on the way.
        env["NO_AT_BRIDGE"] = "1";
        // A toolkit call made for a display the program is not on (an X11 one, say,
        // while the toolkit runs on Wayland) complains: here it ends the program.
        env["G_DEBUG"] = "fatal-criticals";
        return env;
    }

    // Starts the program in the session as its user's login would, and waits for what
    // it says of the session (desktops_program_test.cpp checks the words).
    void StartInSession() {
        process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{"--background"}, DesktopEnv(),
                                             /*handOff=*/true);
        TakeHandedOffURL();
        auto line = process_->WaitForErrorLine("Orvane: session: ", kWait);
        ASSERT_TRUE(line.has_value()) << process_->Stderr();
    }

    std::optional<DesktopSession> session_;
};

std::optional<std::string> dictationState(const StreamItem& item) {
    if (item.type != "state") return std::nullopt;
    return Json::parse(item.data)["dictation_state"].get<std::string>();
}

TEST_P(DesktopDictationTest, HeldShortcutDictatesIntoTheFocusedEntry) {
    const DesktopCase& c = GetParam();
    ORVANE_REQUIRE_PULSE();
    ORVANE_REQUIRE_REAL_WHISPER_MODEL();
    NullSink microphone(16'000, 1);
    ASSERT_TRUE(microphone.ok());
    const auto& sentence = orvane::testing::SpokenSentences().front();
    const auto speech = dir_ / "speech.wav";
    ASSERT_TRUE(orvane::testing::SpeakToWAV(sentence, speech).has_value());
    const std::string tiny = "ggml-tiny.en.bin";
    std::filesystem::create_symlink(*orvane::testing::RealWhisperModel(), ModelsDir() / tiny);
    orvane::testing::WriteFile(DataDir() / "settings.json",
                               Json{{"local_model_id", tiny}, {"input_device_id", microphone.monitorId()}}.dump());

    ASSERT_NO_FATAL_FAILURE(StartInSession());

    // The shortcut is the desktop's once the portal has bound it; a press before
    // that reaches no one.
    std::string shortcut;
    bool ended = false;
    ASSERT_TRUE(Eventually(
        [&] {
            ended = process_->Wait(0ms).has_value();
            if (!ended) shortcut = Get("/api/bootstrap").JSON()["state"]["session"]["trigger_description"];
            return ended || !shortcut.empty();
        },
        kWait))
        << process_->Stderr();
    ASSERT_FALSE(ended) << "the program ended: " << process_->Stderr();

    // The finger first: on its way in it takes the shell out of the overview it
    // starts in, where a new window gets no focus.
    auto finger = session_->NewFinger();
    ASSERT_TRUE(finger->Ready());

    // The user's application, its entry focused.
    TargetApp target(std::string(c.entry) == "x11" ? ORVANE_TEST_TARGET : ORVANE_WAYLAND_TEST_TARGET);
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Focus("entry"));

    auto events = OpenEvents();
    finger->Key(kControl, true);
    finger->Key(kAlt, true);
    finger->Key(kSpace, true);
    ASSERT_TRUE(events->WaitFor([](const StreamItem& item) { return dictationState(item) == "recording"; }))
        << "shortcut " << shortcut << "\n"
        << process_->Stderr();
    ASSERT_TRUE(microphone.Play(speech));
    finger->Key(kSpace, false);
    finger->Key(kAlt, false);
    finger->Key(kControl, false);

    auto added = events->WaitFor([](const StreamItem& item) { return item.type == "history_added"; }, kDictationWait);
    ASSERT_TRUE(added.has_value()) << process_->Stderr();
    const std::string text = Json::parse(added->data)["text"];
    EXPECT_EQ(orvane::testing::ComparableWords(text), orvane::testing::ComparableWords(sentence.text)) << text;
    EXPECT_TRUE(Eventually([&] { return base::TrimSpace(target.Text("entry")) == text; }))
        << "entry: " << target.Text("entry") << "\ndictated: " << text << "\n"
        << process_->Stderr();

    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();
}

// The desktop's consent to insertion lives on in the restore token that the
// RemoteDesktop portal hands out, kept in the data folder for the user's eyes only;
// a restart starts a session with it and no dialog (nobody here would answer one),
// and keeps the new token that the portal gives instead.
using DesktopRestartTest = DesktopDictationTest;

std::string restoreToken(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    return orvane::testing::ReadFile(file);
}

TEST_P(DesktopRestartTest, RestartUsesTheKeptConsent) {
    const auto token = DataDir() / kRestoreTokenFile;
    auto consent = [&] { return Get("/api/bootstrap").JSON()["state"]["session"]["consent"].get<std::string>(); };

    ASSERT_NO_FATAL_FAILURE(StartInSession());
    EXPECT_TRUE(Eventually([&] { return consent() == "granted"; }, kWait)) << consent() << "\n" << process_->Stderr();
    ASSERT_TRUE(Eventually([&] { return !restoreToken(token).empty(); }, kWait)) << process_->Stderr();
    EXPECT_EQ(std::filesystem::status(token).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string first = restoreToken(token);
    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();

    ASSERT_NO_FATAL_FAILURE(StartInSession());
    EXPECT_TRUE(Eventually([&] { return consent() == "granted"; }, kWait)) << consent() << "\n" << process_->Stderr();
    EXPECT_TRUE(Eventually([&] { return restoreToken(token) != first && !restoreToken(token).empty(); }, kWait))
        << "the token " << first << " was not replaced";
    EXPECT_EQ(std::filesystem::status(token).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(Stop(SIGTERM).status, 0) << process_->Stderr();
}

std::string caseName(const ::testing::TestParamInfo<DesktopCase>& info) {
    const std::string entry = info.param.entry;
    if (entry.empty()) return info.param.name;
    return std::string(info.param.name) + (entry == "x11" ? "_XWaylandEntry" : "_WaylandEntry");
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopDictationTest,
                         ::testing::Values(DesktopCase{"GNOME", "x11"}, DesktopCase{"GNOME", "wayland"},
                                           DesktopCase{"KDE", "x11"}, DesktopCase{"KDE", "wayland"}),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Desktops, DesktopRestartTest,
                         ::testing::Values(DesktopCase{"GNOME", ""}, DesktopCase{"KDE", ""}), caseName);

}  // namespace
}  // namespace orvane::program::testing
