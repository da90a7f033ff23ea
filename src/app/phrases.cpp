#include "app/phrases.h"

#include <span>
#include <thread>
#include <utility>

#include "app/internal.h"
#include "audio/speech.h"
#include "transcribe/recognition_tuning.h"

namespace orvane::app {

namespace {

constexpr int kSampleRate = 16'000;

}  // namespace

std::function<void()> Phrases::Work(hotkey::Clock& clock, std::chrono::nanoseconds poll, base::ContextPtr ctx,
                                    std::stop_token stop, std::stop_token quit, WordsHandler words) {
    // Ends the work when the last copy of the function goes, whether or not it ran: a
    // worker group that has stopped drops work without running it.
    std::shared_ptr<void> ending(nullptr, [self = shared_from_this()](void*) { self->end(); });
    // A group that cannot start a thread runs the work on the caller, whose next
    // command would be the one to stop it: there the work is given up at once.
    return [this, ending = std::move(ending), &clock, poll, ctx = std::move(ctx), stop = std::move(stop),
            quit = std::move(quit), words = std::move(words), caller = std::this_thread::get_id()] {
        if (std::this_thread::get_id() != caller) run(clock, poll, ctx, stop, quit, words);
    };
}

void Phrases::end() {
    std::lock_guard lock(mu_);
    done_ = true;
    ended_.notify_all();
}

void Phrases::run(hotkey::Clock& clock, std::chrono::nanoseconds poll, const base::ContextPtr& ctx,
                  std::stop_token stop, std::stop_token quit, const WordsHandler& words) {
    Heard heard;
    hotkey::TimePoint next = clock.Now() + poll;
    while (sleepUntil(clock, next, {stop, quit})) {
        next = clock.Now() + poll;
        const std::vector<float> fresh = mic_.SamplesSince(heard.End);
        // Samples read once the recording's end was asked for may be of the next one;
        // those read before are this recording's, and a phrase begun on them is kept.
        if (stop.stop_requested()) break;
        if (fresh.size() < kPhraseLeastSamples) continue;
        const auto end = audio::PhraseEnd(fresh, kSampleRate, kPhrasePauseSamples);
        if (!end || *end < kPhraseLeastSamples) continue;

        std::span<const float> phrase(fresh.data(), *end);
        audio::PreparedSpeech prepared;
        if (trimSilence_) {
            prepared = audio::PrepareSpeech(phrase, kSampleRate);
            phrase = prepared.Samples;
        }
        bool added = false;
        if (!phrase.empty()) {
            transcribe::Options options = options_;
            options.Prompt = transcribe::CarriedPrompt(options_.Prompt, heard.Text);
            auto result = engine_.Transcribe(ctx, phrase, options);
            if (!result) return;
            added = !result->Text.empty();
            if (added) heard.Text += (heard.Text.empty() ? "" : " ") + result->Text;
        }
        heard.End += *end;
        {
            std::lock_guard lock(mu_);
            heard_ = heard;
        }
        if (added && words) words(heard.Text);
    }
}

Phrases::Heard Phrases::Wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return done_; });
    return heard_;
}

}  // namespace orvane::app
