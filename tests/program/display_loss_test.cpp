// The program on a private X server that goes away under it: it says so in one line
// and ends in order, taking its tray folder along; and the tray folder that a program
// left behind when it ended without its shutdown is cleared at the next start. And
// the self-test on a server without XTest.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "program/program_fixture.h"

namespace orvane::program::testing {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Whether check() holds within timeout, looking again every few milliseconds.
template <class Check>
bool eventually(Check check, std::chrono::nanoseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return check();
}

// A process id that no process has: that of a child that has ended and been reaped.
pid_t endedProcessID() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class DisplayLossTest : public ProgramTest {
protected:
    void SetUp() override {
        if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb";
        ProgramTest::SetUp();
        // The server picks a free display and names it on standard output.
        xvfb_ = std::make_unique<Process>(
            kXvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
            EnvChanges{});
        auto number = xvfb_->WaitForLine("", kWait);
        ASSERT_TRUE(number.has_value()) << xvfb_->Stderr();
        display_ = ":" + *number;
    }

    // The tray folders under the runtime folder whose names carry this pid.
    std::vector<std::filesystem::path> trayFolders(pid_t pid) const {
        std::vector<std::filesystem::path> out;
        const std::string prefix = "orvane-tray-" + std::to_string(pid) + "-";
        for (const auto& entry : std::filesystem::directory_iterator(RuntimeDir())) {
            if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
        }
        return out;
    }

    std::unique_ptr<Process> xvfb_;
    std::string display_;
};

TEST_F(DisplayLossTest, TheProgramEndsInOrderWhenTheDisplayGoes) {
    // Left behind by a program that ended without its shutdown; the folder of a
    // process that still runs (this test) is kept.
    const pid_t ended = endedProcessID();
    const auto stale = RuntimeDir() / ("orvane-tray-" + std::to_string(ended) + "-Ab12Cd");
    const auto living = RuntimeDir() / ("orvane-tray-" + std::to_string(::getpid()) + "-Ef34Gh");
    for (const auto& folder : {stale, living}) {
        std::filesystem::create_directories(folder);
        orvane::testing::WriteFile(folder / "orvane-idle-light.png", "png");
    }

    EnvChanges env = Env();
    env["DISPLAY"] = display_;
    // Off the session's accessibility bus, which the X11 desktop tests use meanwhile:
    // a program held on the display's loss there can keep the bus's registry waiting.
    env["NO_AT_BRIDGE"] = "1";
    process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{"--background"}, env);
    const pid_t pid = process_->Pid();
    // The tray comes with the main loop: then the program runs on the display.
    ASSERT_TRUE(eventually([&] { return !trayFolders(pid).empty(); })) << process_->Stderr();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(living / "orvane-idle-light.png"));
    const auto socket = RuntimeDir() / "orvane.sock";
    const bool listening = std::filesystem::exists(socket);

    xvfb_->Signal(SIGKILL);
    ASSERT_TRUE(xvfb_->Wait(kWait).has_value());
    const auto exit = process_->Wait(kWait);
    ASSERT_TRUE(exit.has_value()) << process_->Stderr();
    ASSERT_TRUE(process_->WaitOutputClosed(kWait));
    const std::string err = process_->Stderr();
    EXPECT_EQ(exit->signal, 0) << err;
    EXPECT_EQ(exit->status, 1) << err;
    const std::string line = "Orvane: the connection to the display " + display_ + " was lost; shutting down\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said more than once:\n" << err;
    // Neither Xlib's nor the toolkit's own ending ran.
    for (const char* theirs : {"X connection to", "XIO:", "lost its connection to the display", "Gdk-ERROR"})
        EXPECT_EQ(err.find(theirs), std::string::npos) << err;
    // Ended in order: the tray took its folder along and the control socket was closed.
    EXPECT_TRUE(trayFolders(pid).empty());
    if (listening) {
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

TEST_F(ProgramTest, SelfTestOnAServerWithoutXTestFailsTheInsertionPathsAndSaysWhy) {
    if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    Process xvfb(kXvfb, {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-extension", "XTEST"},
                 EnvChanges{});
    auto number = xvfb.WaitForLine("", kWait);
    ASSERT_TRUE(number.has_value()) << xvfb.Stderr();

    RunResult run = RunOnce({"--self-test"}, {{"DISPLAY", ":" + *number}});
    // Keys are still watched; nothing can be sent, so nothing is claimed to arrive.
    EXPECT_EQ(run.out,
              "paste: fails (X11 clipboard and the paste key by XTest: synthetic keys cannot be sent (no XTest))\n"
              "typing: fails (keys by XTest: synthetic keys cannot be sent (no XTest))\n"
              "trigger: works (XInput2 key monitor)\n")
        << run.err;
    EXPECT_EQ(run.exit.status, 1);
}

}  // namespace
}  // namespace orvane::program::testing
