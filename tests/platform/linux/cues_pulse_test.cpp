// The cues played through a real PulseAudio server (the test services' server):
// each test plays into a null sink of its own, made the player's default sink with
// PULSE_SINK, and listens on that sink's monitor.
#include <pulse/simple.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pulse_helpers.h"
#include "platform/linux/cues.h"
#include "support/temp_dir.h"

namespace orvane::platform::desktop {
namespace {

using audio::testing::NullSink;
using audio::testing::pulseServer;
using audio::testing::runCommand;
using namespace std::chrono_literals;

constexpr int kChunk = kCueRate / 100;  // 10 ms
constexpr double kLoud = 0.01;          // RMS of a 10 ms chunk that counts as sound

// Reads the sink's monitor in 10 ms chunks.
class Monitor {
public:
    explicit Monitor(const NullSink& sink) {
        const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32LE, .rate = kCueRate, .channels = 1};
        const pa_buffer_attr attr{.maxlength = static_cast<uint32_t>(-1),
                                  .tlength = static_cast<uint32_t>(-1),
                                  .prebuf = static_cast<uint32_t>(-1),
                                  .minreq = static_cast<uint32_t>(-1),
                                  .fragsize = kChunk * sizeof(float)};
        int error = 0;
        const std::string monitor = sink.monitor();
        stream_ = pa_simple_new(nullptr, "orvane cue test", PA_STREAM_RECORD, monitor.c_str(), "monitor", &spec,
                                nullptr, &attr, &error);
        if (stream_ == nullptr) ADD_FAILURE() << "cannot record " << monitor << ": error " << error;
    }
    ~Monitor() {
        if (stream_ != nullptr) pa_simple_free(stream_);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    bool ok() const { return stream_ != nullptr; }
    // Samples read so far: the monitor's clock.
    size_t position() const { return read_; }

    // The RMS of the next 10 ms.
    double next() {
        std::vector<float> chunk(kChunk);
        int error = 0;
        if (pa_simple_read(stream_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            ADD_FAILURE() << "monitor read failed: error " << error;
            return 0;
        }
        read_ += chunk.size();
        double sum = 0;
        for (float s : chunk) sum += static_cast<double>(s) * s;
        return std::sqrt(sum / kChunk);
    }

private:
    pa_simple* stream_ = nullptr;
    size_t read_ = 0;
};

// When a played cue was heard, in seconds of the monitor's clock after the call.
struct Heard {
    double onset = -1;  // first loud chunk
    double end = -1;    // end of the last loud chunk
};

// Plays the cue once the monitor runs and listens for a second.
Heard playAndListen(CuePlayer& player, Monitor& monitor, Cue cue) {
    // Let the monitor settle and make sure the sink is quiet before the call.
    for (int i = 0; i < 20; ++i) {
        if (monitor.next() > kLoud) i = 0;
    }
    const size_t call = monitor.position();
    player.Play(cue);
    Heard heard;
    while (monitor.position() < call + kCueRate) {
        const double level = monitor.next();
        const double at = static_cast<double>(monitor.position() - call) / kCueRate;
        if (level > kLoud) {
            if (heard.onset < 0) heard.onset = at - 0.01;
            heard.end = at;
        }
    }
    return heard;
}

// The sink inputs (playing streams) of this process: index -> stream name.
std::map<int, std::string> ownStreams() {
    auto inputs = nlohmann::json::parse(runCommand("pactl -f json list sink-inputs").out, nullptr, false);
    std::map<int, std::string> own;
    if (!inputs.is_array()) return own;
    const std::string pid = std::to_string(::getpid());
    for (const auto& input : inputs) {
        if (input["properties"].value("application.process.id", "") == pid) {
            own[input.value("index", -1)] = input["properties"].value("media.name", "");
        }
    }
    return own;
}

std::set<int> ownSinkInputs() {
    std::set<int> own;
    for (const auto& [index, name] : ownStreams()) own.insert(index);
    return own;
}

// What the server plays, for failure messages.
std::string playing() {
    return "sink inputs:\n" + runCommand("pactl list sink-inputs short").out + "sinks:\n" +
           runCommand("pactl list sinks short").out;
}

// Waits until this process's sink inputs satisfy done, and returns them; nullopt
// after 20 seconds.
template <class Done>
std::optional<std::set<int>> waitForInputs(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<int> inputs = ownSinkInputs();
        if (done(inputs)) return inputs;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

class CuesPulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVANE_REQUIRE_PULSE();
        sink_ = std::make_unique<NullSink>(kCueRate, 1);
        ASSERT_TRUE(sink_->ok());
        defaultSink_.emplace("PULSE_SINK", sink_->name());
    }

    std::unique_ptr<NullSink> sink_;
    std::optional<orvane::testing::ScopedEnv> defaultSink_;
};

TEST_F(CuesPulseTest, EachCueIsHeardSoonAfterTheCall) {
    Monitor monitor(*sink_);
    ASSERT_TRUE(monitor.ok());
    CuePlayer player;  // its first cue also makes the connection

    struct Case {
        Cue cue;
        Heard heard;
    };
    std::vector<Case> cases = {{Cue::Start, {}}, {Cue::Stop, {}}, {Cue::Error, {}}};
    for (auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cue));
        c.heard = playAndListen(player, monitor, c.cue);
        ASSERT_GE(c.heard.onset, 0) << "the cue was not heard";
        EXPECT_LE(c.heard.onset, 0.3);
    }
    const double startLength = cases[0].heard.end - cases[0].heard.onset;
    const double errorLength = cases[2].heard.end - cases[2].heard.onset;
    EXPECT_GT(errorLength, startLength + 0.1);
}

TEST_F(CuesPulseTest, ACueStillPlayingStartsOverAndOthersOverlap) {
    // A suspended sink takes no samples, so every cue stays playing until replaced.
    ASSERT_EQ(runCommand("pactl suspend-sink " + sink_->name() + " 1").status, 0);
    CuePlayer player;
    player.Play(Cue::Error);
    const auto first = waitForInputs([](const std::set<int>& inputs) { return inputs.size() == 1; });
    ASSERT_TRUE(first.has_value()) << playing();

    player.Play(Cue::Error);
    // The old stream goes and a new one comes: one error cue at a time. PipeWire may
    // list the new stream a moment before the old one is gone, so the list is read
    // until the old one has left it.
    const auto second = waitForInputs(
        [&](const std::set<int>& inputs) { return !inputs.empty() && !inputs.contains(*first->begin()); });
    ASSERT_TRUE(second.has_value()) << playing();
    EXPECT_EQ(second->size(), 1u) << playing();

    player.Play(Cue::Start);
    const auto third = waitForInputs([](const std::set<int>& inputs) { return inputs.size() == 2; });
    ASSERT_TRUE(third.has_value()) << playing();
    EXPECT_TRUE(third->contains(*second->begin())) << playing();
}

TEST_F(CuesPulseTest, ACueReplacedBeforeTheServerMadeItLeavesNothingBehind) {
    ASSERT_EQ(runCommand("pactl suspend-sink " + sink_->name() + " 1").status, 0);
    CuePlayer player;
    // Connected first, so that the next calls each make a stream at once.
    player.Play(Cue::Start);
    ASSERT_TRUE(waitForInputs([](const std::set<int>& inputs) { return inputs.size() == 1; }).has_value()) << playing();

    // The first error stream is replaced while the server is still making it. The
    // server takes one client's requests in order: once the stop cue's stream is
    // there, both error streams were made, and the first is to go.
    player.Play(Cue::Error);
    player.Play(Cue::Error);
    player.Play(Cue::Stop);
    std::map<int, std::string> streams;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool settled = false;
    while (!settled && std::chrono::steady_clock::now() < deadline) {
        streams = ownStreams();
        const auto has = [&](const std::string& name) {
            return std::any_of(streams.begin(), streams.end(), [&](const auto& s) { return s.second == name; });
        };
        settled = has("Orvane stop cue") && streams.size() == 3;
        if (!settled) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(settled) << playing();
    std::multiset<std::string> names;
    for (const auto& [index, name] : streams) names.insert(name);
    EXPECT_EQ(names, (std::multiset<std::string>{"Orvane error cue", "Orvane start cue", "Orvane stop cue"}));
}

TEST_F(CuesPulseTest, AMissingServerCostsNothing) {
    orvane::testing::TempDir dir;
    orvane::testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "no-server").string());
    const auto begin = std::chrono::steady_clock::now();
    {
        CuePlayer player;
        player.Play(Cue::Start);
        player.Play(Cue::Error);
        player.Play(Cue::Stop);
    }
    // Nothing waited for a server.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

}  // namespace
}  // namespace orvane::platform::desktop
