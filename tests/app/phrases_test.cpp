// The phrases of a recording recognised while it goes on: a microphone whose
// recording the test extends, an engine that notes what it is asked, the simulated
// clock for the looks at the recording.
#include "app/phrases.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/fakes.h"
#include "support/fake_clock.h"

namespace orvane::app {
namespace {

using testing::GrowingMicrophone;
using namespace std::chrono_literals;

constexpr auto kPoll = 200ms;
constexpr auto kWait = 10s;

// Seconds of loud sound followed by seconds of silence.
std::vector<float> sound(double loud, double quiet) {
    std::vector<float> samples(static_cast<size_t>((loud + quiet) * 16'000), 0.0f);
    for (size_t i = 0; i < static_cast<size_t>(loud * 16'000); ++i) samples[i] = i % 2 == 0 ? 0.3f : -0.3f;
    return samples;
}

// Answers "phrase N" for the Nth recognition, or fails when told to.
class NotingEngine final : public transcribe::Engine {
public:
    struct Call {
        size_t samples;
        std::string prompt;
    };

    base::Expected<void> Close() override { return base::Ok(); }
    transcribe::EngineStatus Status() override { return {}; }
    base::Expected<transcribe::Result> Transcribe(const base::ContextPtr&, std::span<const float> samples,
                                                  transcribe::Options options) override {
        std::lock_guard lock(mu_);
        calls_.push_back({samples.size(), options.Prompt});
        changed_.notify_all();
        if (fail_) return base::Fail("whisper_full failed (code=-1)");
        transcribe::Result result;
        result.Text = "phrase " + std::to_string(calls_.size());
        return result;
    }
    base::Expected<void> Warmup(const base::ContextPtr&, transcribe::Options) override { return base::Ok(); }

    void FailFromNowOn() {
        std::lock_guard lock(mu_);
        fail_ = true;
    }
    std::vector<Call> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    size_t Count() {
        std::lock_guard lock(mu_);
        return calls_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool fail_ = false;
};

class PhrasesTest : public ::testing::Test {
protected:
    PhrasesTest() {
        transcribe::Options options;
        options.Prompt = "Anna";
        phrases_ = std::make_shared<Phrases>(mic_, engine_, options, true);
    }
    ~PhrasesTest() override {
        stop_.request_stop();
        worker_ = {};
    }

    void Start() {
        worker_ = std::jthread(phrases_->Work(clock_, kPoll, base::Context::Background(), stop_.get_token(), {}));
    }

    // Moves the clock on a look at a time until the engine has been asked `count` times.
    bool AdvanceUntilCalls(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (engine_.Count() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            clock_.Advance(kPoll);
            // The worker arms its next look on its own thread after each one.
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    orvane::testing::FakeClock clock_;
    GrowingMicrophone mic_;
    NotingEngine engine_;
    std::shared_ptr<Phrases> phrases_;
    std::stop_source stop_;
    std::jthread worker_;
};

TEST_F(PhrasesTest, EachPhraseEndsInAPauseAndCarriesTheTextBefore) {
    Start();
    mic_.Hear(sound(3, 0.5));
    ASSERT_TRUE(AdvanceUntilCalls(1));
    mic_.Hear(sound(2.5, 0.5));
    ASSERT_TRUE(AdvanceUntilCalls(2));
    // Speech still going on, and a phrase too short to be heard alone: left for the release.
    mic_.Hear(sound(1, 0));
    for (int look = 0; look < 5; ++look) clock_.Advance(kPoll);
    stop_.request_stop();
    const Phrases::Heard heard = phrases_->Wait();

    EXPECT_EQ(heard.Text, "phrase 1 phrase 2");
    // The second phrase ends in its pause, 6.0 to 6.5 s into the recording.
    EXPECT_GT(heard.End, static_cast<size_t>(6.0 * 16'000));
    EXPECT_LT(heard.End, static_cast<size_t>(6.5 * 16'000));
    const auto calls = engine_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].prompt, "Anna");
    EXPECT_EQ(calls[1].prompt, "Anna phrase 1");
    // Trimmed to the speech with its margins.
    EXPECT_LT(calls[0].samples, static_cast<size_t>(3.4 * 16'000));
    EXPECT_GT(calls[0].samples, static_cast<size_t>(3 * 16'000));
}

TEST_F(PhrasesTest, AFailedRecognitionEndsTheWorkWithWhatWasHeard) {
    Start();
    mic_.Hear(sound(3, 0.5));
    ASSERT_TRUE(AdvanceUntilCalls(1));
    engine_.FailFromNowOn();
    mic_.Hear(sound(3, 0.5));
    ASSERT_TRUE(AdvanceUntilCalls(2));
    const Phrases::Heard heard = phrases_->Wait();  // returns without a stop
    EXPECT_EQ(heard.Text, "phrase 1");
    EXPECT_EQ(heard.End, static_cast<size_t>(3.15 * 16'000));
}

TEST_F(PhrasesTest, WorkThatNeverRunsOnAWorkerEndsAtOnce) {
    mic_.Hear(sound(3, 0.5));
    { auto dropped = phrases_->Work(clock_, kPoll, base::Context::Background(), stop_.get_token(), {}); }
    EXPECT_EQ(phrases_->Wait().End, 0u);

    auto other = std::make_shared<Phrases>(mic_, engine_, transcribe::Options{}, true);
    auto onCaller = other->Work(clock_, kPoll, base::Context::Background(), stop_.get_token(), {});
    onCaller();  // returns at once on the thread that made it
    onCaller = nullptr;
    EXPECT_EQ(other->Wait().End, 0u);
    EXPECT_EQ(engine_.Count(), 0u);
}

TEST_F(PhrasesTest, NothingIsHeardOnceTheEndWasAskedFor) {
    stop_.request_stop();
    mic_.Hear(sound(3, 0.5));
    Start();
    clock_.Advance(kPoll);
    const Phrases::Heard heard = phrases_->Wait();
    EXPECT_EQ(heard.End, 0u);
    EXPECT_EQ(engine_.Count(), 0u);
}

}  // namespace
}  // namespace orvane::app
