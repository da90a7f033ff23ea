// The windowed program on the test command's virtual display: the dashboard window
// it opens at start, hidden by a window manager's close and shown again by a second
// start of the program; the missing tray host told once; and a prompt, orderly end
// with the web engine's window open.
#include <csignal>
#include <cstdlib>

#include "program/program_fixture.h"
#include "screen.h"

namespace orvane::program::testing {
namespace {

using platform::desktop::testing::Screen;
using platform::desktop::testing::TopLevel;

// The web engine's processes start slowly on a loaded machine.
constexpr auto kWindowWait = std::chrono::seconds(60);

// Whether check() holds within timeout, looking again every few milliseconds.
template <class Check>
bool eventually(Check check, std::chrono::nanoseconds timeout = kWindowWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return check();
}

class WindowedProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "no X display: the desktop tests run under the Xvfb that the test command starts "
                            "(scripts/services.sh)";
        }
        display_ = display;
        ProgramTest::SetUp();
        ASSERT_TRUE(screen_.Ok());
    }

    EnvChanges DesktopEnv() const {
        EnvChanges env = Env();
        env["DISPLAY"] = display_;
        return env;
    }

    // The program's dashboard window, once it is mapped or unmapped as asked.
    std::optional<TopLevel> dashboard(bool mapped) {
        std::optional<TopLevel> window;
        eventually([&] {
            window = screen_.FindByTitle("Orvane", process_->Pid());
            return window && window->mapped == mapped;
        });
        if (!window || window->mapped != mapped) return std::nullopt;
        return window;
    }

    std::string display_;
    Screen screen_;
};

TEST_F(WindowedProgramTest, ASecondStartShowsTheHiddenDashboardAgain) {
    process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{}, DesktopEnv(), /*handOff=*/true);
    TakeHandedOffURL();
    // Standard error names the address without the token: the window is the way in.
    auto line = process_->WaitForErrorLine("Orvane: the dashboard is at ", kWait);
    ASSERT_TRUE(line.has_value()) << process_->Stderr();
    EXPECT_EQ(*line, "Orvane: the dashboard is at http://" + addr_ + "/");

    // Not in the background: the window opens at start.
    auto shown = dashboard(true);
    ASSERT_TRUE(shown.has_value()) << process_->Stderr();
    EXPECT_EQ(shown->width, 1020);
    EXPECT_EQ(shown->height, 700);

    screen_.RequestClose(shown->id);
    ASSERT_TRUE(dashboard(false).has_value()) << "closing did not hide the window";
    // Hidden, not gone: the program serves on.
    EXPECT_EQ(Get("/api/settings").status, 200);

    const RunResult second = testing::Run(kProgram, {}, DesktopEnv(), kWait);
    EXPECT_EQ(second.exit.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    auto again = dashboard(true);
    ASSERT_TRUE(again.has_value()) << "the second start did not bring the window back";
    EXPECT_EQ(again->id, shown->id);

    // The session has no tray host: said once, and the program keeps working.
    const std::string err = process_->Stderr();
    const std::string noTray = "Orvane: no system tray";
    ASSERT_NE(err.find(noTray), std::string::npos) << err;
    EXPECT_EQ(err.find(noTray), err.rfind(noTray)) << err;

    // A termination signal ends the run in order, the web engine's window open.
    const Exit exit = Stop(SIGTERM);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(std::filesystem::exists(DataDir() / "ov.sock"));
}

}  // namespace
}  // namespace orvane::program::testing
