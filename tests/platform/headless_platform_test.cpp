/*
 * Drives a HeadlessPlatform through its interface and checks the record it keeps. An async call
 * goes into both calls and pending; RunMainLoop then moves it from pending to applied, in order,
 * until it reaches a Quit. Sync queries are answered on the spot and never become pending. Events
 * travel the other way, from Events() to the callbacks given to SetCallbacks. Tests that run the
 * loop on a second thread use WaitFor with a predicate over the record, so they need no sleeps.
 */
#include "platform/headless_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync_points.h"
#include "support/temp_dir.h"

namespace orvane::platform {
namespace {

using nlohmann::ordered_json;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using testing::Counter;
using testing::kWait;

std::vector<std::string> names(const std::vector<RecordedCall>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
}

// Makes every async call once, in slot order.
void callEveryAsyncOperation(Platform& p) {
    // The order here must match kAsyncNames, since tests compare the recorded names with that list
    // element by element. An extra call also changes the total of 12 that the main loop test waits
    // for.
    p.OpenDashboard("http://127.0.0.1:1/?token=t");
    p.OpenExternalURL("https://example.org/");
    p.OpenPrivacyPane("microphone");
    p.PlayCue("start", true);
    p.RequestAccessibilityPermission();
    p.SetAppearance("dark", "classic");
    p.SetHudPosition("top");
    p.SetTriggerKey("ctrl_right");
    // The braces zero all bands, so a test can tell the one set band from the rest. 0.5 has an
    // exact binary form, which lets the test compare it with == after its trip through JSON.
    HudBands bands{};
    bands[4] = 0.5f;
    p.UpdateHud("recording", "title", "sub", bands, 7);
    p.UpdateMenuState(MenuState{.StatusText = "Ready", .TriggerKey = "fn", .LaunchAtLogin = true});
}

// Shared by the tests that inspect calls; without recordCalls the calls, pending and applied lists
// stay empty.
const HeadlessOptions kRecorded{.executable = std::nullopt, .recordCalls = true};

const std::vector<std::string> kAsyncNames = {
    "OpenDashboard", "OpenExternalURL", "OpenPrivacyPane", "PlayCue",   "RequestAccessibilityPermission",
    "SetAppearance", "SetHudPosition",  "SetTriggerKey",   "UpdateHud", "UpdateMenuState",
};

TEST(HeadlessPlatformTest, RecordsAsyncCallsWithArgumentsAndNeverAppliesThemWithoutTheLoop) {
    HeadlessPlatform p(kRecorded);
    callEveryAsyncOperation(p);
    p.Quit();

    auto record = p.Record();
    auto want = kAsyncNames;
    // Quit is recorded like the other async calls, so eleven names are expected.
    want.push_back("Quit");
    EXPECT_EQ(names(record.calls), want);
    // No loop has run, so the queue still holds exactly what was called, in the same order.
    EXPECT_EQ(record.pending, record.calls);
    EXPECT_TRUE(record.applied.empty());
    EXPECT_FALSE(record.loopRunning);

    EXPECT_EQ(p.Calls("SetAppearance")[0].args, ordered_json::array({"dark", "classic"}));
    EXPECT_EQ(p.Calls("PlayCue")[0].args, ordered_json::array({"start", true}));
    // The arguments keep the parameter order: three texts, the bands as a nested array of nine,
    // then the number.
    const auto hud = p.Calls("UpdateHud")[0].args;
    EXPECT_EQ(hud.size(), 5u);
    EXPECT_EQ(hud[0], "recording");
    EXPECT_EQ(hud[1], "title");
    EXPECT_EQ(hud[2], "sub");
    EXPECT_EQ(hud[3].size(), 9u);
    EXPECT_EQ(hud[3][4].get<float>(), 0.5f);
    EXPECT_EQ(hud[3][0].get<float>(), 0.0f);
    EXPECT_EQ(hud[4], 7);
    const auto menu = p.Calls("UpdateMenuState")[0].args[0];
    EXPECT_EQ(menu["StatusText"], "Ready");
    EXPECT_EQ(menu["TriggerKey"], "fn");
    EXPECT_EQ(menu["LaunchAtLogin"], true);
    EXPECT_EQ(menu["Permissions"]["microphone_status"], "");
}

TEST(HeadlessPlatformTest, MainLoopAppliesQueuedWorkInOrderAndRunsUntilQuit) {
    HeadlessPlatform p(kRecorded);
    p.SetTriggerKey("fn");
    p.OpenDashboard("http://127.0.0.1:1/");

    // The loop blocks its thread until Quit, so it gets one of its own; the future becoming ready
    // is the proof that RunMainLoop returned.
    auto loop = std::async(std::launch::async, [&] { p.RunMainLoop("http://127.0.0.1:1/"); });
    // Both conditions matter: loopRunning alone could be seen while the two calls queued before
    // the start are still waiting.
    ASSERT_TRUE(p.WaitFor([](const HeadlessRecord& r) { return r.loopRunning && r.pending.empty(); }, kWait));
    EXPECT_EQ(names(p.Record().applied), (std::vector<std::string>{"SetTriggerKey", "OpenDashboard"}));

    // While the loop runs, calls from other threads are applied in the order made.
    std::jthread worker([&] { callEveryAsyncOperation(p); });
    worker.join();
    // Joining the worker only proves that the calls were made; the loop thread applies them later.
    // The 12 are the 2 queued before the start plus the 10 from the worker.
    ASSERT_TRUE(p.WaitFor([](const HeadlessRecord& r) { return r.applied.size() == 12; }, kWait));
    // A zero wait just polls: the loop has drained its queue and must still be running.
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    p.Quit();
    ASSERT_EQ(loop.wait_for(kWait), std::future_status::ready);
    auto record = p.Record();
    EXPECT_FALSE(record.loopRunning);
    std::vector<std::string> want = {"SetTriggerKey", "OpenDashboard"};
    want.insert(want.end(), kAsyncNames.begin(), kAsyncNames.end());
    want.push_back("Quit");
    EXPECT_EQ(names(record.applied), want);

    // After the loop ended, async calls are recorded and stay queued.
    p.SetHudPosition("bottom");
    EXPECT_EQ(names(p.Record().pending), std::vector<std::string>{"SetHudPosition"});
}

// Quit takes its place in the queue rather than jumping it. From SetHudPosition, Quit, PlayCue the
// loop applies the first two and returns, leaving PlayCue pending.
TEST(HeadlessPlatformTest, QuitBeforeTheLoopEndsItAfterTheEarlierWork) {
    HeadlessPlatform p(kRecorded);
    p.SetHudPosition("hidden");
    p.Quit();
    p.PlayCue("stop", true);
    p.RunMainLoop("");  // returns: Quit was already queued
    auto record = p.Record();
    EXPECT_EQ(names(record.applied), (std::vector<std::string>{"SetHudPosition", "Quit"}));
    EXPECT_EQ(names(record.pending), std::vector<std::string>{"PlayCue"});
}

TEST(HeadlessPlatformTest, SyncQueriesAnswerInlineWithNeutralResults) {
    HeadlessPlatform p(kRecorded);
    EXPECT_EQ(p.ActiveAppName(), "");
    EXPECT_EQ(p.CursorContext(), platform::CursorContext{});
    EXPECT_FALSE(p.IsProperNoun("Berlin"));
    EXPECT_FALSE(p.IsProperNoun(""));
    EXPECT_EQ(p.InjectText("hello", true, true, 160, false), InjectFailed);
    const auto perm = p.Permissions();
    EXPECT_EQ(perm, (PermissionStatus{.MicrophoneStatus = "not_determined"}));
    // Unlike RequestAccessibilityPermission this is not queued work, which the empty pending list
    // below confirms.
    p.RequestMicrophonePermission();

    auto record = p.Record();
    // Queries are recorded too, repeats included: IsProperNoun appears once per call.
    EXPECT_EQ(names(record.calls),
              (std::vector<std::string>{"ActiveAppName", "CursorContext", "IsProperNoun", "IsProperNoun", "InjectText",
                                        "Permissions", "RequestMicrophonePermission"}));
    EXPECT_TRUE(record.pending.empty());
    EXPECT_EQ(p.Calls("InjectText")[0].args, ordered_json::array({"hello", true, true, 160, false}));
}

TEST(HeadlessPlatformTest, ConfiguredAnswers) {
    HeadlessPlatform p(kRecorded);
    HeadlessAnswers answers;
    answers.activeAppName = "Editor";
    answers.cursorContext = {.Available = true, .AppName = "Editor", .BeforeCursor = "Hello ", .CaretOffset = 6};
    answers.properNouns = {"Berlin"};
    answers.injectResult = InjectTyped;
    answers.permissions = {.MicrophoneGranted = true, .MicrophoneStatus = "authorized", .AccessibilityGranted = true};
    p.SetAnswers(answers);
    EXPECT_EQ(p.ActiveAppName(), "Editor");
    EXPECT_EQ(p.CursorContext(), answers.cursorContext);
    EXPECT_TRUE(p.IsProperNoun("Berlin"));
    // The lookup is case-sensitive.
    EXPECT_FALSE(p.IsProperNoun("berlin"));
    EXPECT_EQ(p.InjectText("x", false, false, 0, true), InjectTyped);
    EXPECT_EQ(p.Permissions(), answers.permissions);
}

// The variable is compared as text, not read as a number or a truth value: "1" suppresses the
// copy, while "01" and "true" do not. A suppressed copy still returns true and is still recorded,
// so the caller sees no difference.
TEST(HeadlessPlatformTest, ClipboardHonoursOnlyExactlyOne) {
    const std::pair<std::string, bool> cases[] = {{"1", false}, {"true", true}, {"01", true}};
    for (const auto& [value, copies] : cases) {
        // Set before the platform is built and held for the whole pass, so the value is in force
        // both at construction and at the copy.
        ScopedEnv env("ORVANE_NO_CLIPBOARD", value);
        HeadlessPlatform p(kRecorded);
        EXPECT_TRUE(p.CopyToClipboard("dictated text")) << value;
        EXPECT_EQ(p.Record().clipboard, copies ? "dictated text" : "") << value;
        EXPECT_EQ(p.Calls("CopyToClipboard").size(), 1u) << value;
    }
}

TEST(HeadlessPlatformTest, LaunchAtLoginWritesTheAutostartEntry) {
    TempDir tmp;
    // Points the autostart folder into the temporary directory, so the test leaves the real user's
    // login entries alone.
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "config").string());
    HeadlessPlatform p(HeadlessOptions{.executable = "/usr/bin/orvane", .recordCalls = true});
    EXPECT_FALSE(p.IsLaunchAtLogin());
    ASSERT_TRUE(p.SetLaunchAtLogin(true));
    EXPECT_TRUE(p.IsLaunchAtLogin());
    EXPECT_TRUE(std::filesystem::exists(tmp / "config/autostart/org.brenwick.orvane.desktop"));
    ASSERT_TRUE(p.SetLaunchAtLogin(false));
    EXPECT_FALSE(p.IsLaunchAtLogin());

    // An empty path, as opposed to nullopt, makes enabling fail with an error instead of writing
    // an entry.
    HeadlessPlatform unknown(HeadlessOptions{.executable = ""});
    auto r = unknown.SetLaunchAtLogin(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "cannot find executable path");
    // The failed call belongs to the other platform object, so it is missing from this record.
    EXPECT_EQ(names(p.Record().calls),
              (std::vector<std::string>{"IsLaunchAtLogin", "SetLaunchAtLogin", "IsLaunchAtLogin", "SetLaunchAtLogin",
                                        "IsLaunchAtLogin"}));
}

TEST(HeadlessPlatformTest, WithoutARecordNothingIsKeptAndQuitStillEndsTheLoop) {
    HeadlessPlatform p;
    // A hundred rounds make 1000 async calls and 200 queries, yet calls and pending must stay
    // empty. The clipboard text and loopRunning are state, not history, and are kept even so.
    for (int i = 0; i < 100; ++i) {
        callEveryAsyncOperation(p);
        (void)p.Permissions();
        (void)p.ActiveAppName();
    }
    ASSERT_TRUE(p.CopyToClipboard("dictated text"));
    auto record = p.Record();
    EXPECT_TRUE(record.calls.empty());
    EXPECT_TRUE(record.pending.empty());
    EXPECT_EQ(record.clipboard, "dictated text");

    // A Quit before the loop ends it at once; one while it runs ends it too.
    p.Quit();
    // This run uses up the queued Quit; otherwise the next run would return at once too.
    p.RunMainLoop("");
    auto loop = std::async(std::launch::async, [&] { p.RunMainLoop(""); });
    ASSERT_TRUE(p.WaitFor([](const HeadlessRecord& r) { return r.loopRunning; }, kWait));
    callEveryAsyncOperation(p);
    EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    p.Quit();
    ASSERT_EQ(loop.wait_for(kWait), std::future_status::ready);
    record = p.Record();
    EXPECT_FALSE(record.loopRunning);
    EXPECT_TRUE(record.applied.empty());
}

TEST(HeadlessPlatformTest, RaisedEventsFollowTheDeliveryRules) {
    HeadlessPlatform p(kRecorded);
    std::mutex mu;
    std::vector<std::string> queued;
    std::set<std::thread::id> queuedThreads;
    std::set<std::thread::id> menuThreads;
    Counter menuDone;
    Callbacks cb;
    // Runs on a delivery thread, so the lock guards both containers against the test thread. The
    // thread id is kept to show where each event arrived.
    auto onQueue = [&](std::string event) {
        std::lock_guard lock(mu);
        queued.push_back(std::move(event));
        queuedThreads.insert(std::this_thread::get_id());
    };
    cb.OnTriggerDown = [&] { onQueue("down"); };
    cb.OnTriggerUp = [&] { onQueue("up"); };
    cb.OnForceCancel = [&](const std::string& reason) { onQueue(reason); };
    cb.OnSelectCleanup = [&](const std::string&) {
        {
            std::lock_guard lock(mu);
            menuThreads.insert(std::this_thread::get_id());
        }
        menuDone.Add();
    };
    // This callback has a result, which RaiseOtherKeyDown hands straight back to its caller.
    cb.OnOtherKeyDown = [](bool isEscape) { return isEscape; };
    p.SetCallbacks(cb);

    p.Events().RaiseTriggerDown();
    p.Events().RaiseForceCancel("wake");
    p.Events().RaiseTriggerUp();
    p.Events().RaiseSelectCleanup("raw");
    EXPECT_TRUE(p.Events().RaiseOtherKeyDown(true));
    p.Events().RaiseMouseDown();  // no callback: dropped
    // The checks below need every raised event delivered, the menu selection included, hence the
    // count of 1 right after.
    ASSERT_TRUE(p.DrainEvents(kWait));
    EXPECT_EQ(menuDone.Get(), 1);

    std::lock_guard lock(mu);
    // Different kinds of queued event share one order, the order raised, and one thread. That
    // thread is neither the menu callback's nor the caller's.
    EXPECT_EQ(queued, (std::vector<std::string>{"down", "wake", "up"}));
    EXPECT_EQ(queuedThreads.size(), 1u);
    EXPECT_EQ(menuThreads.size(), 1u);
    EXPECT_NE(*queuedThreads.begin(), *menuThreads.begin());
    EXPECT_FALSE(queuedThreads.contains(std::this_thread::get_id()));
    // Raising events is not a platform call and leaves no trace in the record.
    EXPECT_EQ(names(p.Record().calls), std::vector<std::string>{"SetCallbacks"});
}

TEST(HeadlessPlatformTest, CallsFromManyThreadsAreAllRecordedAndWaitable) {
    HeadlessPlatform p(kRecorded);
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&p, t] {
            // The title carries the thread number and the last argument the call's index, so each
            // queued entry can be traced to its origin.
            for (int i = 0; i < kEach; ++i) p.UpdateHud("recording", std::to_string(t), "", HudBands{}, i);
        });
    }
    ASSERT_TRUE(p.WaitForCalls("UpdateHud", kThreads * kEach, kWait));
    // Clearing the vector joins the threads.
    threads.clear();

    // Each thread's calls keep their order among the queued work.
    auto pending = p.Record().pending;
    ASSERT_EQ(pending.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int64_t> next(kThreads, 0);
    for (const auto& call : pending) {
        const int t = std::stoi(call.args[1].get<std::string>());
        // Threads may interleave freely, but each one's indices must run 0, 1, 2 without a gap:
        // entries (0,0), (1,0), (0,1) pass, leaving next[0] at 2 and next[1] at 1.
        EXPECT_EQ(call.args[4].get<int64_t>(), next[t]++);
    }
    // No Quit was made, so the wait runs out and reports false.
    EXPECT_FALSE(p.WaitForCalls("Quit", 1, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace orvane::platform
