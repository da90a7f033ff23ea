// Recognition while the user speaks: each time the speaker pauses, the phrase since
// the last one is recognised on a worker while the recording goes on, primed with
// the text already recognised, so that at the release only the audio after the last
// phrase is left to recognise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/microphone.h"
#include "base/context.h"
#include "hotkey/clock.h"
#include "transcribe/engine.h"

namespace orvane::app {

// A pause this long ends a phrase (a sentence's end; pauses between words are shorter).
inline constexpr size_t kPhrasePauseSamples = 4'800;  // 0.3 s
// A phrase is recognised once this much audio has come since the last one: shorter
// ones give the model too little to go on.
inline constexpr size_t kPhraseLeastSamples = 32'000;  // 2 s

// The phrases of one recording. Its work runs on one worker; the rest may be called
// from any thread. The microphone and the engine must outlive the work.
class Phrases : public std::enable_shared_from_this<Phrases> {
public:
    // What has been recognised: the text of the phrases, and where in the recording
    // the audio not yet recognised begins.
    struct Heard {
        std::string Text;
        size_t End = 0;
    };
    // Told on the worker the text recognised so far, each time a phrase adds to it.
    using WordsHandler = std::function<void(const std::string& text)>;

    Phrases(Microphone& microphone, transcribe::Engine& engine, transcribe::Options options, bool trimSilence)
        : mic_(microphone), engine_(engine), options_(std::move(options)), trimSilence_(trimSilence) {}

    // The work for a worker: it looks at the recording every `poll` on `clock` until
    // `stop` or `quit`, recognising each phrase that has ended under `ctx` (the engine
    // checks it before it starts) and telling `words`, when given, the text so far. A
    // failed recognition ends the work: the rest is recognised at the release. Made
    // once, on the thread that hands it to a worker; run on that thread, it does nothing.
    std::function<void()> Work(hotkey::Clock& clock, std::chrono::nanoseconds poll, base::ContextPtr ctx,
                               std::stop_token stop, std::stop_token quit, WordsHandler words = {});
    // Waits until the work has ended, or was dropped without running (a recognition
    // under way finishes first), and gives what it recognised.
    Heard Wait();
    // The options its phrases are recognised with.
    const transcribe::Options& Options() const { return options_; }

private:
    void run(hotkey::Clock& clock, std::chrono::nanoseconds poll, const base::ContextPtr& ctx, std::stop_token stop,
             std::stop_token quit, const WordsHandler& words);
    void end();

    Microphone& mic_;
    transcribe::Engine& engine_;
    const transcribe::Options options_;
    const bool trimSilence_;

    std::mutex mu_;  // guards the fields below
    std::condition_variable ended_;
    Heard heard_;
    bool done_ = false;
};

}  // namespace orvane::app
