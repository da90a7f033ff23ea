// The RemoteDesktop session against a portal played on a private bus: what the
// user's answer, the desktop's end of the session and the restore token file do to
// the session's status, and the keys it sends.
#include "platform/linux/portal/remote_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/portal/played_portal.h"
#include "platform/linux/portal/remote_desktop_keys.h"

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;
using testing::kRemoteDesktopIntrospection;
using testing::PlayedPortal;

constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/test/one";
// Both tokens have the form of a UUID, as the file check demands. They differ so that a test can
// tell the token offered from the one stored afterwards.
constexpr const char* kOldToken = "0b5a6a3e-4a7e-4f2a-9a53-2b1c4d5e6f70";
constexpr const char* kNewToken = "7d1f2c3b-5e6a-4b8c-9d0e-1f2a3b4c5d6e";

// How the played desktop answers Start, and what the session saw.
struct Desktop {
    guint32 startResponse = 0;
    // The devices granted, as a bit mask in which 1 is the keyboard. 0 is an allowed dialog that
    // grants no keyboard.
    guint32 devices = 1;
    bool portal = true;  // offers RemoteDesktop at all

    // Guards restoreToken and keys, which the portal's thread writes and the test reads. The
    // fields above are set before the portal starts and need no lock.
    std::mutex mu;
    std::optional<std::string> restoreToken;  // the one SelectDevices carried
    std::vector<std::pair<gint32, guint32>> keys;

    // Runs on the portal's thread. Methods without a branch of their own are answered with
    // response 0 and empty results.
    PlayedPortal::Answer answer(const std::string& method, GVariant* parameters) {
        PlayedPortal::Answer answer;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (method == "CreateSession") {
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(kSession));
        } else if (method == "SelectDevices") {
            GVariant* options = g_variant_get_child_value(parameters, 1);
            const char* token = nullptr;
            std::lock_guard lock(mu);
            // The "&s" format borrows the string from options, so it is copied before options is
            // released. Without a token in the call, restoreToken stays nullopt.
            if (g_variant_lookup(options, "restore_token", "&s", &token)) restoreToken = token;
            g_variant_unref(options);
        } else if (method == "Start") {
            answer.response = startResponse;
            // A refused Start carries neither devices nor a token, so no new token reaches the
            // client in that case.
            if (startResponse == 0) {
                g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(devices));
                g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(kNewToken));
            }
        } else if (method == "NotifyKeyboardKeysym") {
            gint32 keysym = 0;
            guint32 state = 0;
            // The null pointers skip the session handle and the options; only keysym and state are
            // wanted.
            g_variant_get(parameters, "(o@a{sv}iu)", nullptr, nullptr, &keysym, &state);
            std::lock_guard lock(mu);
            keys.emplace_back(keysym, state);
            answer.request = false;
        }
        answer.results = g_variant_builder_end(&results);
        return answer;
    }
};

// A test first sets the fields of desktop_, then calls play(), then constructs the session. The
// portal and the session are locals of the test body, so they are gone before desktop_, which the
// handler refers to, and before TearDown removes the folder.
class RemoteDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char folder[] = "/tmp/orvane-rd-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        data_ = folder;
    }
    void TearDown() override { std::filesystem::remove_all(data_); }

    // With an empty introspection the bus name is still owned and the host registry still answers,
    // but no RemoteDesktop interface exists.
    std::unique_ptr<PlayedPortal> play() {
        return std::make_unique<PlayedPortal>(
            desktop_.portal ? kRemoteDesktopIntrospection : "",
            [this](const std::string& method, GVariant* parameters) { return desktop_.answer(method, parameters); },
            std::map<std::string, guint32>{{"org.freedesktop.portal.RemoteDesktop", 1}});
    }
    RemoteDesktopOptions options(const PlayedPortal& portal) const {
        return {.busAddress = portal.Address(), .tokenFile = data_ / "remote-desktop-token", .libei = ""};
    }
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a session is started.
    void writeToken(const std::string& content) { std::ofstream(data_ / "remote-desktop-token") << content; }

    Desktop desktop_;
    std::filesystem::path data_;
};

// One row of the table: the code and devices Start answers with, and the state and message the
// session must end up in.
struct AnswerCase {
    const char* name;
    guint32 response;
    guint32 devices;
    RemoteDesktopState state;
    std::string message;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RemoteDesktopAnswers : public RemoteDesktopTest, public ::testing::WithParamInterface<AnswerCase> {};

// Besides state and message, each case checks that SendKeys succeeds exactly when the session is
// running.
TEST_P(RemoteDesktopAnswers, TheUsersAnswerIsTheSessionsStatus) {
    const AnswerCase& c = GetParam();
    desktop_.startResponse = c.response;
    desktop_.devices = c.devices;
    auto portal = play();
    RemoteDesktop session(options(*portal));
    const RemoteDesktopStatus status = session.WaitStarted(5s);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(session.SendKeys(PasteChord(PasteMethod::CtrlV)), c.state == RemoteDesktopState::Running);
}

// Three different answers lead to the same refusal: response 1, response 2, and response 0 with
// devices 0. The last one shows that a successful code alone is not enough to run.
INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteDesktopAnswers,
    ::testing::Values(AnswerCase{"Allowed", 0, 1, RemoteDesktopState::Running, ""},
                      AnswerCase{"Cancelled", 1, 1, RemoteDesktopState::Refused, kRemoteDesktopRefused},
                      AnswerCase{"DialogClosed", 2, 1, RemoteDesktopState::Refused, kRemoteDesktopRefused},
                      // GNOME's dialog allowed without "Allow Remote Interaction".
                      AnswerCase{"AllowedWithoutTheKeyboard", 0, 0, RemoteDesktopState::Refused,
                                 kRemoteDesktopRefused}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The portal's name is owned here but the interface is missing, which has a message of its own,
// distinct from a portal that does not run.
TEST_F(RemoteDesktopTest, APortalWithoutRemoteDesktopIsUnavailable) {
    desktop_.portal = false;
    auto portal = play();
    RemoteDesktop session(options(*portal));
    const RemoteDesktopStatus status = session.WaitStarted(5s);
    EXPECT_EQ(status.state, RemoteDesktopState::Unavailable);
    EXPECT_EQ(status.message, kRemoteDesktopMissing);
}

TEST_F(RemoteDesktopTest, NoPortalAtAllIsUnavailable) {
    auto portal = play();
    // The name is given up before the session exists, so the session never sees a portal on this
    // bus.
    portal->Stop();
    RemoteDesktop session(options(*portal));
    const RemoteDesktopStatus status = session.WaitStarted(5s);
    EXPECT_EQ(status.state, RemoteDesktopState::Unavailable);
    // Only the beginning is compared, and the full message is printed on failure, since more text
    // follows the colon.
    EXPECT_TRUE(status.message.starts_with("The desktop portal is not running: ")) << status.message;
}

TEST_F(RemoteDesktopTest, TheDesktopClosingTheSessionWithdrawsTheConsent) {
    auto portal = play();
    RemoteDesktop session(options(*portal));
    ASSERT_EQ(session.WaitStarted(5s).state, RemoteDesktopState::Running);
    // Sent on the path of the session itself, not on the portal's object. Emit needs a client that
    // has already called, which the wait above ensures.
    portal->Emit(kSession, "org.freedesktop.portal.Session", "Closed",
                 g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The signal is handled on its own time after Emit returns, so the status is polled. On a
    // timeout the loop just ends and the expectations below report the state that was left.
    while (session.Status().state == RemoteDesktopState::Running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(session.Status().state, RemoteDesktopState::Closed);
    EXPECT_EQ(session.Status().message, kRemoteDesktopClosed);
    EXPECT_FALSE(session.SendKeys(PasteChord(PasteMethod::CtrlV)));
}

// The desktop ends a session whose start was refused: the answer stays the refusal,
// which the user can still undo by asking again, and is no withdrawal.
TEST_F(RemoteDesktopTest, TheEndOfARefusedSessionKeepsTheRefusal) {
    // Response 1 refuses the start, although CreateSession has already given out a handle by then,
    // so there is a session the desktop can close.
    desktop_.startResponse = 1;
    auto portal = play();
    RemoteDesktop session(options(*portal));
    ASSERT_EQ(session.WaitStarted(5s).state, RemoteDesktopState::Refused);
    portal->Emit(kSession, "org.freedesktop.portal.Session", "Closed",
                 g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    // Nothing marks the signal's arrival when it changes nothing: the old state took
    // a few milliseconds to turn.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    // Here the loop normally runs out: a change of state would end it early and fail the check
    // below. The short limit is the price of proving that nothing happens.
    while (session.Status().state == RemoteDesktopState::Refused && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(session.Status().state, RemoteDesktopState::Refused);
    EXPECT_EQ(session.Status().message, kRemoteDesktopRefused);
}

TEST_F(RemoteDesktopTest, APortalThatStopsEndsTheSession) {
    auto portal = play();
    RemoteDesktop session(options(*portal));
    ASSERT_EQ(session.WaitStarted(5s).state, RemoteDesktopState::Running);
    // No Closed signal is sent in this case. The portal only loses its name on the bus, and the
    // session has to take that as its end, with a message that differs from a closing by the
    // desktop.
    portal->Stop();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (session.Status().state == RemoteDesktopState::Running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(session.Status().state, RemoteDesktopState::Closed);
    EXPECT_EQ(session.Status().message, kRemoteDesktopPortalStopped);
}

// Checks the exact sequence of keysyms and states, 1 for down and 0 for up. The chord presses
// Control, Shift and v, then releases them in the reverse order.
TEST_F(RemoteDesktopTest, ThePasteChordGoesOutByKeysymInOrder) {
    auto portal = play();
    RemoteDesktop session(options(*portal));
    ASSERT_EQ(session.WaitStarted(5s).state, RemoteDesktopState::Running);
    RemoteDesktopKeys keys(session);
    EXPECT_FALSE(keys.CanType());
    keys.Paste(PasteMethod::CtrlShiftV);
    // The keys are read without polling, so the test relies on the portal having received the
    // whole chord when Paste returns.
    std::lock_guard lock(desktop_.mu);
    // The Shift that woke the seat's keyboard at the start, then the chord.
    EXPECT_EQ(desktop_.keys,
              (std::vector<std::pair<gint32, guint32>>{
                  {0xffe1, 1}, {0xffe1, 0}, {0xffe3, 1}, {0xffe1, 1}, {0x76, 1}, {0x76, 0}, {0xffe1, 0}, {0xffe3, 0}}));
}

// In file, nullopt means that no file exists, while an empty string means a file without content.
// In selectedToken, nullopt means that SelectDevices carried no token at all.
struct TokenCase {
    const char* name;
    std::optional<std::string> file;           // what the file holds before the start
    std::optional<std::string> selectedToken;  // what the session offers the desktop
};

void PrintTo(const TokenCase& c, std::ostream* out) {
    *out << c.name;
}

class RemoteDesktopTokens : public RemoteDesktopTest, public ::testing::WithParamInterface<TokenCase> {};

// Whatever the file held before, the session runs, and the file afterwards holds the token from
// the answer to Start.
TEST_P(RemoteDesktopTokens, TheFilesTokenIsOfferedAndReplacedByTheNewOne) {
    const TokenCase& c = GetParam();
    if (c.file) writeToken(*c.file);
    auto portal = play();
    RemoteDesktop session(options(*portal));
    const RemoteDesktopStatus status = session.WaitStarted(5s);
    EXPECT_EQ(status.state, RemoteDesktopState::Running);
    EXPECT_EQ(status.tokenError, "");
    {
        std::lock_guard lock(desktop_.mu);
        EXPECT_EQ(desktop_.restoreToken, c.selectedToken);
    }
    EXPECT_EQ(ReadRestoreToken(data_ / "remote-desktop-token"), kNewToken);
    struct stat info {};
    ASSERT_EQ(stat((data_ / "remote-desktop-token").c_str(), &info), 0);
    // The mask keeps only the permission bits, leaving out the file type. 0600 means that only the
    // owner can read and write the token.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// AnEarlierToken is written with a newline but expected without it, so the session must trim the
// line before offering it.
INSTANTIATE_TEST_SUITE_P(Files, RemoteDesktopTokens,
                         ::testing::Values(TokenCase{"None", std::nullopt, std::nullopt},
                                           TokenCase{"AnEarlierToken", std::string(kOldToken) + "\n", kOldToken},
                                           // The portal refuses a token that is no UUID: such a file counts as none.
                                           TokenCase{"NotAUuid", "not a token\n", std::nullopt},
                                           TokenCase{"Empty", "", std::nullopt}),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST_F(RemoteDesktopTest, AnUnwritableDataFolderKeepsTheSessionAndSaysConsentIsAskedAgain) {
    // A data folder that cannot be made, for any user: a file stands in its place.
    std::ofstream(data_ / "taken") << "a file";
    auto portal = play();
    RemoteDesktopOptions unwritable = options(*portal);
    // The parent of this path is a regular file, so neither the folder nor the token file can be
    // created, not even by root.
    unwritable.tokenFile = data_ / "taken" / "remote-desktop-token";
    RemoteDesktop session(unwritable);
    const RemoteDesktopStatus status = session.WaitStarted(5s);
    EXPECT_EQ(status.state, RemoteDesktopState::Running);
    // Failing to store the token is reported beside the state and does not end the session: the
    // consent holds for this run.
    EXPECT_NE(status.tokenError, "");
}

}  // namespace
}  // namespace orvane::platform::desktop
