// The service under test: a real App on the headless platform, in a private data
// folder, served on loopback, with a stand-in microphone whose levels the test paces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/microphone.h"
#include "platform/headless_platform.h"
#include "server/api_client.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace orvane::server::testing {

using namespace std::chrono_literals;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

// A microphone that, while started, reports one level every period from a thread of
// its own, like the audio thread of a real capture.
class PulsingMicrophone final : public app::Microphone {
public:
    struct Control {
        std::mutex mu;
        std::optional<std::string> failNext;  // the next Start fails with this message
        std::chrono::nanoseconds period = 10ms;
    };

    explicit PulsingMicrophone(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    ~PulsingMicrophone() override { Stop(); }

    base::Expected<void> Start(const std::string& deviceID, audio::LevelHandler handler) override;
    audio::Recording Stop() override;
    bool IsActive() const override;

private:
    std::shared_ptr<Control> control_;
    mutable std::mutex mu_;
    std::jthread pulse_;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Options of the server under test; tests that need others override this.
    virtual server::Options ServerOptions() { return {}; }
    // Changes to the App's options (a catalogue of its own, say) before it is built.
    virtual void AdjustAppOptions(app::Options&) {}

    Reply Send(const Call& call);
    Reply Get(const std::string& path) { return Send({.path = path}); }
    Reply Post(const std::string& path, const std::string& body) {
        return Send({.method = "POST", .path = path, .body = body});
    }
    std::unique_ptr<EventClient> OpenEvents();
    int Port() const;

    std::filesystem::path DataDir() const { return dir_ / "data"; }

    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    platform::HeadlessPlatform platform_{{.executable = std::nullopt, .recordCalls = true}};
    std::shared_ptr<PulsingMicrophone::Control> mic_ = std::make_shared<PulsingMicrophone::Control>();
    std::unique_ptr<app::App> app_;
    std::unique_ptr<Server> server_;
};

}  // namespace orvane::server::testing
