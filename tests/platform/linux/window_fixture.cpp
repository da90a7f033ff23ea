#include "window_fixture.h"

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

std::unique_ptr<PlatformThread> WindowTest::ui_;
BrowserLog WindowTest::browser_;

void WindowTest::SetUpTestSuite() {
    LinuxPlatformOptions options = TestPlatformOptions();
    options.openBrowser = [](const std::string& url) { browser_.Add(url); };
    ui_ = std::make_unique<PlatformThread>(std::move(options));
}

void WindowTest::TearDownTestSuite() {
    ui_.reset();
}

void WindowTest::SetUp() {
    if (ui_ == nullptr || ui_->Platform() == nullptr) {
        GTEST_SKIP() << "no X display: the window tests run under the Xvfb that the test command starts "
                        "(scripts/services.sh)";
    }
    ASSERT_TRUE(finger_.Ok());
    ASSERT_TRUE(screen_.Ok());
    Platform().SetCallbacks(log_.Make());
    Settle();
}

void WindowTest::TearDown() {
    if (ui_ == nullptr || ui_->Platform() == nullptr) return;
    EXPECT_TRUE(Platform().Events().WaitIdle(kWait));
    Platform().SetCallbacks({});
    Platform().UpdateHud("hidden", "", "", {}, 0);
    Settle();
}

}  // namespace orvane::platform::desktop::testing
