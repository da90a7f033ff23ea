// The dashboard's microphone test on the real program and a real sound server: a
// tone played into the chosen input reaches the page's meter as "levels" events.
#include <cmath>
#include <numbers>

#include "audio/speech.h"
#include "program/program_fixture.h"
#include "pulse_helpers.h"

namespace orvane::program::testing {
namespace {

using Json = nlohmann::ordered_json;
using orvane::audio::testing::NullSink;
using orvane::audio::testing::pulseServer;

class MicrophoneTestTest : public ProgramTest {};

TEST_F(MicrophoneTestTest, APlayedToneReachesTheMeterAndStopEndsIt) {
    ORVANE_REQUIRE_PULSE();
    NullSink sink(16'000, 1);
    ASSERT_TRUE(sink.ok());
    std::vector<float> tone(16'000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16'000));
    }
    orvane::testing::WriteFile(dir_ / "tone.wav", audio::EncodeWAV16k(tone));

    Start();
    Json settings = Get("/api/settings").JSON();
    settings["input_device_id"] = sink.monitorId();
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
    auto events = OpenEvents();
    ASSERT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "state"; }).has_value());

    Reply started = Post("/api/audio/test/start", "");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.JSON(), Json({{"testing", true}}));
    ASSERT_TRUE(events->WaitFor(
        [](const StreamItem& item) { return item.type == "state" && Json::parse(item.data)["mic_testing"] == true; }));
    // Silence first: the sink plays nothing yet.
    auto quiet = events->WaitFor([](const StreamItem& item) { return item.type == "levels"; });
    ASSERT_TRUE(quiet.has_value());
    EXPECT_LT(Json::parse(quiet->data)["rms"].get<double>(), 0.01);

    ASSERT_TRUE(sink.Play(dir_ / "tone.wav"));
    // The first loud report may cover the tone's start only; the next lies inside the
    // tone, where a report's RMS is the sine's, 0.5 / sqrt(2).
    const auto isLevels = [](const StreamItem& item) { return item.type == "levels"; };
    auto onset = events->WaitFor([](const StreamItem& item) {
        return item.type == "levels" && Json::parse(item.data)["rms"].get<double>() > 0.1;
    });
    ASSERT_TRUE(onset.has_value()) << "no level report of the played tone";
    auto inside = events->WaitFor(isLevels);
    ASSERT_TRUE(inside.has_value());
    EXPECT_NEAR(Json::parse(inside->data)["rms"].get<double>(), 0.5 / std::numbers::sqrt2, 0.02);

    Reply stopped = Post("/api/audio/test/stop", "");
    ASSERT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.JSON(), Json({{"testing", false}}));
    EXPECT_TRUE(events->WaitFor(
        [](const StreamItem& item) { return item.type == "state" && Json::parse(item.data)["mic_testing"] == false; }));
    EXPECT_EQ(Stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace orvane::program::testing
