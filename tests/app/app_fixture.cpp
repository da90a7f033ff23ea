/*
 * Builds an App whose platform, clock, recorder and engines are fakes held by the fixture, then
 * drives it and reads back what it did. The constructor prepares the environment, one model file
 * and the platform's answers; a test adjusts settings_ and options_ before Build, which writes the
 * settings and hands the options to New. After that the trigger methods raise platform events,
 * Advance moves the simulated clock, and the queries read the recorded calls. The waiting loops
 * measure real time against kWait, because worker threads need real time whatever the simulated
 * clock shows.
 */
#include "app_fixture.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json_file.h"
#include "config/codec.h"
#include "models/catalogue.h"
#include "support/loopback_server.h"

namespace orvane::app::testing {

// The size alone is lifted. The checksums stay, so the tests that download generated bytes clear
// them in their own copy.
std::vector<models::Spec> smallCatalogue() {
    std::vector<models::Spec> specs = models::Catalogue();
    for (auto& spec : specs) spec.SizeBytes = 0;
    return specs;
}

void writeModelFile(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    orvane::testing::WriteFile(path, "ggml" + std::string(64, '\0'));
}

// The deadline covers the whole call, so events that are read past use up the same wait. They are
// consumed, not put back: a test has to ask for events in the order in which they arrive.
std::optional<nlohmann::json> EventLog::Next(const std::string& type,
                                             const std::function<bool(const nlohmann::json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0ns) return std::nullopt;
        SSEEvent event;
        if (queue_->Pop(event, left) != EventQueue::PopStatus::Event) return std::nullopt;
        if (event.Type != type) continue;
        auto data = nlohmann::json::parse(*event.Data);
        if (!match || match(data)) return data;
    }
}

std::vector<SSEEvent> EventLog::Drain() {
    std::vector<SSEEvent> out;
    SSEEvent event;
    while (queue_->Pop(event, 0ns) == EventQueue::PopStatus::Event) out.push_back(event);
    return out;
}

// Members are initialised in the order of their declaration, so tmp_ exists before dataDir_ takes
// its path.
AppFixture::AppFixture()
    : dataDir_("ORVANE_DATA_DIR", tmp_.path().string()),
      policy_(versioncheck::kPolicyURLEnv, orvane::testing::UnusedPortURL("/policy.json")) {
    InstallModel("ggml-base.en.bin");
    SetPermissions(true);
    options_.Clock = clock_;
    options_.Models.Catalogue = smallCatalogue();
    options_.Executable = "";
    // Phrases heard while recording would race the simulated clock against the real
    // audio; the tests of that recognition switch it on.
    options_.PhrasePoll = std::chrono::nanoseconds::zero();
}

config::Config AppFixture::TestSettings() {
    config::Config cfg = config::Default();
    cfg.TrimSilence = false;
    cfg.SmartMidSentenceCasing = false;
    cfg.LaunchAtLogin = false;
    cfg.CleanupMode = "raw";
    return cfg;
}

// A failed assertion returns from Build alone, not from the test, and app_ then keeps its former
// value.
void AppFixture::Build() {
    ASSERT_TRUE(base::writeJSONAtomic((tmp_ / "settings.json").string(), config::EncodeJSON(settings_)));
    // Parts a test put in place itself are kept.
    if (!options_.LocalEngine) options_.LocalEngine = std::make_unique<FakeEngine>(engine_);
    if (!options_.Recorder) options_.Recorder = std::make_unique<FakeMicrophone>(mic_);
    if (!options_.CloudEngine) {
        // The factory captures the fixture, so the App must not outlive it; app_ is the last
        // member declared and is therefore destroyed first. The engines made here share cloud_ as
        // their control.
        options_.CloudEngine = [this](transcribe::CloudConfig cfg) -> std::unique_ptr<transcribe::Engine> {
            cloudConfigs_.push_back(cfg);
            return std::make_unique<FakeEngine>(cloud_);
        };
    }
    // The move leaves options_ spent, so a test that builds again fills it anew. Such a test also
    // resets app_ first, since the old App would otherwise live on until New has finished in the
    // same folder.
    auto app = New("1.2.2", platform_, std::move(options_));
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
}

void AppFixture::InstallModel(const std::string& id) {
    writeModelFile(tmp_ / "models" / id);
}

void AppFixture::RemoveModel(const std::string& id) {
    std::filesystem::remove(tmp_ / "models" / id);
}

// The answers are replaced as a whole: one that is not set here returns to its default.
// `accessibility` also decides whether the event tap counts as active.
void AppFixture::SetPermissions(bool microphone, const std::string& status, bool accessibility) {
    platform::HeadlessAnswers answers;
    answers.permissions = {.MicrophoneGranted = microphone,
                           .MicrophoneStatus = status,
                           .AccessibilityGranted = accessibility,
                           .EventTapActive = accessibility};
    answers.injectResult = platform::InjectPasted;
    answers.activeAppName = "Editor";
    platform_.SetAnswers(answers);
}

void AppFixture::TriggerDown() {
    platform_.Events().RaiseTriggerDown();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
}

void AppFixture::TriggerUp() {
    platform_.Events().RaiseTriggerUp();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
}

void AppFixture::PressAndHold() {
    TriggerDown();
    Advance(150ms);
}

void AppFixture::HoldAndRelease() {
    Advance(300ms);
    TriggerUp();
}

// done() is tested before the first step, so a condition that already holds moves no time. It can
// run many times per step and may gather events as it goes.
bool AppFixture::AdvanceUntil(const std::function<bool()>& done, std::chrono::nanoseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Advance(step);
        // Workers answer a tick on their own threads; give them a moment before the next
        // step. The moment is measured, not counted in naps: on a loaded machine each nap
        // oversleeps, and a run of steps outlasted the deadline.
        const auto moment = std::chrono::steady_clock::now() + 50ms;
        while (!done() && std::chrono::steady_clock::now() < moment) std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool AppFixture::WaitArmed(std::chrono::nanoseconds delay, size_t after) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const auto armed = clock_->Armed();
        // `after` is clamped to the length of the list: with three timers armed and after = 5 the
        // search starts at the end and finds nothing.
        if (std::find(armed.begin() + static_cast<std::ptrdiff_t>(std::min(after, armed.size())), armed.end(), delay) !=
            armed.end()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

bool AppFixture::WaitDictState(const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (DictState() != state) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<Hud> AppFixture::HudCalls() const {
    std::vector<Hud> out;
    for (const auto& call : platform_.Calls("UpdateHud")) {
        out.push_back({call.args[0].get<std::string>(), call.args[1].get<std::string>(),
                       call.args[2].get<std::string>(), call.args[3].get<std::vector<float>>(),
                       call.args[4].get<int64_t>()});
    }
    return out;
}

bool AppFixture::WaitHud(const std::string& state, const std::string& title, size_t after) {
    return platform_.WaitFor(
        [&](const platform::HeadlessRecord& record) {
            size_t seen = 0;
            for (const auto& call : record.calls) {
                if (call.name != "UpdateHud") continue;
                // UpdateHud calls alone are counted, to agree with HudCount(): with after = 2 the
                // first two are passed over and the third is the first one compared.
                if (seen++ < after) continue;
                if (call.args[0] == state && call.args[1] == title) return true;
            }
            return false;
        },
        kWait);
}

std::vector<std::string> AppFixture::Cues() const {
    std::vector<std::string> out;
    for (const auto& call : platform_.Calls("PlayCue")) out.push_back(call.args[0].get<std::string>());
    return out;
}

std::vector<std::string> AppFixture::Injected() const {
    std::vector<std::string> out;
    for (const auto& call : platform_.Calls("InjectText")) out.push_back(call.args[0].get<std::string>());
    return out;
}

bool AppFixture::WaitInjected(size_t count) {
    return platform_.WaitForCalls("InjectText", count, kWait);
}

}  // namespace orvane::app::testing
