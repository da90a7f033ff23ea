// The recording half of a dictation: the trigger machine's commands, the level
// meter and the HUD ticker, cancellation, and the hand-over to the transcription job.
#include <utility>

#include "app/app.h"
#include "app/internal.h"
#include "app/phrases.h"
#include "app/press_capture.h"
#include "base/utf8.h"

namespace orvane::app {

namespace {

using namespace std::chrono_literals;

// How long the maximum-duration fallback leaves the machine's own stop to arrive.
constexpr auto kMaxDurationStopGrace = 1s;

int64_t wholeSeconds(std::chrono::nanoseconds elapsed) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// The most of the recognised text's end that rides on each HUD refresh: more than a
// HUD line holds, so the HUD still picks the words that fit, while a long dictation's
// text is not copied into every level report.
constexpr size_t kHudWordsBytes = 256;

// The newest words of the text for the HUD: the whole text when short, else its end
// from the first character that starts within the last kHudWordsBytes, after "…".
std::string hudWords(std::string_view text) {
    if (text.size() <= kHudWordsBytes) return std::string(text);
    for (size_t start : base::GraphemeStarts(text)) {
        if (start >= text.size() - kHudWordsBytes) return "…" + std::string(text.substr(start));
    }
    return "…";
}

}  // namespace

void App::OnPressPending(uint64_t press) {
    Gate::Entry entry(*gate_);
    if (!entry || stopCh_.stop_requested()) return;
    {
        std::lock_guard lock(mu_);
        // The microphone test has the microphone; a start ends the test and opens it then.
        if (micTesting_) return;
    }
    // A program that refuses to dictate has no reason to listen.
    if (verEnf_->IsBlocked()) return;
    if (capture_->Open(press, cfgStore_->Get().InputDeviceID)) settleCapture();
}

void App::OnPressAbandoned(uint64_t press) {
    Gate::Entry entry(*gate_);
    if (!entry) return;
    if (capture_->Discard(press)) settleCapture();
}

// The sound server may be slow to answer: the stream opens and closes on a worker,
// never on the thread that delivers the trigger's events.
void App::settleCapture() {
    workers_.Spawn([this] { capture_->Settle(); });
}

void App::OnStartRecording(bool locked) {
    Gate::Entry entry(*gate_);
    // A start after quitting would open the microphone of a program that is ending.
    if (!entry || stopCh_.stop_requested()) return;

    uint64_t seq;
    {
        std::lock_guard lock(mu_);
        seq = ++recSeq_;
    }
    // The machine's turn as this recording starts: a later one means the machine has
    // since ended the recording it started (see maxDurationFallback).
    const uint64_t machineEpoch = hotkey_->Epoch();

    if (verEnf_->IsBlocked()) {
        hotkey_->ForceCancel("version_blocked");
        showTransientHud("error", "Update required", 2200ms);
        OpenDashboard();
        return;
    }

    StopMicTest();

    const platform::PermissionStatus perm = plat_.Permissions();
    if (!perm.MicrophoneGranted) {
        hotkey_->ForceCancel("mic_permission");
        if (perm.MicrophoneStatus == "not_determined") plat_.RequestMicrophonePermission();
        showTransientHud("error", "Microphone permission required", 2400ms);
        OpenDashboard();
        return;
    }

    const config::Config cfg = cfgStore_->Get();
    if (cfg.Engine == "local" && !modelMgr_->IsInstalled(cfg.LocalModelID)) {
        hotkey_->ForceCancel("no_model");
        showTransientHud("error", "Download a voice model first", 2400ms);
        OpenDashboard();
        return;
    }

    uint64_t session;
    std::stop_source tick;
    std::optional<std::stop_source> oldTick;
    std::shared_ptr<CursorSlot> contextQueue;
    {
        std::lock_guard lock(mu_);
        if (recSeq_ != seq) return;  // a later start or a cancel superseded this one
        oldTick = std::exchange(recStopTick_, std::nullopt);
        session = ++recSessionID_;
        recActive_ = true;
        ++hudGen_;
        ++txGen_;
        dictState_ = locked ? "locked_recording" : "recording";
        lastError_.clear();
        lastBands_ = {};
        hudWords_.clear();
        recStopTick_ = tick;
        if (cfg.SmartMidSentenceCasing) contextQueue = std::make_shared<CursorSlot>();
        curCtxCh_ = contextQueue;
    }
    if (oldTick) oldTick->request_stop();

    // The focused field is read while the user speaks, so the job need not wait for it.
    if (contextQueue) workers_.Spawn([this, contextQueue] { contextQueue->Put(plat_.CursorContext()); });

    const hotkey::TimePoint start = clock_->Now();
    const std::string hudState = locked ? "locked" : "recording";

    // Only this start's own ticker signal is closed on its failure paths: a newer
    // session may own the field by then.
    auto dropOwnTicker = [this, &tick] {
        {
            std::lock_guard lock(mu_);
            if (recStopTick_ && *recStopTick_ == tick) recStopTick_.reset();
        }
        tick.request_stop();
    };

    // The capture opened at the press holds what was said during the hold delay. Without
    // one (a hands-free restart, a press during the microphone test) the microphone opens now.
    const audio::LevelHandler levels = levelHandler(session, start, hudState);
    base::Expected<void> started = base::Ok();
    if (auto kept = capture_->Keep(levels); !kept) {
        started = base::Fail(kept.error());
    } else if (!*kept) {
        bool current;
        {
            std::lock_guard lock(mu_);
            current = recSeq_ == seq && recSessionID_ == session && recActive_;
        }
        // A release or cancel that overtook this start gave its press's capture up: the
        // microphone is not opened again for a recording already over.
        if (current) started = recorder_->Start(cfg.InputDeviceID, levels);
    }
    if (!started) {
        dropOwnTicker();
        {
            std::lock_guard lock(mu_);
            if (recSessionID_ == session) {
                recActive_ = false;
                curCtxCh_.reset();
            }
        }
        hotkey_->ForceCancel("audio_error");
        setErrorState(started.error().Message());
        plat_.PlayCue("error", cfg.SoundEffects);
        showTransientHud("error", "Mic unavailable", 2000ms);
        return;
    }

    bool stale;
    bool newerOwns;  // a later start has claimed a recording of its own
    {
        std::lock_guard lock(mu_);
        stale = !(recSeq_ == seq && recSessionID_ == session && recActive_);
        newerOwns = recSessionID_ != session && recActive_;
    }
    if (stale) {
        // The trigger was released or the recording cancelled while the device opened.
        // A newer claimed recording owns the recorder and the HUD; this start leaves them.
        if (!newerOwns) recorder_->Stop();
        dropOwnTicker();
        {
            std::lock_guard lock(mu_);
            if (recSessionID_ == session) {
                recActive_ = false;
                dictState_ = "idle";
                curCtxCh_.reset();
            }
            newerOwns = recSessionID_ != session && recActive_;
        }
        if (!newerOwns) hideHud();
        broadcastState();
        return;
    }

    plat_.PlayCue("start", cfg.SoundEffects);
    plat_.UpdateHud(hudState, "", "", {}, 0);
    broadcastState();
    // Only the local engine recognises phrase by phrase: a cloud service is paid per
    // request and hears the whole recording at once.
    if (cfg.Engine == "local") startPhrases(session, cfg);

    workers_.Spawn(
        [this, start, session, machineEpoch, maxSeconds = cfg.MaxRecordSeconds, hudState, token = tick.get_token()] {
            runTicker(start, session, machineEpoch, maxSeconds, hudState, token);
        });
}

void App::startPhrases(uint64_t session, const config::Config& settings) {
    if (phrasePoll_ <= std::chrono::nanoseconds::zero()) return;
    transcribe::Options options;
    options.ModelPath = modelMgr_->ModelPath(settings.LocalModelID);
    options.Language = settings.Language;
    options.Prompt = postprocess::BuildWhisperPrompt(settings.Dictionary);
    options.UseGPU = settings.UseGPU;
    auto phrases = std::make_shared<Phrases>(*recorder_, *localEng_, std::move(options), settings.TrimSilence);
    std::stop_source stop;
    // The words reach the HUD with its next refresh (a level report comes every 10 ms),
    // only while these phrases are the recording's: once it ends, none are kept.
    Phrases::WordsHandler words;
    if (settings.HudLiveWords) {
        words = [this, stop](const std::string& text) {
            std::string shown = hudWords(text);
            std::lock_guard lock(mu_);
            if (phrasesStop_ == stop) hudWords_ = std::move(shown);
        };
    }
    std::optional<std::stop_source> older;
    {
        std::lock_guard lock(mu_);
        if (recSessionID_ != session || !recActive_) return;
        older = std::exchange(phrasesStop_, stop);
        phrases_ = phrases;
    }
    if (older) older->request_stop();
    workers_.Spawn(
        phrases->Work(*clock_, phrasePoll_, rootCtx_, stop.get_token(), stopCh_.get_token(), std::move(words)));
}

std::shared_ptr<Phrases> App::takePhrases() {
    std::optional<std::stop_source> stop;
    std::shared_ptr<Phrases> phrases;
    {
        std::lock_guard lock(mu_);
        stop = std::exchange(phrasesStop_, std::nullopt);
        phrases = std::exchange(phrases_, nullptr);
        // The words go with the recording: the HUD's next refresh shows none.
        hudWords_.clear();
    }
    if (stop) stop->request_stop();
    return phrases;
}

audio::LevelHandler App::levelHandler(uint64_t session, hotkey::TimePoint start, std::string hudState) {
    return [this, session, start, hudState = std::move(hudState)](const audio::Levels& levels) {
        const int64_t seconds = wholeSeconds(clock_->Now() - start);
        std::string words;
        {
            std::lock_guard lock(mu_);
            if (recSessionID_ != session || !recActive_) return;
            lastBands_ = levels.Bands;
            words = hudWords_;
        }
        plat_.UpdateHud(hudState, "", words, levels.Bands, seconds);
        if (!hasSubscribers()) return;
        nlohmann::json data = levels;
        broadcast("levels", std::make_shared<const std::string>(jsonText(data)));
    };
}

void App::runTicker(hotkey::TimePoint start, uint64_t session, uint64_t machineEpoch, int64_t maxRecordSeconds,
                    std::string hudState, std::stop_token tick) {
    hotkey::TimePoint next = start + hudTick_;
    bool maxReached = false;
    while (!maxReached && sleepUntil(*clock_, next, {stopCh_.get_token(), tick})) {
        const hotkey::TimePoint now = clock_->Now();
        const int64_t seconds = wholeSeconds(now - start);
        {
            // Held through the refresh, so that a stop never sees it land after its own HUD change.
            std::lock_guard tickLock(tickerMu_);
            if (tick.stop_requested()) return;
            platform::HudBands bands;
            std::string words;
            {
                std::lock_guard lock(mu_);
                if (recSessionID_ != session || !recActive_) return;
                bands = lastBands_;
                words = hudWords_;
            }
            maxReached = maxRecordSeconds > 0 && seconds >= maxRecordSeconds;
            if (!maxReached) plat_.UpdateHud(hudState, "", words, bands, seconds);
        }
        // Like a periodic timer: ticks missed while busy are dropped, not queued.
        next += hudTick_;
        if (next < now) next = now;
    }
    // The ticker ends with the fallback, run on this worker outside tickerMu_: ending the
    // recording stops the ticker, which takes that lock.
    if (maxReached) maxDurationFallback(machineEpoch, tick);
}

void App::maxDurationFallback(uint64_t machineEpoch, std::stop_token tick) {
    if (hotkey_->IsActive()) {
        hotkey_->StopLocked();
        return;
    }
    // The machine's own watchdog ends its recordings at the same moment as this ticker.
    // When the machine has moved on from the turn the recording started in, it most
    // likely ended this recording itself and its stop, which closes the ticker's
    // signal, is on the way: cancelling now would drop the dictation. A recording
    // still open after a moment is cancelled all the same.
    if (hotkey_->Epoch() != machineEpoch &&
        !sleepUntil(*clock_, clock_->Now() + kMaxDurationStopGrace, {stopCh_.get_token(), tick})) {
        return;
    }
    ForceCancelRecording("max_record_fallback");
}

void App::OnCancelRecording(std::string reason) {
    Gate::Entry entry(*gate_);
    if (!entry) return;
    stopRecTicker();
    // A start refused or cancelled before it kept its press's capture leaves it behind.
    if (capture_->DiscardPending()) settleCapture();
    // What was recognised of the recording goes with it.
    takePhrases();
    recorder_->Stop();
    if (reason == "restart_locked") {
        {
            std::lock_guard lock(mu_);
            recActive_ = false;
        }
        OnStartRecording(true);
        return;
    }
    {
        std::lock_guard lock(mu_);
        ++recSeq_;
        ++recSessionID_;
        recActive_ = false;
        ++hudGen_;
        ++txGen_;
        dictState_ = "idle";
        curCtxCh_.reset();
    }
    hideHud();
    broadcastState();
}

void App::ForceCancelRecording(const std::string& reason) {
    const bool machineWasActive = hotkey_->IsActive();
    hotkey_->ForceCancel(reason);
    bool recording;
    {
        std::lock_guard lock(mu_);
        recording =
            recActive_ || recStopTick_.has_value() || dictState_ == "recording" || dictState_ == "locked_recording";
    }
    // Asked without the lock: a recorder still starting answers only once it has
    // started, and its level reports take the lock meanwhile.
    if (!recording) recording = recorder_->IsActive();
    if (!machineWasActive && (recording || reason == "hud_cancel")) OnCancelRecording(reason);
}

void App::OnStopAndTranscribe() {
    Gate::Entry entry(*gate_);
    if (!entry) return;
    stopRecTicker();
    config::Config cfg = cfgStore_->Get();

    // Ended before the recorder stops, so that the phrases read only this recording.
    std::shared_ptr<Phrases> phrases = takePhrases();
    audio::Recording recording = recorder_->Stop();
    // A stop that overtook its start (still busy with its checks) took the press's
    // capture from the recorder directly; the press is over.
    if (capture_->DiscardPending()) settleCapture();
    if (recording.Samples.empty()) {
        setIdle();
        return;
    }

    plat_.PlayCue("stop", cfg.SoundEffects);

    uint64_t generation;
    std::shared_ptr<CursorSlot> contextQueue;
    {
        std::lock_guard lock(mu_);
        ++recSeq_;
        ++recSessionID_;
        recActive_ = false;
        ++hudGen_;
        generation = ++txGen_;
        dictState_ = "transcribing";
        contextQueue = std::exchange(curCtxCh_, nullptr);
    }
    plat_.UpdateHud("transcribing", "Transcribing…", "", {}, 0);
    broadcastState();

    workers_.Spawn([this, generation, samples = std::move(recording.Samples), duration = recording.Duration,
                    contextQueue, phrases = std::move(phrases), cfg = std::move(cfg)]() mutable {
        finishTranscription(generation, std::move(samples), duration, std::move(contextQueue), std::move(phrases),
                            std::move(cfg));
    });
}

void App::stopRecTicker() {
    std::optional<std::stop_source> tick;
    {
        std::lock_guard lock(mu_);
        tick = std::exchange(recStopTick_, std::nullopt);
    }
    if (!tick) return;
    tick->request_stop();
    // A refresh the ticker already began is finished before the caller changes the HUD.
    std::lock_guard tickLock(tickerMu_);
}

void App::hideHud() {
    plat_.UpdateHud("hidden", "", "", {}, 0);
}

bool App::isCurrentGen(uint64_t generation) {
    std::lock_guard lock(mu_);
    return txGen_ == generation;
}

void App::setIdle() {
    {
        std::lock_guard lock(mu_);
        ++recSeq_;
        ++recSessionID_;
        recActive_ = false;
        ++hudGen_;
        dictState_ = "idle";
    }
    hideHud();
    broadcastState();
}

void App::setErrorState(const std::string& message) {
    {
        std::lock_guard lock(mu_);
        ++recSeq_;
        ++recSessionID_;
        recActive_ = false;
        dictState_ = "idle";
        lastError_ = message;
    }
    broadcastState();
}

void App::setIdleIfGen(uint64_t generation) {
    {
        std::lock_guard lock(mu_);
        if (txGen_ != generation) return;
        ++hudGen_;
        dictState_ = "idle";
    }
    hideHud();
    broadcastState();
}

bool App::setErrorStateIfGen(uint64_t generation, const std::string& message) {
    bool matched;
    {
        std::lock_guard lock(mu_);
        lastError_ = message;
        matched = txGen_ == generation;
        if (matched) dictState_ = "idle";
    }
    broadcastState();
    return matched;
}

void App::showTransientHud(const std::string& state, const std::string& title, std::chrono::nanoseconds duration) {
    uint64_t generation;
    {
        std::lock_guard lock(mu_);
        generation = ++hudGen_;
    }
    plat_.UpdateHud(state, title, "", {}, 0);
    auto timer = clock_->AfterFunc(duration, [this, gate = gate_, generation] {
        Gate::Entry entry(*gate);
        if (!entry) return;
        bool hide;
        {
            std::lock_guard lock(mu_);
            hide = hudGen_ == generation && dictState_ == "idle";
        }
        if (hide) hideHud();
    });
    // Only the newest message's hide can still act: every older one sees a newer
    // HUD generation, so it is stopped rather than kept.
    std::unique_ptr<hotkey::Timer> superseded;
    {
        std::lock_guard lock(hudTimerMu_);
        if (generation > hudTimerGen_) {
            superseded = std::exchange(hudTimer_, std::move(timer));
            hudTimerGen_ = generation;
        } else {
            superseded = std::move(timer);
        }
    }
    if (superseded) superseded->Stop();
}

}  // namespace orvane::app
