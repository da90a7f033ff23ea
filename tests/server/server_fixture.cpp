#include "server/server_fixture.h"

#include "support/loopback_server.h"

namespace orvane::server::testing {

base::Expected<void> PulsingMicrophone::Start(const std::string&, audio::LevelHandler handler) {
    std::chrono::nanoseconds period;
    {
        std::lock_guard lock(control_->mu);
        if (auto failure = std::exchange(control_->failNext, std::nullopt)) return base::Fail(*failure);
        period = control_->period;
    }
    std::lock_guard lock(mu_);
    if (pulse_.joinable()) return base::Fail("recorder already active");
    pulse_ = std::jthread([handler = std::move(handler), period](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        audio::Levels levels;
        for (int i = 0; !stop.stop_requested(); ++i) {
            levels.Bands.fill(static_cast<float>(i % 10) / 10.0f);
            levels.RMS = 0.25f;
            handler(levels);
            std::unique_lock lock(m);
            cv.wait_for(lock, stop, period, [] { return false; });
        }
    });
    return base::Ok();
}

audio::Recording PulsingMicrophone::Stop() {
    std::jthread pulse;
    {
        std::lock_guard lock(mu_);
        pulse = std::move(pulse_);
    }
    return {};
}

bool PulsingMicrophone::IsActive() const {
    std::lock_guard lock(mu_);
    return pulse_.joinable();
}

void ServerTest::SetUp() {
    const std::string unusedPolicy = orvane::testing::UnusedPortURL("/policy.json");
    for (auto [name, value] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
             {"ORVANE_DATA_DIR", DataDir().string()},
             {"ORVANE_NO_AUTO_DOWNLOAD", "1"},
             {"ORVANE_DISABLE_SHARED_MODELS", "1"},
             {"ORVANE_MODELS_DIRS", std::nullopt},
             {"ORVANE_BUNDLED_MODELS_DIR", (dir_ / "bundled").string()},
             {"ORVANE_MODEL_BASE_URL", std::nullopt},
             {"ORVANE_NO_CLIPBOARD", std::nullopt},
             {"ORVANE_VERSION_POLICY_URL", unusedPolicy},
         }) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    app::Options options;
    options.Recorder = std::make_unique<PulsingMicrophone>(mic_);
    AdjustAppOptions(options);
    auto created = app::New("1.2.2", platform_, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error().message;
    app_ = std::move(*created);
    auto started = server::New(*app_, ServerOptions());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server_ = std::move(*started);
}

void ServerTest::TearDown() {
    if (server_) {
        EXPECT_TRUE(server_->Close().has_value());
    }
    server_.reset();
    app_.reset();
}

int ServerTest::Port() const {
    return std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
}

Reply ServerTest::Send(const Call& call) {
    return SendRequest(Port(), server_->Token(), call);
}

std::unique_ptr<EventClient> ServerTest::OpenEvents() {
    return std::make_unique<EventClient>(Port(), "/api/events?token=" + server_->Token());
}

}  // namespace orvane::server::testing
