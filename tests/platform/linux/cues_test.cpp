/*
 * Checks the synthesized cue samples by measurement, with no sound server involved. Length, peak
 * and edge levels are read straight from the samples; pitch is estimated from zero crossings and
 * loudness from the RMS. Pitch checks compare parts of the cues or use a loose bound, so they
 * don't pin exact frequencies.
 */
#include "platform/linux/cues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace orvane::platform::desktop {
namespace {

// Sign changes per second over part of a signal: twice its frequency for a tone.
double crossingsPerSecond(std::span<const float> samples) {
    // Zero counts as non-negative, so a silent stretch adds no crossings of its own. A 1000 Hz
    // tone lasting 0.03 s crosses about 60 times, giving 2000.
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    return crossings * static_cast<double>(kCueRate) / static_cast<double>(samples.size());
}

double rms(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(CuesTest, NamesMapToCues) {
    EXPECT_EQ(CueFromName("start"), Cue::Start);
    EXPECT_EQ(CueFromName("stop"), Cue::Stop);
    EXPECT_EQ(CueFromName("error"), Cue::Error);
    // Matching is exact: a capital letter or a trailing space is enough to be refused.
    for (const char* other : {"", "Start", "tink", "pop", "start "}) EXPECT_EQ(CueFromName(other), std::nullopt);
}

TEST(CuesTest, EachCueIsShortQuietAndClickFree) {
    struct Case {
        Cue cue;
        double seconds;
    };
    for (const auto& c : std::vector<Case>{{Cue::Start, 0.09}, {Cue::Stop, 0.09}, {Cue::Error, 0.30}}) {
        SCOPED_TRACE(static_cast<int>(c.cue));
        const std::vector<float> samples = SynthesizeCue(c.cue);
        EXPECT_NEAR(static_cast<double>(samples.size()) / kCueRate, c.seconds, 0.002);
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::abs(s));
        EXPECT_NEAR(peak, kCueGain, 1e-6);  // played at a gain of 0.22
        // A cue that began or ended far from zero would make the speaker jump, heard as a click.
        EXPECT_LT(std::abs(samples.front()), 0.01);
        EXPECT_LT(std::abs(samples.back()), 0.01);
    }
}

TEST(CuesTest, StartRisesStopFallsErrorBuzzesTwice) {
    // Leaves out the middle third, so the early and late pitch are measured well apart. Only
    // numbers are returned, so passing a temporary vector is fine.
    auto thirds = [](const std::vector<float>& s) {
        const size_t third = s.size() / 3;
        return std::pair{crossingsPerSecond(std::span(s).first(third)), crossingsPerSecond(std::span(s).last(third))};
    };
    const auto [startEarly, startLate] = thirds(SynthesizeCue(Cue::Start));
    EXPECT_GT(startLate, startEarly * 1.4);
    const auto [stopEarly, stopLate] = thirds(SynthesizeCue(Cue::Stop));
    EXPECT_GT(stopEarly, stopLate * 1.4);

    const std::vector<float> error = SynthesizeCue(Cue::Error);
    const auto buzz = std::span(error).first(static_cast<size_t>(0.12 * kCueRate));
    // The cue lasts about 0.30 s with a buzz of 0.12 s at either end. The window from 0.125 to
    // 0.175 s lies inside the pause, clear of both, so its RMS must be exactly zero.
    const auto gap =
        std::span(error).subspan(static_cast<size_t>(0.125 * kCueRate), static_cast<size_t>(0.05 * kCueRate));
    const auto second = std::span(error).last(static_cast<size_t>(0.12 * kCueRate));
    // Low: far below the blips (a softened square wave crosses zero a few extra times).
    EXPECT_LT(crossingsPerSecond(buzz), 1000);
    EXPECT_LT(crossingsPerSecond(buzz), startEarly / 2);
    EXPECT_GT(rms(buzz), 0.05);
    EXPECT_EQ(rms(gap), 0);
    EXPECT_NEAR(rms(second), rms(buzz), 1e-6);

    EXPECT_GT(error.size(), SynthesizeCue(Cue::Start).size());
}

}  // namespace
}  // namespace orvane::platform::desktop
