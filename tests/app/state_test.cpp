// The App's runtime snapshot, event stream, settings changes, menu snapshot and
// menu actions.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app_fixture.h"
#include "base/utf8.h"
#include "support/loopback_server.h"

namespace orvane::app::testing {
namespace {

history::Entry entry(std::string text) {
    history::Entry out;
    out.Text = std::move(text);
    return out;
}

class StateTest : public AppFixture {
protected:
    // Drops the App so that a case can change the models folder, the settings and
    // the permissions before Rebuild.
    void DropApp(bool multilingualInstalled) {
        app_.reset();
        if (multilingualInstalled) {
            InstallModel("ggml-small.bin");
        } else {
            RemoveModel("ggml-small.bin");
        }
    }

    // A fresh App on the simulated clock and the small catalogue.
    void Rebuild() {
        options_ = Options{};
        options_.Clock = clock_;
        options_.Models.Catalogue = smallCatalogue();
        Build();
    }

    platform::MenuState LastMenu() const {
        const auto calls = platform_.Calls("UpdateMenuState");
        EXPECT_FALSE(calls.empty());
        const auto& m = calls.back().args[0];
        platform::MenuState menu;
        menu.StatusText = m["StatusText"];
        menu.LastPreview = m["LastPreview"];
        menu.TriggerKey = m["TriggerKey"];
        menu.CleanupMode = m["CleanupMode"];
        menu.Language = m["Language"];
        menu.LanguageUnlocked = m["LanguageUnlocked"];
        menu.ExperimentalFeatures = m["ExperimentalFeatures"];
        menu.LaunchAtLogin = m["LaunchAtLogin"];
        return menu;
    }
};

TEST_F(StateTest, RuntimeStateDescribesTheEngineAndModels) {
    struct Case {
        const char* name;
        const char* engine;
        bool multilingualInstalled;
        const char* wantEngineName;
        const char* wantModel;
        bool activeMultilingual;
        bool unlocked;
    };
    const Case cases[] = {
        {"local", "local", false, "local_whisper", "ggml-base.en.bin", false, false},
        {"local_multilingual_installed", "local", true, "local_whisper", "ggml-base.en.bin", false, true},
        {"cloud", "groq", false, "groq", "whisper-large-v3-turbo", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropApp(c.multilingualInstalled);
        settings_.Engine = c.engine;
        Rebuild();
        const app::RuntimeState state = app_->RuntimeState();
        EXPECT_EQ(state.DictationState, "idle");
        EXPECT_EQ(state.EngineStatus.EngineName, c.wantEngineName);
        EXPECT_EQ(state.EngineStatus.ModelLoaded, c.wantModel);
        EXPECT_TRUE(state.EngineStatus.Available);
        EXPECT_EQ(state.HasMultilingualModel, c.multilingualInstalled);
        EXPECT_EQ(state.ActiveModelMultilingual, c.activeMultilingual);
        EXPECT_EQ(state.LanguageMenuUnlocked, c.unlocked);
        EXPECT_TRUE(state.Permissions.MicrophoneGranted);
        EXPECT_EQ(state.VersionStatus.Mode, "ok");
        if (std::string(c.engine) != "local") {
            EXPECT_EQ(state.EngineStatus.Accelerated, "cloud");
        }
    }
}

TEST_F(StateTest, RuntimeStateJSONKeys) {
    app::RuntimeState state;
    state.DictationState = "idle";
    nlohmann::ordered_json quiet = state;
    std::vector<std::string> keys;
    for (const auto& [key, value] : quiet.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"dictation_state", "engine_status", "permissions", "session",
                                              "version_status", "mic_testing", "has_multilingual_model",
                                              "active_model_multilingual", "language_menu_unlocked"}));
    state.LastError = "Groq API key not configured";
    state.LastLatencyMs = 120;
    nlohmann::ordered_json full = state;
    auto it = full.begin();
    EXPECT_EQ((++it).key(), "last_error");
    EXPECT_EQ((++it).key(), "last_latency_ms");
    EXPECT_EQ(full["last_latency_ms"], 120);
}

TEST_F(StateTest, ASlowSubscriberMissesEventsAlone) {
    Build();
    auto slow = app_->Subscribe();
    auto fast = app_->Subscribe();
    std::vector<SSEEvent> seen;
    for (int i = 0; i < 40; ++i) {
        app_->RefreshModels();
        SSEEvent event;
        ASSERT_EQ(fast->Pop(event, kWait), EventQueue::PopStatus::Event);
        seen.push_back(event);
    }
    EXPECT_EQ(slow->Size(), EventQueue::kCapacity);
    SSEEvent first;
    ASSERT_EQ(slow->Pop(first, 0ns), EventQueue::PopStatus::Event);
    // One payload, shared by every subscriber.
    EXPECT_EQ(first.Data.get(), seen.front().Data.get());
    EXPECT_EQ(first.Type, "state");

    app_->Unsubscribe(fast);
    EXPECT_TRUE(fast->IsClosed());
    app_->RefreshModels();
    SSEEvent after;
    EXPECT_EQ(fast->Pop(after, 0ns), EventQueue::PopStatus::Closed);
}

TEST_F(StateTest, UpdateConfigAppliesTheNewSettings) {
    Build();
    EventLog events(app_->Subscribe());
    const size_t looks = platform_.Calls("SetTriggerKey").size();
    auto result = app_->UpdateConfig([](config::Config& cfg) {
        cfg.TriggerKey = "ctrl_right";
        cfg.HudPosition = "hidden";
        cfg.Theme = "light";
        cfg.HoldDelayMs = 300;
        cfg.HistoryLimit = -5;  // repaired
    });
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.config.HistoryLimit, 10);
    EXPECT_EQ(app_->ConfigStore().Get(), result.config);
    EXPECT_EQ(platform_.Calls("SetTriggerKey").back().args[0], "ctrl_right");
    EXPECT_EQ(platform_.Calls("SetHudPosition").back().args[0], "hidden");
    EXPECT_EQ(platform_.Calls("SetAppearance").back().args, nlohmann::ordered_json::array({"light", "glass"}));
    EXPECT_EQ(LastMenu().StatusText, "Ready · Hold Right Ctrl · base.en");

    // "config_updated" then "state".
    auto first = events.queue();
    SSEEvent event;
    ASSERT_EQ(first->Pop(event, kWait), EventQueue::PopStatus::Event);
    EXPECT_EQ(event.Type, "config_updated");
    EXPECT_EQ(nlohmann::json::parse(*event.Data)["trigger_key"], "ctrl_right");
    ASSERT_EQ(first->Pop(event, kWait), EventQueue::PopStatus::Event);
    EXPECT_EQ(event.Type, "state");

    // The look is pushed on every update, changed or not.
    ASSERT_FALSE(app_->UpdateConfig([](config::Config&) {}).error);
    EXPECT_EQ(platform_.Calls("SetTriggerKey").size(), looks + 2);

    // The trigger machine uses the new hold delay at once.
    TriggerDown();
    Advance(299ms);
    EXPECT_EQ(DictState(), "idle");
    Advance(1ms);
    EXPECT_EQ(DictState(), "recording");
}

TEST_F(StateTest, UpdateConfigWriteFailureChangesNothing) {
    Build();
    writeModelFile(tmp_ / "extra" / "ggml-small.bin");
    EventLog events(app_->Subscribe());
    const config::Config before = app_->ConfigStore().Get();
    const size_t looks = platform_.Calls("SetTriggerKey").size();
    // A folder where the temporary file goes makes the write fail.
    std::filesystem::create_directories(tmp_ / "settings.json.tmp");
    auto result = app_->UpdateConfig([&](config::Config& cfg) {
        cfg.TriggerKey = "fn";
        cfg.ModelSearchDirs = {(tmp_ / "extra").string()};
    });
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.config, before);
    EXPECT_EQ(app_->ConfigStore().Get(), before);
    EXPECT_EQ(platform_.Calls("SetTriggerKey").size(), looks);
    EXPECT_TRUE(events.Drain().empty());
    // The folders of the failed change are not searched.
    EXPECT_FALSE(app_->ModelManager().IsInstalled("ggml-small.bin"));
}

TEST_F(StateTest, LanguageChangesKeepTheActiveModelUsable) {
    struct Case {
        const char* name;
        bool multilingualInstalled;
        std::function<void(App&)> change;
        const char* wantLanguage;
        const char* wantModel;
    };
    const Case cases[] = {
        {"de_with_multilingual", true, [](App& app) { app.UpdateConfig([](config::Config& c) { c.Language = "de"; }); },
         "de", "ggml-small.bin"},
        {"de_without_multilingual", false,
         [](App& app) { app.UpdateConfig([](config::Config& c) { c.Language = "de"; }); }, "de", "ggml-base.en.bin"},
        {"auto_counts_as_other", true,
         [](App& app) { app.UpdateConfig([](config::Config& c) { c.Language = "auto"; }); }, "auto", "ggml-small.bin"},
        {"menu_trims_and_lowers", true, [](App& app) { app.SelectLanguageFromMenu("  DE "); }, "de", "ggml-small.bin"},
        {"menu_empty_is_auto", false, [](App& app) { app.SelectLanguageFromMenu("   "); }, "auto", "ggml-base.en.bin"},
        {"en_keeps_model", true, [](App& app) { app.SelectLanguageFromMenu("en"); }, "en", "ggml-base.en.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropApp(c.multilingualInstalled);
        Rebuild();
        c.change(*app_);
        const config::Config cfg = app_->ConfigStore().Get();
        EXPECT_EQ(cfg.Language, c.wantLanguage);
        EXPECT_EQ(cfg.LocalModelID, c.wantModel);
    }
}

TEST_F(StateTest, EngineSwitchUnloadsAndWarmsTheLocalModel) {
    Build();
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Engine = "groq"; }).error);
    ASSERT_TRUE(engine_->WaitForCloses(1));
    EXPECT_EQ(app_->RuntimeState().EngineStatus.EngineName, "groq");

    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Engine = "local"; }).error);
    ASSERT_TRUE(engine_->WaitForWarmups(1));
    EXPECT_EQ(engine_->warmups[0].ModelPath, (tmp_ / "models" / "ggml-base.en.bin").string());
    EXPECT_TRUE(engine_->warmups[0].UseGPU);
    EXPECT_TRUE(engine_->warmups[0].Prompt.empty());

    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.UseGPU = false; }).error);
    ASSERT_TRUE(engine_->WaitForWarmups(2));
    EXPECT_FALSE(engine_->warmups[1].UseGPU);

    ASSERT_FALSE(app_->UpdateConfig([&](config::Config& c) { c.ModelSearchDirs = {(tmp_ / "x").string()}; }).error);
    ASSERT_TRUE(engine_->WaitForWarmups(3));

    // Settings that leave the model alone start neither.
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Theme = "dark"; }).error);
    app_.reset();
    EXPECT_EQ(engine_->warmups.size(), 3u);
    EXPECT_EQ(engine_->closes, 1 + 1);  // the switch, then the App's own end
}

TEST_F(StateTest, EnablingUpdateChecksStartsOneCheck) {
    std::mutex mu;
    std::condition_variable arrived;
    int requests = 0;
    // Declared after what its handler uses, so that it stops first.
    orvane::testing::LoopbackServer policyServer;
    policyServer.server().Get("/policy.json", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(mu);
            ++requests;
        }
        arrived.notify_all();
        res.set_content(R"({"latest_version": "1.2.2"})", "application/json");
    });
    policyServer.Start();
    auto waitRequests = [&](int count) {
        std::unique_lock lock(mu);
        return arrived.wait_for(lock, kWait, [&] { return requests >= count; });
    };
    ScopedEnv policy(versioncheck::kPolicyURLEnv, policyServer.url("/policy.json"));
    Build();
    // Automatic checks are on by default; agreeing to them completes the pair.
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.AutoCheckUpdates = true; }).error);
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.UpdateCheckPrompted = true; }).error);
    ASSERT_TRUE(waitRequests(1));
    // Saving other settings while both stay on starts none; turning one off and on again does.
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.Theme = "dark"; }).error);
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.AutoCheckUpdates = false; }).error);
    ASSERT_FALSE(app_->UpdateConfig([](config::Config& c) { c.AutoCheckUpdates = true; }).error);
    ASSERT_TRUE(waitRequests(2));
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, 2);
}

TEST_F(StateTest, MenuStatusLine) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> settings;
        bool microphone;
        bool accessibility;
        bool multilingualInstalled;
        const char* want;
    };
    const Case cases[] = {
        {"ready", [](config::Config&) {}, true, true, false, "Ready · Hold Ctrl · base.en"},
        {"language_unlocked", [](config::Config& c) { c.Language = "de"; }, true, true, true,
         "Ready · Hold Ctrl · base.en · DE"},
        {"fn", [](config::Config& c) { c.TriggerKey = "fn"; }, true, true, false, "Ready · Hold Fn · base.en"},
        {"left", [](config::Config& c) { c.TriggerKey = "ctrl_left"; }, true, true, false,
         "Ready · Hold Left Ctrl · base.en"},
        {"option", [](config::Config& c) { c.TriggerKey = "option_right"; }, true, true, false,
         "Ready · Hold Right Option · base.en"},
        {"cloud", [](config::Config& c) { c.Engine = "openai"; }, true, true, false, "Ready · Hold Ctrl · openai · EN"},
        {"cloud_auto",
         [](config::Config& c) {
             c.Engine = "custom";
             c.Language = "auto";
         },
         true, true, false, "Ready · Hold Ctrl · custom · AUTO"},
        {"no_microphone", [](config::Config& c) { c.LocalModelID = "ggml-small.bin"; }, false, true, false,
         "Setup Needed · Check Permissions"},
        {"no_accessibility", [](config::Config&) {}, true, false, false, "Setup Needed · Check Permissions"},
        {"no_model", [](config::Config& c) { c.LocalModelID = "ggml-tiny.bin"; }, true, true, false,
         "Model Needed · Open Dashboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropApp(c.multilingualInstalled);
        settings_ = TestSettings();
        c.settings(settings_);
        SetPermissions(c.microphone, c.microphone ? "authorized" : "denied", c.accessibility);
        Rebuild();
        app_->RefreshModels();
        const platform::MenuState menu = LastMenu();
        EXPECT_EQ(menu.StatusText, c.want);
        EXPECT_EQ(menu.TriggerKey, settings_.TriggerKey);
        EXPECT_EQ(menu.Language, settings_.Language);
        EXPECT_FALSE(menu.LaunchAtLogin);
    }
}

TEST_F(StateTest, MenuPreviewsTheLastDictation) {
    Build();
    app_->RefreshModels();
    EXPECT_EQ(LastMenu().LastPreview, "");
    const std::string forty = "Grüße aus Köln, wir sehen uns später!!!!";  // 40 code points
    ASSERT_EQ(base::CodePointCount(forty), 40u);
    ASSERT_FALSE(app_->HistoryStore().Add(0, entry("  " + forty + "  ")).error);
    app_->RefreshModels();
    EXPECT_EQ(LastMenu().LastPreview, "Grüße aus Köln, wir sehen uns spät…");
    ASSERT_FALSE(app_->HistoryStore().Add(0, entry(" short one ")).error);
    app_->RefreshModels();
    EXPECT_EQ(LastMenu().LastPreview, "short one");
}

TEST_F(StateTest, MenuActionsChangeSettings) {
    Build();
    platform_.Events().RaiseSelectTrigger("option_right");
    platform_.Events().RaiseSelectCleanup("clean");
    platform_.Events().RaiseToggleAutostart(true);
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    config::Config cfg = app_->ConfigStore().Get();
    EXPECT_EQ(cfg.TriggerKey, "option_right");
    EXPECT_EQ(cfg.CleanupMode, "clean");
    EXPECT_TRUE(cfg.LaunchAtLogin);
    // A run with its own data folder never touches the login registration.
    EXPECT_TRUE(platform_.Calls("SetLaunchAtLogin").empty());

    app_->SelectTriggerFromMenu("bogus");
    EXPECT_EQ(app_->ConfigStore().Get().TriggerKey, "ctrl_either");
    platform_.Events().RaiseSelectLanguage("FR");
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    EXPECT_EQ(app_->ConfigStore().Get().Language, "fr");
}

TEST_F(StateTest, CopyLastDictationCopiesTheNewestText) {
    Build();
    app_->CopyLastDictation();
    EXPECT_TRUE(platform_.Calls("CopyToClipboard").empty());
    ASSERT_FALSE(app_->HistoryStore().Add(0, entry("older")).error);
    ASSERT_FALSE(app_->HistoryStore().Add(0, entry("newest text")).error);
    platform_.Events().RaiseCopyLast();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    EXPECT_EQ(platform_.Record().clipboard, "newest text");
    EXPECT_EQ(HudCalls().back(), (Hud{"success", "Copied last dictation"}));
    const size_t shown = HudCount();
    Advance(1100ms);
    ASSERT_TRUE(WaitHud("hidden", "", shown));
}

TEST_F(StateTest, DashboardAndQuitFromTheDesktop) {
    Build();
    app_->SetDashboardURL("http://127.0.0.1:4242/?token=abc");
    platform_.Events().RaiseOpenDashboard();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    EXPECT_EQ(platform_.Calls("OpenDashboard").at(0).args[0], "http://127.0.0.1:4242/?token=abc");

    PressAndHold();
    platform_.Events().RaiseRequestQuit();
    ASSERT_TRUE(platform_.DrainEvents(kWait));
    EXPECT_EQ(platform_.Calls("Quit").size(), 1u);
    EXPECT_FALSE(mic_->IsActive());
    EXPECT_EQ(DictState(), "idle");
    EXPECT_GE(engine_->closes, 1);
    // Nothing starts once the program is ending.
    TriggerUp();
    PressAndHold();
    EXPECT_EQ(DictState(), "idle");
}

}  // namespace
}  // namespace orvane::app::testing
