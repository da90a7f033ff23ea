// The capture opened at the trigger press, on the stand-in microphone: what each step
// does to the microphone, late and overlapping news of presses, and the hand-over to
// the recording that keeps a press.
#include "app/press_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"

namespace orvane::app::testing {
namespace {

struct Step {
    std::string what;  // "open <press>", "discard <press>", "pending", "settle", "keep", "stop", "close", "fail <text>"
    std::string want;  // the step's answer: "true"/"false", "kept"/"none"/"error <text>", or "" for none
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    bool active;    // the microphone records at the end
    size_t starts;  // Start calls made on it
};

std::string run(PressCapture& capture, FakeMicrophone& mic, FakeMicrophone::Control& control, const std::string& what) {
    std::istringstream in(what);
    std::string verb, arg;
    in >> verb;
    std::getline(in >> std::ws, arg);
    auto answer = [](bool b) { return std::string(b ? "true" : "false"); };
    if (verb == "open") return answer(capture.Open(std::stoull(arg), "mic"));
    if (verb == "discard") return answer(capture.Discard(std::stoull(arg)));
    if (verb == "pending") return answer(capture.DiscardPending());
    if (verb == "settle") {
        capture.Settle();
        return "";
    }
    if (verb == "keep") {
        auto kept = capture.Keep({});
        if (!kept) return "error " + kept.error().Message();
        return *kept ? "kept" : "none";
    }
    if (verb == "stop") {
        (void)mic.Stop();
        return "";
    }
    if (verb == "close") {
        capture.Close();
        return "";
    }
    EXPECT_EQ(verb, "fail");
    control.failNext = arg;
    return "";
}

TEST(PressCaptureTest, StepsAndTheMicrophone) {
    const Case cases[] = {
        {"a kept press keeps the stream Settle opened",
         {{"open 1", "true"}, {"settle", ""}, {"keep", "kept"}},
         true,
         1},
        {"keeping opens the stream itself when no Settle ran", {{"open 1", "true"}, {"keep", "kept"}}, true, 1},
        {"a press given up closes its stream",
         {{"open 1", "true"}, {"settle", ""}, {"discard 1", "true"}, {"settle", ""}, {"keep", "none"}},
         false,
         1},
        {"a press given up before any Settle costs nothing",
         {{"open 1", "true"}, {"discard 1", "false"}, {"settle", ""}, {"keep", "none"}},
         false,
         0},
        {"news of an older or given-up press comes too late",
         {{"discard 2", "false"}, {"open 2", "false"}, {"open 1", "false"}, {"settle", ""}, {"keep", "none"}},
         false,
         0},
        {"giving up another press leaves the waiting one",
         {{"open 3", "true"}, {"settle", ""}, {"discard 2", "false"}, {"keep", "kept"}},
         true,
         1},
        {"a newer press closes the older stream before opening its own",
         {{"open 1", "true"}, {"settle", ""}, {"open 2", "true"}, {"settle", ""}, {"keep", "kept"}},
         true,
         2},
        {"a refused recording gives up the waiting press",
         {{"open 1", "true"}, {"settle", ""}, {"pending", "true"}, {"settle", ""}, {"pending", "false"}},
         false,
         1},
        {"a failed open is the recording's failure and is not retried",
         {{"fail failed to open microphone capture device (err=5)", ""},
          {"open 1", "true"},
          {"settle", ""},
          {"settle", ""},
          {"keep", "error failed to open microphone capture device (err=5)"}},
         false,
         1},
        {"a stream stopped from elsewhere is not handed over",
         {{"open 1", "true"}, {"settle", ""}, {"stop", ""}, {"keep", "none"}},
         false,
         1},
        {"after a keep the recording owns the stream",
         {{"open 1", "true"}, {"keep", "kept"}, {"discard 1", "false"}, {"pending", "false"}, {"settle", ""}},
         true,
         1},
        {"closing ends the stream and every later press",
         {{"open 1", "true"}, {"settle", ""}, {"close", ""}, {"open 2", "false"}, {"settle", ""}, {"keep", "none"}},
         false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<FakeMicrophone::Control>();
        FakeMicrophone mic(control);
        PressCapture capture(mic);
        for (const Step& step : c.steps) EXPECT_EQ(run(capture, mic, *control, step.what), step.want) << step.what;
        EXPECT_EQ(control->IsActive(), c.active);
        EXPECT_EQ(control->devices.size(), c.starts);
    }
}

TEST(PressCaptureTest, LevelsReachTheRecordingOnlyOnceItKeepsThePress) {
    auto control = std::make_shared<FakeMicrophone::Control>();
    FakeMicrophone mic(control);
    PressCapture capture(mic);
    ASSERT_TRUE(capture.Open(1, "mic"));
    capture.Settle();
    std::vector<float> heard;
    ASSERT_TRUE(control->Emit({.Bands = {}, .RMS = 0.1f}));
    ASSERT_EQ(capture.Keep([&](const audio::Levels& levels) { heard.push_back(levels.RMS); }), true);
    ASSERT_TRUE(control->Emit({.Bands = {}, .RMS = 0.2f}));
    EXPECT_EQ(heard, std::vector<float>{0.2f});
}

TEST(PressCaptureTest, DestroyingItClosesAStreamNobodyKept) {
    auto control = std::make_shared<FakeMicrophone::Control>();
    FakeMicrophone mic(control);
    {
        PressCapture capture(mic);
        ASSERT_TRUE(capture.Open(1, "mic"));
        capture.Settle();
        ASSERT_TRUE(control->IsActive());
    }
    EXPECT_FALSE(control->IsActive());
}

// The recording waits for its press's stream while the sound server is slow, whether a
// Settle or the recording itself is opening it.
TEST(PressCaptureTest, KeepWaitsForAnOpenUnderWay) {
    auto control = std::make_shared<FakeMicrophone::Control>();
    control->holdStarts = true;
    FakeMicrophone mic(control);
    PressCapture capture(mic);
    ASSERT_TRUE(capture.Open(1, "mic"));
    auto settled = std::async(std::launch::async, [&] { capture.Settle(); });
    ASSERT_TRUE(control->WaitForHeldStart());
    auto kept = std::async(std::launch::async, [&] { return capture.Keep({}); });
    control->ReleaseStart();
    settled.get();
    auto result = kept.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(control->IsActive());
    EXPECT_EQ(control->devices.size(), 1u);
}

// A cancel while the recording waits for its press's stream does not take the press
// from it: the recording, stale by then, stops the stream itself.
TEST(PressCaptureTest, ACancelLeavesThePressThatARecordingKeeps) {
    auto control = std::make_shared<FakeMicrophone::Control>();
    control->holdStarts = true;
    FakeMicrophone mic(control);
    PressCapture capture(mic);
    ASSERT_TRUE(capture.Open(1, "mic"));
    auto kept = std::async(std::launch::async, [&] { return capture.Keep({}); });
    ASSERT_TRUE(control->WaitForHeldStart());  // Keep opens the stream itself
    EXPECT_FALSE(capture.DiscardPending());
    EXPECT_FALSE(capture.Discard(1));
    control->ReleaseStart();
    auto result = kept.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(control->IsActive());
}

}  // namespace
}  // namespace orvane::app::testing
