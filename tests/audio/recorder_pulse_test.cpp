// Capture through the test services' PulseAudio server. Each test plays into a
// null sink of its own and records its monitor, so tests running side by side do
// not hear each other; tests of the default device only look at what any source gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/device_id.h"
#include "audio/recorder.h"
#include "audio/speech.h"
#include "pulse_helpers.h"
#include "support/temp_dir.h"

namespace orvane::audio {
namespace {

using orvane::audio::testing::BusySource;
using orvane::audio::testing::defaultSource;
using orvane::audio::testing::LevelLog;
using orvane::audio::testing::NullSink;
using orvane::audio::testing::ownClients;
using orvane::audio::testing::PrivateServer;
using orvane::audio::testing::pulseServer;
using orvane::audio::testing::readWAV;
using orvane::audio::testing::runCommand;
using orvane::audio::testing::shellQuote;
using orvane::audio::testing::sourceOfOwnStream;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

class RecorderPulseTest : public ::testing::Test {
protected:
    void SetUp() override { ORVANE_REQUIRE_PULSE(); }

    TempDir tmp_;
};

std::vector<float> sine(double hz, float amplitude, size_t n) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) {
        samples[i] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16'000));
    }
    return samples;
}

// The meter's next bands from the previous ones and a window's RMS, as the
// capture computes them, for checking reports taken from a real capture.
std::array<float, 9> nextBands(const std::array<float, 9>& previous, float rms, size_t window) {
    float level = std::min(std::pow(6.5f * rms, 0.72f), 1.0f);
    std::array<float, 9> bands{};
    for (int j = 0; j < 9; ++j) {
        float v = level * (1.0f - 0.14f * static_cast<float>(std::abs(j - 4)));
        if (static_cast<size_t>(j) == window % 9) v = std::min(1.18f * v, 1.0f);
        bands[j] = 0.55f * previous[j] + 0.45f * v;
    }
    return bands;
}

// A 16 kHz float sink needs no conversion, so the capture holds the played
// samples exactly, with the meter reporting once per 160 of them.
TEST_F(RecorderPulseTest, CapturesAPlayedToneExactlyAndMetersIt) {
    NullSink sink(16'000, 1);
    ASSERT_TRUE(sink.ok());
    const std::vector<float> tone = sine(440, 0.5f, 16'000);
    WriteFile(tmp_ / "tone.wav", EncodeWAV16k(tone));

    auto recorder = NewRecorder();
    LevelLog log;
    ASSERT_TRUE(recorder->Start(sink.monitorId(), log.Handler()));
    EXPECT_TRUE(recorder->IsActive());
    EXPECT_EQ(sourceOfOwnStream(), sink.monitor());
    ASSERT_TRUE(log.WaitFor(5));
    ASSERT_TRUE(sink.Play(tmp_ / "tone.wav"));
    ASSERT_TRUE(log.WaitFor(log.Reports().size() + 30));
    Recording recording = recorder->Stop();
    EXPECT_FALSE(recorder->IsActive());
    const std::vector<float>& got = recording.Samples;

    // What the server plays is the 16-bit file, scaled back by 1/32768.
    auto first = std::find_if(got.begin(), got.end(), [](float x) { return x != 0; });
    ASSERT_NE(first, got.end());
    ASSERT_GT(first - got.begin(), 0);
    auto start = static_cast<size_t>(first - got.begin()) - 1;  // the tone begins with sin(0) = 0
    ASSERT_GE(got.size(), start + tone.size());
    std::string wav = EncodeWAV16k(tone);
    for (size_t i = 0; i < tone.size(); ++i) {
        int16_t pcm;
        std::memcpy(&pcm, wav.data() + 44 + 2 * i, 2);
        ASSERT_EQ(got[start + i], static_cast<float>(pcm) / 32768.0f) << "sample " << i;
    }
    EXPECT_TRUE(
        std::all_of(got.begin() + static_cast<long>(start + tone.size()), got.end(), [](float x) { return x == 0; }));

    // One report per full window, none after Stop; each follows from the last.
    std::vector<Levels> reports = log.Reports();
    ASSERT_EQ(reports.size(), got.size() / 160);
    std::array<float, 9> bands{};
    for (size_t k = 0; k < reports.size(); ++k) {
        double sum = 0;
        for (size_t i = 160 * k; i < 160 * (k + 1); ++i) sum += static_cast<double>(got[i]) * got[i];
        ASSERT_NEAR(reports[k].RMS, std::sqrt(sum / 160), 1e-6) << "window " << k;
        bands = nextBands(bands, reports[k].RMS, k);
        ASSERT_EQ(reports[k].Bands, bands) << "window " << k;
    }
    // Inside the tone a window's RMS is the sine's, 0.5 / sqrt(2).
    size_t middle = (start + tone.size() / 2) / 160;
    EXPECT_NEAR(reports[middle].RMS, 0.5 / std::numbers::sqrt2, 0.005);
    EXPECT_EQ(reports.front().RMS, 0.0f);

    // About 100 reports a second: never more than the time allows, and most of it
    // captured (the start and the stop each cost a little).
    double seconds = std::chrono::duration<double>(recording.Duration).count();
    EXPECT_LE(static_cast<double>(reports.size()), seconds * 100 + 5);
    EXPECT_GE(static_cast<double>(reports.size()), seconds * 100 * 0.5);

    // A later recording on the same recorder leaves the first handler alone.
    LevelLog later;
    ASSERT_TRUE(recorder->Start(sink.monitorId(), later.Handler()));
    ASSERT_TRUE(later.WaitFor(20));
    recorder->Stop();
    EXPECT_EQ(log.Reports().size(), reports.size());
}

// Speech through a 48 kHz stereo sink, so through the server's resampling: the
// speech found in the capture lasts as long as the speech in the file played.
TEST_F(RecorderPulseTest, CapturedSpeechLastsAsLongAsThePlayedSpeech) {
    NullSink sink(48'000, 2);
    ASSERT_TRUE(sink.ok());
    auto wav = tmp_ / "speech.wav";
    auto spoken = runCommand("espeak-ng -w " + shellQuote(wav.string()) +
                             " 'Hold the key, speak, and let go. The text appears where you type.'");
    ASSERT_EQ(spoken.status, 0) << "espeak-ng failed";
    int rate = 0;
    std::vector<float> played = readWAV(wav, rate);
    ASSERT_GT(rate, 0);
    ASSERT_GT(played.size(), static_cast<size_t>(rate));
    // Room for the margins on both sides, as the capture has.
    played.insert(played.begin(), static_cast<size_t>(rate) / 2, 0.0f);
    played.insert(played.end(), static_cast<size_t>(rate) / 2, 0.0f);
    PreparedSpeech want = PrepareSpeech(played, rate);
    ASSERT_TRUE(want.SpeechFound);

    auto recorder = NewRecorder();
    LevelLog log;
    ASSERT_TRUE(recorder->Start(sink.monitorId(), log.Handler()));
    ASSERT_TRUE(log.WaitFor(30));
    ASSERT_TRUE(sink.Play(wav));
    ASSERT_TRUE(log.WaitFor(log.Reports().size() + 40));
    Recording recording = recorder->Stop();

    PreparedSpeech got = PrepareSpeech(recording.Samples, 16'000);
    ASSERT_TRUE(got.SpeechFound);
    double want_seconds = static_cast<double>(want.Samples.size()) / rate;
    double got_seconds = static_cast<double>(got.Samples.size()) / 16'000;
    EXPECT_NEAR(got_seconds, want_seconds, 0.06) << "3 windows of 20 ms";
    EXPECT_GT(got_seconds, 2.0);
}

TEST_F(RecorderPulseTest, StopRightAfterStart) {
    auto recorder = NewRecorder();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(recorder->Start("", nullptr));
        Recording recording = recorder->Stop();
        EXPECT_FALSE(recorder->IsActive());
        EXPECT_GT(recording.Duration.count(), 0);
        double seconds = std::chrono::duration<double>(recording.Duration).count();
        EXPECT_LE(static_cast<double>(recording.Samples.size()), seconds * 16'000 + 160);
    }
}

TEST_F(RecorderPulseTest, SecondStartFailsAndTheFirstGoesOn) {
    auto recorder = NewRecorder();
    LevelLog first;
    ASSERT_TRUE(recorder->Start("", first.Handler()));
    ASSERT_TRUE(first.WaitFor(5));

    LevelLog second;
    auto again = recorder->Start("", second.Handler());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "recorder already active");
    EXPECT_TRUE(recorder->IsActive());

    size_t seen = first.Reports().size();
    ASSERT_TRUE(first.WaitFor(seen + 10));
    Recording recording = recorder->Stop();
    EXPECT_GE(recording.Samples.size(), (seen + 10) * 160);
    EXPECT_TRUE(second.Reports().empty());
}

// Identifiers that are malformed or name no source open the default source.
TEST_F(RecorderPulseTest, BadIdentifiersFallBackToTheDefaultSource) {
    std::string absent = encodeDeviceId(deviceIdOf("orvane.no.such.source"));
    std::string bad_pair = absent;
    bad_pair[2] = 'x';
    const std::string ids[] = {"", absent.substr(0, 511), bad_pair, absent, "zz"};
    const std::string want = defaultSource();
    ASSERT_FALSE(want.empty());
    auto recorder = NewRecorder();
    for (const auto& id : ids) {
        auto started = recorder->Start(id, nullptr);
        ASSERT_TRUE(started) << started.error().Message();
        EXPECT_EQ(sourceOfOwnStream(), want) << id;
        recorder->Stop();
    }
}

// The explicit server address reaches the same server as the default one.
TEST_F(RecorderPulseTest, ExplicitServerAddress) {
    auto recorder = NewRecorder(pulseServer());
    LevelLog log;
    ASSERT_TRUE(recorder->Start("", log.Handler()));
    ASSERT_TRUE(log.WaitFor(3));
    recorder->Stop();
}

TEST_F(RecorderPulseTest, ListsSinkMonitorsWhenThereIsNoRealInput) {
    auto sources = nlohmann::json::parse(runCommand("pactl -f json list sources").out, nullptr, false);
    ASSERT_TRUE(sources.is_array());
    for (const auto& s : sources) {
        if (s["properties"].value("device.class", "") != "monitor") {
            GTEST_SKIP() << "the server has a real input (" << s.value("name", "") << "); monitors are not listed";
        }
    }
    NullSink sink(48'000, 2);
    ASSERT_TRUE(sink.ok());

    auto devices = ListInputDevices();
    ASSERT_TRUE(devices) << devices.error().Message();
    auto mine =
        std::find_if(devices->begin(), devices->end(), [&](const DeviceInfo& d) { return d.ID == sink.monitorId(); });
    ASSERT_NE(mine, devices->end());
    EXPECT_EQ(mine->Name, "Monitor of " + sink.name());
    EXPECT_FALSE(mine->IsDefault);

    const std::string default_id = encodeDeviceId(deviceIdOf(defaultSource()));
    int defaults = 0;
    for (const auto& d : *devices) {
        ASSERT_EQ(d.ID.size(), 512u);
        EXPECT_EQ(d.IsDefault, d.ID == default_id) << d.Name;
        defaults += d.IsDefault ? 1 : 0;
    }
    EXPECT_EQ(defaults, 1);
    EXPECT_TRUE(nlohmann::json(*devices).is_array());

    // The caller's array bounds the list.
    ov_audio_device one[1];
    EXPECT_EQ(ov_audio_list_devices(nullptr, one, 1), 1);
    EXPECT_EQ(std::string(one[0].id_hex), devices->front().ID);
}

// A server without any source: the start fails with the open error (after the
// default-device retry for a known-looking identifier) and leaves no client
// behind; listing gives an empty list, not an error.
TEST_F(RecorderPulseTest, ServerWithoutSources) {
    PrivateServer server(tmp_ / "pulse", "");
    ASSERT_TRUE(server.ok());
    auto recorder = NewRecorder(server.address());
    const std::string ids[] = {"", encodeDeviceId(deviceIdOf("gone.monitor"))};
    for (const auto& id : ids) {
        auto started = recorder->Start(id, nullptr);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().Message(), "failed to open microphone capture device (err=5)");  // no such entity
        EXPECT_FALSE(recorder->IsActive());
        EXPECT_EQ(ownClients(server.address()), 0);
    }
    auto devices = ListInputDevices(server.address());
    ASSERT_TRUE(devices) << devices.error().Message();
    EXPECT_EQ(nlohmann::json(*devices).dump(), "[]");
}

// A chosen source that is listed but cannot be opened (it already serves as many
// recordings as the server allows) is tried once more as the default source; when
// the default is that same source, the start fails with the server's error and
// leaves nothing open.
TEST_F(RecorderPulseTest, ChosenSourceThatFailsToOpenFallsBackToTheDefault) {
    PrivateServer server(tmp_ / "pulse",
                         "load-module module-null-sink sink_name=chosen rate=16000 channels=1 format=float32le\n"
                         "load-module module-null-sink sink_name=other rate=16000 channels=1 format=float32le\n"
                         "set-default-source other.monitor\n");
    ASSERT_TRUE(server.ok());
    BusySource busy(server.address(), "chosen.monitor");
    ASSERT_GT(busy.streams(), 0u);
    ASSERT_EQ(busy.refusal(), PA_ERR_TOOLARGE);
    const std::string chosen = encodeDeviceId(deviceIdOf("chosen.monitor"));
    auto devices = ListInputDevices(server.address());
    ASSERT_TRUE(devices) << devices.error().Message();
    EXPECT_TRUE(std::any_of(devices->begin(), devices->end(), [&](const DeviceInfo& d) { return d.ID == chosen; }));

    auto recorder = NewRecorder(server.address());
    LevelLog log;
    auto started = recorder->Start(chosen, log.Handler());
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(sourceOfOwnStream(server.address()), "other.monitor");
    EXPECT_TRUE(log.WaitFor(5));
    recorder->Stop();

    ASSERT_EQ(
        runCommand("pactl --server=" + shellQuote(server.address()) + " set-default-source chosen.monitor").status, 0);
    started = recorder->Start(chosen, nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "failed to open microphone capture device (err=18)");  // too large
    EXPECT_FALSE(recorder->IsActive());
    EXPECT_EQ(ownClients(server.address()), 1) << "only the client holding the source";
}

// A server that dies mid-recording: Stop still returns what was captured.
TEST_F(RecorderPulseTest, ServerGoneDuringRecording) {
    PrivateServer server(tmp_ / "pulse",
                         "load-module module-null-sink sink_name=s norewinds=1\nset-default-source s.monitor\n");
    ASSERT_TRUE(server.ok());
    auto recorder = NewRecorder(server.address());
    LevelLog log;
    ASSERT_TRUE(recorder->Start("", log.Handler()));
    ASSERT_TRUE(log.WaitFor(10));
    server.Kill();
    Recording recording = recorder->Stop();
    EXPECT_GE(recording.Samples.size(), 10u * 160);
    EXPECT_FALSE(recorder->IsActive());

    auto again = recorder->Start("", nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "failed to initialize audio context");
}

}  // namespace
}  // namespace orvane::audio
