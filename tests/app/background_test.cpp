// The App's own work: permission poll, version schedule, model warm-up, first-run
// choice, download and deletion follow-up, microphone test and launch at login.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app_fixture.h"
#include "platform/autostart.h"
#include "support/loopback_server.h"
#include "support/tiny_whisper_model.h"
#include "transcribe/local_whisper.h"

namespace orvane::app::testing {
namespace {

class BackgroundTest : public AppFixture {
protected:
    platform::HeadlessAnswers Answers(bool microphone) {
        platform::HeadlessAnswers answers;
        answers.permissions = {.MicrophoneGranted = microphone,
                               .MicrophoneStatus = microphone ? "authorized" : "denied",
                               .AccessibilityGranted = true,
                               .EventTapActive = true};
        return answers;
    }
    std::string LastStatusLine() const {
        return platform_.Calls("UpdateMenuState").back().args[0]["StatusText"].get<std::string>();
    }
};

TEST_F(BackgroundTest, PermissionPollReportsChangesOnly) {
    Build();
    EventLog events(app_->Subscribe());
    app_->StartBackgroundWorkers();
    std::optional<nlohmann::json> first;
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            for (const auto& e : events.Drain())
                if (e.Type == "permissions") first = nlohmann::json::parse(*e.Data);
            return first.has_value();
        },
        1500ms));
    EXPECT_EQ((*first)["microphone_granted"], true);

    // An unchanged tick says nothing.
    const size_t polled = platform_.Calls("Permissions").size();
    ASSERT_TRUE(AdvanceUntil([&] { return platform_.Calls("Permissions").size() > polled; }, 1500ms));

    platform_.SetAnswers(Answers(false));
    std::vector<nlohmann::json> later;
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            for (const auto& e : events.Drain())
                if (e.Type == "permissions") later.push_back(nlohmann::json::parse(*e.Data));
            return !later.empty();
        },
        1500ms));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["microphone_granted"], false);
    EXPECT_EQ(later[0]["microphone_status"], "denied");
    ASSERT_TRUE(platform_.WaitFor(
        [](const platform::HeadlessRecord& r) {
            for (auto it = r.calls.rbegin(); it != r.calls.rend(); ++it)
                if (it->name == "UpdateMenuState")
                    return it->args[0]["StatusText"] == "Setup Needed · Check Permissions";
            return false;
        },
        kWait));
}

TEST_F(BackgroundTest, SessionChangesReachThePageAsState) {
    Build();
    EventLog events(app_->Subscribe());
    app_->StartBackgroundWorkers();
    const size_t polled = platform_.Calls("Session").size();
    ASSERT_TRUE(AdvanceUntil([&] { return platform_.Calls("Session").size() > polled; }, 1500ms));
    (void)events.Drain();

    // The desktop bound the trigger's shortcut after the start.
    platform::HeadlessAnswers answers = Answers(true);
    answers.session = {.session = "Wayland (KDE)",
                       .kind = "kde",
                       .desktopShortcut = true,
                       .triggerDescription = "Ctrl+Alt+Space",
                       .consent = "granted"};
    platform_.SetAnswers(answers);
    std::vector<nlohmann::json> states;
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            for (const auto& e : events.Drain()) {
                if (e.Type != "state") continue;
                const nlohmann::json state = nlohmann::json::parse(*e.Data);
                if (state["session"]["kind"] == "kde") states.push_back(state);
            }
            return !states.empty();
        },
        1500ms));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["session"]["trigger_description"], "Ctrl+Alt+Space");
    EXPECT_EQ(states[0]["session"]["consent"], "granted");

    // Withdrawn consent is a change of its own.
    answers.session.consent = "withdrawn";
    platform_.SetAnswers(answers);
    std::optional<nlohmann::json> withdrawn;
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            for (const auto& e : events.Drain())
                if (e.Type == "state") withdrawn = nlohmann::json::parse(*e.Data);
            return withdrawn.has_value();
        },
        1500ms));
    EXPECT_EQ((*withdrawn)["session"]["consent"], "withdrawn");
}

TEST_F(BackgroundTest, VersionChecksRunAtStartAndOnSchedule) {
    std::atomic<int> requests{0};
    orvane::testing::LoopbackServer policyServer;  // stops before what its handler uses goes
    policyServer.server().Get("/policy.json", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(R"({"latest_version": "1.3.0"})", "application/json");
    });
    policyServer.Start();
    ScopedEnv policy(versioncheck::kPolicyURLEnv, policyServer.url("/policy.json"));
    settings_.UpdateCheckPrompted = true;
    settings_.AutoCheckUpdates = true;
    Build();
    EventLog events(app_->Subscribe());
    app_->StartBackgroundWorkers();
    auto status = events.Next("version_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["mode"], "soft_update");
    EXPECT_EQ(requests.load(), 1);
    ASSERT_TRUE(AdvanceUntil([&] { return requests.load() >= 2; }, std::chrono::hours(6)));
    EXPECT_GE(clock_->Elapsed(), std::chrono::hours(6));
}

TEST_F(BackgroundTest, NoVersionCheckUntilTheUserAgreed) {
    std::atomic<int> requests{0};
    orvane::testing::LoopbackServer policyServer;  // stops before what its handler uses goes
    policyServer.server().Get("/policy.json", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("{}", "application/json");
    });
    policyServer.Start();
    ScopedEnv policy(versioncheck::kPolicyURLEnv, policyServer.url("/policy.json"));
    Build();
    app_->StartBackgroundWorkers();
    Advance(std::chrono::hours(7));
    app_.reset();
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(BackgroundTest, StartWarmsTheActiveLocalModel) {
    Build();
    EventLog events(app_->Subscribe());
    app_->StartBackgroundWorkers();
    ASSERT_TRUE(engine_->WaitForWarmups(1));
    EXPECT_EQ(engine_->warmups[0].ModelPath, (tmp_ / "models" / "ggml-base.en.bin").string());
    ASSERT_TRUE(
        events.Next("state", [](const auto& s) { return s["engine_status"]["model_loaded"] == "ggml-base.en.bin"; }));
    ASSERT_TRUE(platform_.WaitForCalls("UpdateMenuState", 1, kWait));
}

TEST_F(BackgroundTest, AModelFileCutShortIsToldOnce) {
    transcribe::SilenceWhisperLogs();
    const auto model = tmp_ / "models" / "ggml-base.en.bin";
    ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(model, {.multilingual = false}));
    std::filesystem::resize_file(model, std::filesystem::file_size(model) * 9 / 10);
    options_.LocalEngine = transcribe::NewLocalWhisperEngine();
    Build();
    const std::string error = "failed to load Whisper model ggml-base.en.bin";

    app_->WarmupActiveModel();
    ASSERT_EQ(HudCount(), 1u);
    EXPECT_EQ(HudCalls().back(), (Hud{"error", "Voice model could not be loaded"}));
    EXPECT_EQ(LastError(), error);
    // Later warm-ups (a settings change, a restart of the engine) say nothing more.
    const size_t shown = HudCount();
    app_->WarmupActiveModel();
    EXPECT_EQ(HudCount(), shown);

    // A dictation still reports its own failure.
    PressAndHold();
    HoldAndRelease();
    ASSERT_TRUE(WaitHud("error", "Transcription failed", shown));
    EXPECT_EQ(LastError(), error);

    // A complete copy in its place loads, and a later failure is told again.
    ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(model, {.multilingual = false}));
    app_->WarmupActiveModel();
    EXPECT_EQ(app_->RuntimeState().EngineStatus.ModelLoaded, "ggml-base.en.bin");
    app_->UnloadLocalModel();
    std::filesystem::resize_file(model, std::filesystem::file_size(model) / 2);
    const size_t before = HudCount();
    app_->WarmupActiveModel();
    ASSERT_EQ(HudCount(), before + 1);
    EXPECT_EQ(HudCalls().back(), (Hud{"error", "Voice model could not be loaded"}));
}

TEST_F(BackgroundTest, FirstRunPicksAnInstalledModelOrDownloads) {
    struct Case {
        const char* name;
        std::optional<std::string> noDownload;
        std::vector<std::string> installed;
        bool onboarded;
        const char* wantModel;
        bool downloads;
    };
    const Case cases[] = {
        {"other_model_installed", std::nullopt, {"ggml-small.bin"}, false, "ggml-small.bin", false},
        {"nothing_installed", std::nullopt, {}, false, "ggml-base.en.bin", true},
        {"opted_out", "1", {}, false, "ggml-base.en.bin", false},
        {"blank_opt_out_counts_as_unset", "  ", {}, false, "ggml-base.en.bin", true},
        {"onboarded", std::nullopt, {"ggml-small.bin"}, true, "ggml-base.en.bin", false},
    };
    std::atomic<int> downloads{0};
    orvane::testing::LoopbackServer mirror;  // stops before what its handler uses goes
    mirror.server().Get(R"(/models/(.+))", [&](const httplib::Request&, httplib::Response& res) {
        ++downloads;
        res.set_content(std::string(4096, 'm'), "application/octet-stream");
    });
    mirror.Start();
    ScopedEnv base("ORVANE_MODEL_BASE_URL", mirror.url("/models"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        for (const char* id : {"ggml-base.en.bin", "ggml-small.bin"}) RemoveModel(id);
        for (const auto& id : c.installed) InstallModel(id);
        ScopedEnv optOut("ORVANE_NO_AUTO_DOWNLOAD", c.noDownload);
        settings_.OnboardingCompleted = c.onboarded;
        options_ = Options{};
        options_.Clock = clock_;
        options_.Models.Catalogue = smallCatalogue();
        for (auto& spec : options_.Models.Catalogue) spec.SHA256.clear();
        const int before = downloads.load();
        const size_t warmed = engine_->warmups.size();
        Build();
        EventLog events(app_->Subscribe());
        app_->StartBackgroundWorkers();
        if (c.downloads) {
            ASSERT_TRUE(events.Next("model_progress", [](const auto& e) { return e.value("done", false); }));
            // The finished download of the active model is warmed up.
            ASSERT_TRUE(engine_->WaitForWarmups(warmed + 1));
        }
        app_.reset();  // joins the first-run worker
        EXPECT_EQ(downloads.load() - before, c.downloads ? 1 : 0);
        auto cfg = config::NewStore((tmp_ / "settings.json").string());
        ASSERT_TRUE(cfg);
        EXPECT_EQ((*cfg)->Get().LocalModelID, c.wantModel);
        RemoveModel("ggml-base.en.bin");
    }
}

TEST_F(BackgroundTest, FinishedDownloadOfAnotherModelIsNotWarmedUp) {
    orvane::testing::LoopbackServer mirror;
    mirror.server().Get(R"(/models/(.+))", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'm'), "application/octet-stream");
    });
    mirror.Start();
    ScopedEnv base("ORVANE_MODEL_BASE_URL", mirror.url("/models"));
    for (auto& spec : options_.Models.Catalogue) spec.SHA256.clear();
    Build();
    EventLog events(app_->Subscribe());
    ASSERT_TRUE(app_->ModelManager().StartDownload("ggml-small.bin"));
    ASSERT_TRUE(events.Next("model_progress", [](const auto& e) { return e.value("done", false); }));
    // The follow-up refreshes the menu and the state.
    ASSERT_TRUE(events.Next("state"));
    app_.reset();
    EXPECT_TRUE(engine_->warmups.empty());
}

TEST_F(BackgroundTest, DeletingTheActiveModelChoosesAReplacement) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        const char* active;
        const char* deleted;
        const char* want;
        bool unloads;
    };
    const Case cases[] = {
        {"base_en_wins",
         {"ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-small.bin"},
         "ggml-small.bin",
         "ggml-small.bin",
         "ggml-base.en.bin",
         true},
        {"first_in_list",
         {"ggml-small.bin", "ggml-tiny.bin"},
         "ggml-small.bin",
         "ggml-small.bin",
         "ggml-tiny.bin",
         true},
        {"none_left", {"ggml-base.en.bin"}, "ggml-base.en.bin", "ggml-base.en.bin", "ggml-base.en.bin", true},
        {"not_active",
         {"ggml-base.en.bin", "ggml-tiny.bin"},
         "ggml-base.en.bin",
         "ggml-tiny.bin",
         "ggml-base.en.bin",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        for (const auto& entry : std::filesystem::directory_iterator(tmp_ / "models"))
            std::filesystem::remove(entry.path());
        for (const auto& id : c.installed) InstallModel(id);
        settings_.LocalModelID = c.active;
        options_ = Options{};
        options_.Clock = clock_;
        options_.Models.Catalogue = smallCatalogue();
        const int closes = engine_->closes;
        Build();
        EventLog events(app_->Subscribe());
        ASSERT_TRUE(app_->ModelManager().Delete(c.deleted));
        app_->OnModelDeleted(c.deleted);
        EXPECT_EQ(app_->ConfigStore().Get().LocalModelID, c.want);
        EXPECT_EQ(engine_->closes - closes, c.unloads ? 1 : 0);
        ASSERT_TRUE(events.Next("state"));
        if (std::string(c.name) == "none_left") {
            EXPECT_EQ(LastStatusLine(), "Model Needed · Open Dashboard");
        }
    }
}

TEST_F(BackgroundTest, MicrophoneTestStreamsLevels) {
    Build();
    EventLog events(app_->Subscribe());
    ASSERT_TRUE(app_->StartMicTest());
    EXPECT_TRUE(app_->RuntimeState().MicTesting);
    ASSERT_TRUE(events.Next("state", [](const auto& s) { return s["mic_testing"] == true; }));
    const size_t hud = HudCount();
    ASSERT_TRUE(mic_->Emit({.Bands = {}, .RMS = 0.3f}));
    auto level = events.Next("levels");
    ASSERT_TRUE(level);
    EXPECT_FLOAT_EQ((*level)["rms"].get<float>(), 0.3f);
    EXPECT_EQ(HudCount(), hud);

    // A second request changes nothing.
    ASSERT_TRUE(app_->StartMicTest());
    EXPECT_EQ(mic_->devices.size(), 1u);

    app_->StopMicTest();
    EXPECT_FALSE(mic_->IsActive());
    EXPECT_FALSE(app_->RuntimeState().MicTesting);
    ASSERT_TRUE(events.Next("state", [](const auto& s) { return s["mic_testing"] == false; }));
}

TEST_F(BackgroundTest, MicrophoneTestGivesWayToDictation) {
    settings_.InputDeviceID = "abcd";
    Build();
    ASSERT_TRUE(app_->StartMicTest());
    PressAndHold();
    EXPECT_EQ(DictState(), "recording");
    EXPECT_FALSE(app_->RuntimeState().MicTesting);
    EXPECT_EQ(mic_->devices, (std::vector<std::string>{"abcd", "abcd"}));

    // During a dictation a test request is ignored without error.
    ASSERT_TRUE(app_->StartMicTest());
    EXPECT_EQ(mic_->devices.size(), 2u);
    EXPECT_FALSE(app_->RuntimeState().MicTesting);
}

TEST_F(BackgroundTest, MicrophoneTestFailureIsReported) {
    Build();
    mic_->failNext = "failed to initialize audio context";
    auto started = app_->StartMicTest();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "failed to initialize audio context");
    EXPECT_FALSE(app_->RuntimeState().MicTesting);
}

TEST_F(BackgroundTest, LaunchAtLoginFollowsTheSettingWhereAllowed) {
    struct Case {
        const char* name;
        std::string executable;
        std::optional<std::string> tmpdir;
        bool dataDirSet;
        bool setting;
        bool registered;
        std::optional<bool> want;  // the SetLaunchAtLogin call, if any
    };
    TempDir other;
    std::filesystem::create_directories(other / "tree" / "bin");
    orvane::testing::WriteFile(other / "tree" / "CMakeCache.txt", "");
    const std::string outside = (other / "installed" / "orvane").string();
    const Case cases[] = {
        {"register", outside, "/nonexistent-tmp", false, true, false, true},
        {"unregister", outside, "/nonexistent-tmp", false, false, true, false},
        {"in_step", outside, "/nonexistent-tmp", false, true, true, std::nullopt},
        {"data_dir_set", outside, "/nonexistent-tmp", true, true, false, std::nullopt},
        {"under_tmpdir", (other / "x" / "orvane").string(), other.path().string(), false, true, false, std::nullopt},
        {"under_tmp", "/tmp/o/orvane", "", false, true, false, std::nullopt},
        {"build_tree", (other / "tree" / "bin" / "orvane").string(), "/nonexistent-tmp", false, true, false,
         std::nullopt},
        {"unknown_executable", "", "/nonexistent-tmp", false, true, false, true},
    };
    ScopedEnv config("XDG_CONFIG_HOME", (tmp_ / "config").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.reset();
        std::filesystem::remove_all(tmp_ / "config");
        if (c.registered) orvane::testing::WriteFile(tmp_ / "config" / "autostart" / "org.brenwick.orvane.desktop", "");
        settings_.LaunchAtLogin = c.setting;
        options_ = Options{};
        options_.Clock = clock_;
        options_.Models.Catalogue = smallCatalogue();
        options_.Executable = c.executable;
        Build();
        const size_t before = platform_.Calls("SetLaunchAtLogin").size();
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        std::optional<ScopedEnv> noDataDir;
        if (!c.dataDirSet) noDataDir.emplace("ORVANE_DATA_DIR", std::nullopt);
        app_->SyncAutostart();
        // A settings change goes the same way.
        noDataDir.reset();
        auto calls = platform_.Calls("SetLaunchAtLogin");
        if (c.want) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().args[0], *c.want);
        } else {
            EXPECT_EQ(calls.size(), before);
        }
    }
}

TEST_F(BackgroundTest, SettingsChangeRegistersLaunchAtLoginWhereAllowed) {
    options_.Executable = "/opt/orvane/bin/orvane";
    Build();
    ScopedEnv config("XDG_CONFIG_HOME", (tmp_ / "config").string());
    ScopedEnv tmpdir("TMPDIR", "/nonexistent-tmp");
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.LaunchAtLogin = true; }).error);
    EXPECT_TRUE(platform_.Calls("SetLaunchAtLogin").empty());  // ORVANE_DATA_DIR is set
    {
        ScopedEnv noDataDir("ORVANE_DATA_DIR", std::nullopt);
        ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.LaunchAtLogin = false; }).error);
        ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Theme = "dark"; }).error);  // unchanged
    }
    const auto calls = platform_.Calls("SetLaunchAtLogin");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], false);
}

TEST_F(BackgroundTest, ShutdownEndsEveryWorker) {
    settings_.UpdateCheckPrompted = true;
    Build();
    app_->StartBackgroundWorkers();
    PressAndHold();
    app_->Shutdown();
    EXPECT_EQ(platform_.Calls("Quit").size(), 1u);
    EXPECT_FALSE(mic_->IsActive());
    EXPECT_EQ(DictState(), "idle");
    // The periodic workers have ended: destroying the App returns without advancing time.
    app_.reset();
}

}  // namespace
}  // namespace orvane::app::testing
