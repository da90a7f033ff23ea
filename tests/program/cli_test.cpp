// The command line of the real program: the one-shot modes, the flag syntax, usage
// and exit statuses.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "main/flags.h"
#include "program/program_fixture.h"
#include "support/other_user.h"

namespace orvane::program::testing {
namespace {

constexpr const char* kUsageTail =
    "  -background\n"
    "    \tStart minimized in background without opening dashboard window\n"
    "  -headless-ui\n"
    "    \tRun loopback UI server only without native window loop (for automated UI QA)\n"
    "  -ipc string\n"
    "    \tSend IPC command to running Linux instance (down|up|cancel)\n"
    "  -print-bindings string\n"
    "    \tPrint the key bindings that drive the trigger in a Wayland compositor (sway|hyprland|river) and exit\n"
    "  -self-test\n"
    "    \tTest text insertion and the trigger on this desktop, print one line per path and exit\n"
    "  -version\n"
    "    \tPrint Orvane version and exit\n";

TEST(ParseFlagsTest, AcceptsEveryWrittenForm) {
    struct Case {
        std::vector<std::string> args;
        main::Flags want;
    };
    for (const Case& c : std::vector<Case>{
             {{}, {}},
             {{"-background"}, {.Background = true}},
             {{"--background"}, {.Background = true}},
             {{"--headless-ui=true", "-version=0"}, {.HeadlessUI = true}},
             {{"-version=T", "--background=FALSE"}, {.Version = true}},
             {{"-ipc", "down"}, {.IPC = "down"}},
             {{"--ipc=up"}, {.IPC = "up"}},
             {{"--print-bindings", "sway"}, {.PrintBindings = "sway"}},
             {{"-print-bindings=river", "-ipc=down"}, {.IPC = "down", .PrintBindings = "river"}},
             {{"--ipc", "-version"}, {.IPC = "-version"}},  // a string flag takes the next argument whatever it is
             {{"-ipc=", "-background"}, {.Background = true}},
             {{"-background", "stray", "-version"}, {.Background = true}},  // flags end at the first other argument
             {{"--", "-version"}, {}},
             {{"-"}, {}},
         }) {
        const auto parsed = main::ParseFlags(c.args, "orvane");
        ASSERT_TRUE(parsed.flags.has_value()) << parsed.message;
        EXPECT_EQ(parsed.flags->Background, c.want.Background);
        EXPECT_EQ(parsed.flags->HeadlessUI, c.want.HeadlessUI);
        EXPECT_EQ(parsed.flags->Version, c.want.Version);
        EXPECT_EQ(parsed.flags->IPC, c.want.IPC);
        EXPECT_EQ(parsed.flags->PrintBindings, c.want.PrintBindings);
    }
}

TEST(ParseFlagsTest, ErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first;  // the message's text before the usage listing
    };
    for (const Case& c : std::vector<Case>{
             {{"--bogus"}, 2, "flag provided but not defined: -bogus\n"},
             {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error\n"},
             {{"-ipc"}, 2, "flag needs an argument: -ipc\n"},
             {{"--print-bindings"}, 2, "flag needs an argument: -print-bindings\n"},
             {{"---version"}, 2, "bad flag syntax: ---version\n"},
             {{"-=x"}, 2, "bad flag syntax: -=x\n"},
             {{"-h"}, 0, ""},
             {{"--help"}, 0, ""},
             {{"-version", "-help"}, 0, ""},
         }) {
        const auto parsed = main::ParseFlags(c.args, "orvane");
        EXPECT_FALSE(parsed.flags.has_value());
        EXPECT_EQ(parsed.exitStatus, c.status);
        EXPECT_EQ(parsed.message, c.first + "Usage of orvane:\n" + kUsageTail);
    }
}

using CommandLineTest = ProgramTest;

TEST_F(CommandLineTest, VersionPrintsTheVersionAndTouchesNothing) {
    std::filesystem::remove_all(DataDir());
    for (const char* flag : {"--version", "-version", "-version=true"}) {
        SCOPED_TRACE(flag);
        RunResult run = RunOnce({flag});
        EXPECT_EQ(run.exit.status, 0);
        EXPECT_EQ(run.out, "Orvane v1.2.2\n");
        EXPECT_EQ(run.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(DataDir()));
}

TEST_F(CommandLineTest, SelfTestWithoutADisplayFailsEveryPath) {
    std::filesystem::remove_all(DataDir());
    RunResult run = RunOnce({"--self-test"});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out,
              "paste: fails (no desktop: nothing can be inserted)\n"
              "typing: fails (no desktop: nothing can be inserted)\n"
              "trigger: fails (no desktop: no key can be seen)\n");
    EXPECT_FALSE(std::filesystem::exists(DataDir()));
}

TEST_F(CommandLineTest, BadFlagsExitWithStatus2AndUsage) {
    RunResult run = RunOnce({"--bogus"});
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "flag provided but not defined: -bogus\nUsage of " + kProgram + ":\n" + kUsageTail);

    RunResult help = RunOnce({"-h"});
    EXPECT_EQ(help.exit.status, 0);
    EXPECT_EQ(help.err, "Usage of " + kProgram + ":\n" + kUsageTail);
    EXPECT_FALSE(std::filesystem::exists(DataDir() / "orvane.lock"));
}

TEST_F(CommandLineTest, IPCWithoutARunningInstanceFails) {
    const std::string path = (RuntimeDir() / "orvane.sock").string();
    RunResult run = RunOnce({"--ipc", "down"});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Orvane IPC unavailable (" + path + "): dial unix " + path + ": No such file or directory\n");

    // Without a runtime folder the user's own folder in the temporary folder holds the socket.
    RunResult tmp = RunOnce({"-ipc=down"}, {{"XDG_RUNTIME_DIR", ""}});
    const std::string tmpPath = (dir_ / "tmp" / ("orvane-" + std::to_string(::geteuid())) / "orvane.sock").string();
    EXPECT_EQ(tmp.exit.status, 1);
    EXPECT_EQ(tmp.err,
              "Orvane IPC unavailable (" + tmpPath + "): dial unix " + tmpPath + ": No such file or directory\n");
}

// A compositor's key binding runs the control command on every press and release: it
// goes out without the desktop's libraries, which the program loads only for a run.
TEST_F(CommandLineTest, IPCLoadsNoneOfTheDesktopsLibraries) {
    RunResult ipc = RunOnce({"--ipc", "down"}, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(ipc.exit.status, 1);  // nothing listens
    EXPECT_NE(ipc.err.find("calling init:"), std::string::npos) << "the loader reported nothing";
    for (const char* library : {"libgtk-3.so", "libpulse.so", "libcurl.so", "libwebkit2gtk", "orvane-program.so"}) {
        EXPECT_EQ(ipc.err.find(library), std::string::npos) << library << " was loaded";
    }
    // A run of the program loads them.
    RunResult version = RunOnce({"--version"}, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(version.exit.status, 0);
    EXPECT_NE(version.err.find("orvane-program.so"), std::string::npos);
}

TEST_F(CommandLineTest, AnExecutableWithoutItsProgramSaysSo) {
    const auto alone = dir_ / "alone" / "orvane";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(kProgram, alone);
    auto run = testing::Run(alone.string(), {"--version"}, Env(), kWait);
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_TRUE(run.err.starts_with("Orvane: cannot load the program (")) << run.err;
    EXPECT_NE(run.err.find("orvane-program.so"), std::string::npos) << run.err;
}

TEST_F(CommandLineTest, IPCRefusesASocketOfAnotherUser) {
    if (!orvane::testing::CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    // Another user's socket where this user's would be: the command does not go to it.
    const std::string path = (RuntimeDir() / "orvane.sock").string();
    orvane::testing::OtherUserListener impostor(path);
    ASSERT_TRUE(impostor.Ready());
    RunResult run = RunOnce({"--ipc", "down"});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.err, "Orvane IPC unavailable (" + path + "): dial unix " + path +
                           ": the socket belongs to another user (uid 65534), not sent\n");
    EXPECT_EQ(impostor.Received(), 0);
}

TEST_F(CommandLineTest, LockErrorIsReported) {
    // The data folder cannot be made: a file stands where it should be.
    orvane::testing::WriteFile(dir_ / "blocked", "file");
    RunResult run = RunOnce({"--headless-ui"}, {{"ORVANE_DATA_DIR", (dir_ / "blocked" / "data").string()}});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_TRUE(run.err.starts_with("Orvane lock error: mkdir ")) << run.err;
}

TEST_F(CommandLineTest, DataFolderThatOthersMayWriteToIsRefused) {
    std::filesystem::create_directories(DataDir());
    std::filesystem::permissions(DataDir(), std::filesystem::perms(0777));
    RunResult run = RunOnce({"--headless-ui"});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Orvane lock error: unsafe data folder: " + DataDir().string() +
                           " is writable by other users (mode 0777)\n");
    EXPECT_FALSE(std::filesystem::exists(DataDir() / "orvane.lock"));
}

TEST_F(CommandLineTest, InitializationErrorIsReported) {
    orvane::testing::WriteFile(DataDir() / "settings.json", "{not json");
    RunResult run = RunOnce({"--headless-ui"});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_TRUE(run.err.starts_with("Orvane initialization failed: decode ")) << run.err;
    EXPECT_EQ(run.out, "");
    // The bad file is left for the user to repair; the lock is free again.
    EXPECT_EQ(orvane::testing::ReadFile(DataDir() / "settings.json"), "{not json");
    EXPECT_FALSE(std::filesystem::exists(DataDir() / "ov.sock"));
}

}  // namespace
}  // namespace orvane::program::testing
