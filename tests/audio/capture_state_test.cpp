/*
 * Feeds sample blocks to captureSamples on a CaptureState held in memory and checks its two
 * results: the level report sent to the callback and the buffer that keeps the samples. A report
 * comes after every 160 samples, whatever the block sizes, and its nine bands carry smoothing over
 * from the window before, so expected values depend on what was fed earlier. The buffer tests
 * switch the callback off or preset the counters to reach growth steps and the capacity ceiling.
 */
#include "audio/capture_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace orvane::audio {
namespace {

struct Report {
    std::vector<float> bands;
    float rms;
};

// A capture state fed directly, as the audio thread would, recording every level report.
class Capture {
public:
    // The buffer comes from malloc because it is later resized with realloc and released with
    // free. The state keeps this object's address as its user value, so a copied or moved Capture
    // would leave reports going to the old one; hence the deleted copies.
    Capture() {
        state_.capacity = kInitialCapacity;
        state_.samples = static_cast<float*>(std::malloc(kInitialCapacity * sizeof(float)));
        state_.callback = [](uintptr_t user, const float* bands, int32_t count, float rms) {
            reinterpret_cast<Capture*>(user)->reports.push_back({std::vector<float>(bands, bands + count), rms});
        };
        state_.user = reinterpret_cast<uintptr_t>(this);
    }
    // Frees whatever pointer the state holds now, which after growth may differ from the one
    // allocated in the constructor.
    ~Capture() { std::free(state_.samples); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void Feed(const std::vector<float>& samples) { captureSamples(state_, samples.data(), samples.size()); }
    void FeedConstant(float value, uint64_t n) { Feed(std::vector<float>(n, value)); }

    CaptureState& state() { return state_; }
    std::vector<Report> reports;

private:
    CaptureState state_;
};

// 0.65^0.72, the level of a window of samples at 0.1.
constexpr float kLevelAtTenth = 0.733345f;

TEST(LevelMeterTest, OneWindowOfConstantTenth) {
    Capture c;
    c.FeedConstant(0.1f, 160);
    ASSERT_EQ(c.reports.size(), 1u);
    const Report& r = c.reports[0];
    EXPECT_NEAR(r.rms, 0.1f, 1e-6);
    ASSERT_EQ(r.bands.size(), 9u);
    EXPECT_NEAR(r.bands[4], 0.45f * kLevelAtTenth, 1e-5);
    // The first window (counter 0) lifts band 0 by 18 %.
    EXPECT_NEAR(r.bands[0], 0.45f * 1.18f * 0.44f * kLevelAtTenth, 1e-5);
    // Band weights fall by 0.14 for each step away from band 4. The 0.45 is the new window's share
    // in the smoothing; the other 0.55 applies to the previous bands, which are still zero here.
    const float factors[9] = {0.44f, 0.58f, 0.72f, 0.86f, 1.0f, 0.86f, 0.72f, 0.58f, 0.44f};
    for (int j = 1; j < 9; ++j) EXPECT_NEAR(r.bands[j], 0.45f * factors[j] * kLevelAtTenth, 1e-5) << j;
}

// Four silent windows advance the counter to 4 but leave the bands at zero, so the lift falls on
// band 4 with no history mixed in: 0.45 * 1.18 * 0.733345 is about 0.3894.
TEST(LevelMeterTest, CentreBandLiftedInFifthWindow) {
    Capture c;
    c.FeedConstant(0.0f, 4 * 160);
    c.FeedConstant(0.1f, 160);
    ASSERT_EQ(c.reports.size(), 5u);
    EXPECT_NEAR(c.reports[4].bands[4], 0.45f * 1.18f * kLevelAtTenth, 1e-5);
}

TEST(LevelMeterTest, LiftTravelsLeftToRightAndWraps) {
    Capture c;
    // Twenty windows wrap the lift twice: windows 9 and 18 both land on band 0 again.
    c.FeedConstant(0.1f, 20 * 160);
    ASSERT_EQ(c.reports.size(), 20u);
    // A model of the smoothing in double precision, lifting band k % 9 in window k.
    const double level = std::pow(0.65, 0.72);
    std::vector<double> bands(9, 0.0);
    for (size_t k = 0; k < c.reports.size(); ++k) {
        for (int j = 0; j < 9; ++j) {
            double v = level * (1 - 0.14 * std::abs(j - 4));
            // The cap has no effect at this level, since 1.18 * 0.7333 is about 0.865.
            if (j == static_cast<int>(k % 9)) v = std::min(1.18 * v, 1.0);
            bands[j] = 0.55 * bands[j] + 0.45 * v;
            EXPECT_NEAR(c.reports[k].bands[j], bands[j], 1e-5) << "window " << k << " band " << j;
        }
    }
}

TEST(LevelMeterTest, FullScaleLiftIsCappedAtOne) {
    Capture c;
    c.FeedConstant(0.0f, 4 * 160);
    c.FeedConstant(1.0f, 160);
    ASSERT_EQ(c.reports.size(), 5u);
    EXPECT_FLOAT_EQ(c.reports[4].rms, 1.0f);
    // At full scale the lifted value would be 1.18; capped to 1 it gives 0.45, where an uncapped
    // lift would give 0.531.
    EXPECT_FLOAT_EQ(c.reports[4].bands[4], 0.45f);
}

TEST(LevelMeterTest, WindowSpansCallbacks) {
    Capture c;
    c.FeedConstant(0.1f, 100);
    c.FeedConstant(0.1f, 59);
    EXPECT_TRUE(c.reports.empty());
    // The blocks of 100 and 59 leave the window one sample short, so this single sample completes
    // it.
    c.FeedConstant(0.1f, 1);
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_NEAR(c.reports[0].rms, 0.1f, 1e-6);

    Capture split;
    split.FeedConstant(0.2f, 100);
    split.FeedConstant(0.2f, 60);
    ASSERT_EQ(split.reports.size(), 1u);
    EXPECT_EQ(split.state().window_fill, 0u);
    EXPECT_EQ(split.state().written, 160u);
}

TEST(LevelMeterTest, SilenceDecaysBandsByTheSmoothingFactor) {
    Capture c;
    c.FeedConstant(0.3f, 160);
    c.FeedConstant(0.0f, 5 * 160);
    ASSERT_EQ(c.reports.size(), 6u);
    for (size_t k = 1; k < c.reports.size(); ++k) {
        EXPECT_EQ(c.reports[k].rms, 0.0f);
        // Silence adds nothing, so what remains is 0.55 times the previous value. Exact comparison
        // works because both sides do the same float multiplication.
        for (int j = 0; j < 9; ++j) EXPECT_EQ(c.reports[k].bands[j], 0.55f * c.reports[k - 1].bands[j]);
    }
}

// A broken source may deliver NaN, infinities or values far beyond full scale. The
// meter reads NaN as silence and clips the rest, and it recovers at the next window;
// the samples themselves are kept as they came.
TEST(LevelMeterTest, SamplesOutOfRangeKeepTheMeterInRange) {
    Capture c;
    std::vector<float> broken(160, std::nanf(""));
    broken[0] = INFINITY;
    broken[1] = -INFINITY;
    broken[2] = 1e30f;
    c.Feed(broken);
    c.FeedConstant(0.1f, 160);
    ASSERT_EQ(c.reports.size(), 2u);
    // The three clipped samples count as 1 each in the sum of squares and the 157 NaNs as 0,
    // giving sqrt(3 / 160), about 0.137.
    EXPECT_NEAR(c.reports[0].rms, std::sqrt(3.0f / 160), 1e-6);
    EXPECT_NEAR(c.reports[1].rms, 0.1f, 1e-6);
    for (const Report& r : c.reports) {
        for (float band : r.bands) {
            EXPECT_GE(band, 0.0f);
            EXPECT_LE(band, 1.0f);
        }
    }
    EXPECT_TRUE(std::isnan(c.state().samples[3]));
    EXPECT_EQ(c.state().samples[2], 1e30f);
}

TEST(LevelMeterTest, NoCallbackAndEmptyInput) {
    Capture c;
    c.state().callback = nullptr;
    c.FeedConstant(0.5f, 1000);
    // 1000 samples make six full windows and 40 left over; windows are counted even with no
    // callback set.
    EXPECT_EQ(c.state().window_counter, 6u);
    EXPECT_EQ(c.state().window_fill, 40u);
    captureSamples(c.state(), nullptr, 10);
    captureSamples(c.state(), c.state().samples, 0);
    EXPECT_EQ(c.state().written, 1000u);
}

TEST(CaptureBufferTest, KeepsSamplesInOrderAcrossGrowth) {
    Capture c;
    c.state().callback = nullptr;
    std::vector<float> chunk(160'000);
    for (int part = 0; part < 4; ++part) {
        // The values stay below 640,000, well under 2^24, so each index is held exactly in a float
        // and a lost or shifted sample would show up.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(part * chunk.size() + i);
        c.Feed(chunk);
    }
    EXPECT_EQ(c.state().written, 640'000u);
    EXPECT_EQ(c.state().capacity, 960'000u);
    for (uint64_t i = 0; i < c.state().written; i += 997) ASSERT_EQ(c.state().samples[i], static_cast<float>(i));
}

TEST(CaptureBufferTest, GrowthSteps) {
    struct Case {
        uint64_t written, capacity, n, want_capacity;
    };
    const Case cases[] = {
        {0, 480'000, 480'000, 480'000},             // fits exactly: no growth
        {480'000, 480'000, 1, 960'000},             // doubles
        {0, 480'000, 2'000'000, 2'160'000},         // doubling too small: needed + 160,000
        {19'199'999, 19'199'999, 1, 38'399'998},    // last doubling below the ceiling
        {19'200'000, 19'200'000, 160, 19'200'000},  // at the ceiling: no more growth
    };
    for (const Case& tc : cases) {
        Capture c;
        c.state().callback = nullptr;
        // Presets the state instead of feeding millions of samples. The buffer must really have
        // this capacity, since captureSamples writes from the preset position on; the contents
        // before it are left unset and are not checked.
        c.state().samples = static_cast<float*>(std::realloc(c.state().samples, tc.capacity * sizeof(float)));
        c.state().capacity = tc.capacity;
        c.state().written = tc.written;
        c.FeedConstant(0.25f, tc.n);
        EXPECT_EQ(c.state().capacity, tc.want_capacity) << tc.written << "+" << tc.n;
        // In the ceiling case 19,200,160 samples are wanted but the count stays at 19,200,000: the
        // new 160 are dropped.
        EXPECT_EQ(c.state().written, std::min(tc.written + tc.n, tc.want_capacity));
    }
}

TEST(CaptureBufferTest, StopsAtTheCeilingAndDropsTheRest) {
    Capture c;
    std::vector<float> second(16'000, 0.01f);
    for (int i = 0; i < 2100; ++i) c.Feed(second);  // 35 minutes
    // The ceiling is compared with the current capacity, not the next one, so a buffer of
    // 15,360,000, still under 19,200,000, doubles once more and then stays. Of 33,600,000 samples
    // fed, the last 2,880,000 are dropped.
    EXPECT_EQ(c.state().capacity, 30'720'000u);
    EXPECT_EQ(c.state().written, 30'720'000u);
    EXPECT_EQ(c.state().samples[c.state().written - 1], 0.01f);
    // The meter keeps running over dropped samples.
    EXPECT_EQ(c.reports.size(), 2100u * 100u);
}

}  // namespace
}  // namespace orvane::audio
