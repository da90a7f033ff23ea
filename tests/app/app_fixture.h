// The App on the headless platform, a simulated clock, a stand-in recorder and
// stand-in engines, with the stores in a private data folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "config/config.h"
#include "fakes.h"
#include "platform/headless_platform.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace orvane::app::testing {

using namespace std::chrono_literals;
using orvane::testing::FakeClock;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

// One UpdateHud call.
struct Hud {
    std::string state{};
    std::string title{};
    std::string subtitle{};
    std::vector<float> bands{};
    int64_t seconds = 0;

    bool operator==(const Hud& other) const { return state == other.state && title == other.title; }
};

// The program's catalogue with sizes lifted, so that small generated files count
// as installed copies.
std::vector<models::Spec> smallCatalogue();

// Writes a file that the model manager takes for a model.
void writeModelFile(const std::filesystem::path& path);

// Collects the events of one subscriber.
class EventLog {
public:
    explicit EventLog(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    // The next event of this type whose payload satisfies match, reading past others;
    // nullopt when none arrives within kWait.
    std::optional<nlohmann::json> Next(const std::string& type,
                                       const std::function<bool(const nlohmann::json&)>& match = {});
    // Every event that is already queued, without waiting.
    std::vector<SSEEvent> Drain();
    const std::shared_ptr<EventQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<EventQueue> queue_;
};

class AppFixture : public ::testing::Test {
protected:
    AppFixture();

    // The settings that New reads: the defaults with the test's usual choices.
    static config::Config TestSettings();

    // Writes `settings` and builds the App, with the stand-ins for the parts that
    // options_ does not already name.
    void Build();
    void InstallModel(const std::string& id);
    void RemoveModel(const std::string& id);
    void SetPermissions(bool microphone, const std::string& status = "authorized", bool accessibility = true);

    // The trigger as the desktop delivers it, with time moving on the simulated clock.
    void TriggerDown();
    void TriggerUp();
    // Down, held past the hold delay: a held recording starts.
    void PressAndHold();
    // Holds on for long enough to count, then releases.
    void HoldAndRelease();
    void Advance(std::chrono::nanoseconds delta) { clock_->Advance(delta); }
    // Moves time on by `step` until done() holds (workers woken by a tick may take a
    // moment to act on it); false when it does not within kWait.
    bool AdvanceUntil(const std::function<bool()>& done, std::chrono::nanoseconds step);

    // Waits until a timer of exactly `delay` is armed beyond the first `after` ones
    // (the hide of a transient HUD message is armed just after it is shown).
    bool WaitArmed(std::chrono::nanoseconds delay, size_t after = 0);
    std::vector<Hud> HudCalls() const;
    // Waits until the HUD call count exceeds `after` and a later call matches.
    bool WaitHud(const std::string& state, const std::string& title, size_t after = 0);
    size_t HudCount() const { return platform_.Calls("UpdateHud").size(); }
    std::vector<std::string> Cues() const;
    std::vector<std::string> Injected() const;
    bool WaitInjected(size_t count);
    std::string DictState() { return app_->RuntimeState().DictationState; }
    // Waits until the dictation state is `state`; false when it is not within kWait.
    bool WaitDictState(const std::string& state);
    std::string LastError() { return app_->RuntimeState().LastError; }

    TempDir tmp_;
    ScopedEnv dataDir_;
    ScopedEnv sharedModels_{"ORVANE_DISABLE_SHARED_MODELS", "1"};
    ScopedEnv bundledModels_{"ORVANE_BUNDLED_MODELS_DIR", std::nullopt};
    ScopedEnv extraModels_{"ORVANE_MODELS_DIRS", std::nullopt};
    ScopedEnv noDownload_{"ORVANE_NO_AUTO_DOWNLOAD", "1"};
    ScopedEnv policy_;
    config::Config settings_ = TestSettings();
    Options options_;
    platform::HeadlessPlatform platform_{{.executable = "", .recordCalls = true}};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<FakeMicrophone::Control> mic_ = std::make_shared<FakeMicrophone::Control>();
    std::shared_ptr<FakeEngine::Control> engine_ = std::make_shared<FakeEngine::Control>();
    std::vector<transcribe::CloudConfig> cloudConfigs_;
    std::shared_ptr<FakeEngine::Control> cloud_ = std::make_shared<FakeEngine::Control>();
    std::unique_ptr<App> app_;
};

}  // namespace orvane::app::testing
