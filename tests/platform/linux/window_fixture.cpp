#include "window_fixture.h"

#include <glib.h>

#include <cstdlib>
#include <thread>

namespace orvane::platform::desktop::testing {

void BrowserLog::Add(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    changed_.notify_all();
}

std::vector<std::string> BrowserLog::Urls() {
    std::lock_guard lock(mu_);
    return urls_;
}

bool BrowserLog::WaitFor(const std::string& url) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return std::find(urls_.begin(), urls_.end(), url) != urls_.end(); });
}

LinuxPlatform* WindowTest::platform_ = nullptr;
BrowserLog WindowTest::browser_;

int RunWindowTests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    if (::testing::GTEST_FLAG(list_tests) || display == nullptr || *display == '\0') return RUN_ALL_TESTS();
    PrepareAppEnvironment();
    const WindowManagerStandIn windowManager;
    LinuxPlatformOptions options = TestPlatformOptions();
    options.openBrowser = [](const std::string& url) { WindowTest::browser_.Add(url); };
    options.dashboardModule = ORVANE_DASHBOARD_MODULE;
    auto created = LinuxPlatform::New(std::move(options));
    if (!created) return RUN_ALL_TESTS();
    std::unique_ptr<LinuxPlatform> platform = std::move(*created);
    WindowTest::platform_ = platform.get();
    // The tests start from inside the loop: from then on the sync rule hands work to it.
    int result = 1;
    std::thread tests;
    struct Start {
        std::thread* tests;
        int* result;
        LinuxPlatform* platform;
    } start{&tests, &result, platform.get()};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            *s->tests = std::thread([s] {
                *s->result = RUN_ALL_TESTS();
                s->platform->Quit();
            });
            return G_SOURCE_REMOVE;
        },
        &start);
    platform->RunMainLoop("");
    tests.join();
    WindowTest::platform_ = nullptr;
    platform.reset();
    return result;
}

void WindowTest::SetUp() {
    if (platform_ == nullptr) {
        GTEST_SKIP() << "no X display: the window tests run under the Xvfb that the test command starts "
                        "(scripts/services.sh)";
    }
    ASSERT_TRUE(finger_.Ok());
    ASSERT_TRUE(screen_.Ok());
    Platform().SetCallbacks(log_.Make());
    Settle();
}

void WindowTest::TearDown() {
    if (platform_ == nullptr) return;
    EXPECT_TRUE(Platform().Events().WaitIdle(kWait));
    Platform().SetCallbacks({});
    Platform().UpdateHud("hidden", "", "", {}, 0);
    Settle();
}

}  // namespace orvane::platform::desktop::testing

int main(int argc, char** argv) {
    return orvane::platform::desktop::testing::RunWindowTests(argc, argv);
}
