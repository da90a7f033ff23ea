// The transcription job of one dictation: audio preparation, engine choice,
// recognition, cleanup, insertion, history and the outcome on the HUD.
#include <algorithm>
#include <utility>

#include "app/app.h"
#include "app/internal.h"
#include "app/phrases.h"
#include "audio/speech.h"
#include "base/utf8.h"
#include "models/catalogue.h"
#include "secrets/secrets.h"
#include "transcribe/local_whisper.h"
#include "transcribe/recognition_tuning.h"

namespace orvane::app {

namespace {

using namespace std::chrono_literals;

constexpr int kSampleRate = 16'000;
// A dictation into the same application this soon after one that ended mid-sentence
// continues that sentence.
constexpr auto kContinuationWindow = 15s;

// A secret that cannot be read counts as not set.
std::string secretOrEmpty(const char* account) {
    auto value = secrets::Get(account);
    return value ? *value : std::string();
}

}  // namespace

void App::finishTranscription(uint64_t generation, std::vector<float> samples, std::chrono::nanoseconds duration,
                              std::shared_ptr<CursorSlot> contextQueue, std::shared_ptr<Phrases> phrases,
                              config::Config settings) {
    // The deadline covers the wait for a phrase still being recognised too.
    auto [ctx, cancel] = base::Context::WithTimeout(rootCtx_, transcribeTimeout_);
    struct CancelOnExit {
        base::CancelFunc& cancel;
        ~CancelOnExit() { cancel(); }
    } cancelOnExit{cancel};

    // The phrases recognised while the user spoke; only the audio after them is left.
    // They count only when the recording ends on the engine and model they were heard with.
    Phrases::Heard heard;
    if (phrases) {
        heard = phrases->Wait();
        if (settings.Engine != "local" || phrases->Options().ModelPath != modelMgr_->ModelPath(settings.LocalModelID)) {
            heard = {};
        }
        samples.erase(samples.begin(),
                      samples.begin() + static_cast<std::ptrdiff_t>(std::min(heard.End, samples.size())));
    }
    if (settings.TrimSilence) {
        audio::PreparedSpeech prepared = audio::PrepareSpeech(samples, kSampleRate);
        if ((!prepared.SpeechFound || prepared.Samples.empty()) && heard.Text.empty()) {
            setIdleIfGen(generation);
            return;
        }
        samples = std::move(prepared.Samples);
    }

    auto resolved = resolveEngine(settings);
    if (!resolved) {
        if (setErrorStateIfGen(generation, resolved.error().Message())) {
            plat_.PlayCue("error", settings.SoundEffects);
            showTransientHud("error", "Engine error", 2200ms);
        }
        return;
    }

    bool midSentence = false;
    bool leadingSpace = false;
    std::string beforeCursor;
    if (settings.SmartMidSentenceCasing) {
        std::optional<platform::CursorContext> context;
        if (contextQueue) context = contextQueue->WaitFor(contextWait_);
        if (context && context->Available) {
            beforeCursor = context->BeforeCursor;
            const postprocess::CursorContext analysed = postprocess::AnalyzeCursorContext(beforeCursor);
            midSentence = analysed.MidSentence;
            leadingSpace = analysed.NeedsLeadingSpace;
        } else {
            std::string appName = base::TrimSpace(context ? context->AppName : std::string());
            if (appName.empty()) appName = base::TrimSpace(plat_.ActiveAppName());
            const hotkey::TimePoint now = clock_->Now();
            std::lock_guard lock(mu_);
            const bool continues = !appName.empty() && appName == lastDictApp_ && lastDictAt_ &&
                                   now - *lastDictAt_ <= kContinuationWindow && lastDictMidSentence_;
            midSentence = continues;
            leadingSpace = continues;
        }
    }

    const std::string prompt = settings.SmartMidSentenceCasing
                                   ? postprocess::BuildWhisperPromptWithContext(settings.Dictionary, beforeCursor)
                                   : postprocess::BuildWhisperPrompt(settings.Dictionary);

    transcribe::Options options;
    options.ModelPath = modelMgr_->ModelPath(settings.LocalModelID);
    options.Language = settings.Language;
    options.Prompt = transcribe::CarriedPrompt(prompt, heard.Text);
    options.UseGPU = settings.UseGPU;

    // Nothing but silence after the last phrase: its text is the dictation's.
    auto result = samples.empty() ? base::Expected<transcribe::Result>(transcribe::Result{
                                        .Text = "",
                                        .Language = settings.Language,
                                        .Engine = transcribe::kLocalWhisperEngineName,
                                        .Model = resolved->model,
                                    })
                                  : resolved->engine->Transcribe(ctx, samples, options);
    if (result && !heard.Text.empty()) {
        result->Text = result->Text.empty() ? heard.Text : heard.Text + " " + result->Text;
    }
    if (!result) {
        if (setErrorStateIfGen(generation, result.error().Message())) {
            plat_.PlayCue("error", settings.SoundEffects);
            showTransientHud("error", "Transcription failed", 2200ms);
        }
        return;
    }

    postprocess::ProcessOptions processOptions;
    processOptions.Config = settings;
    processOptions.AudioDuration = duration;
    if (settings.CleanupMode == "ai_polish") processOptions.AIKey = secretOrEmpty(secrets::kAIAPIKey);
    processOptions.MidSentence = midSentence;
    processOptions.BeforeCursor = beforeCursor;
    processOptions.NeedsLeadingSpace = leadingSpace;
    processOptions.IsProperNoun = [this](const std::string& word) { return plat_.IsProperNoun(word); };
    processOptions.Polish = polish_;
    const std::string text = postprocess::Process(ctx, result->Text, processOptions);
    if (base::TrimSpace(text).empty()) {
        setIdleIfGen(generation);
        return;
    }

    // Overtaken by a newer recording, a cancel or quitting: the text is dropped.
    Gate::Entry delivering(*deliveries_);
    if (!delivering || !isCurrentGen(generation)) return;

    const std::string appName = plat_.ActiveAppName();
    const platform::InjectResult injected = plat_.InjectText(text, settings.AutoPaste, settings.RestoreClipboard,
                                                             settings.PasteRestoreDelayMs, settings.KeystrokeFallback);
    const bool inserted = platform::IsInserted(injected);

    if (settings.HistoryEnabled) {
        history::Entry entry;
        entry.Text = base::TrimSpace(text);
        entry.RawText = result->Text;
        entry.AppName = appName;
        entry.Engine = result->Engine;
        entry.Model = base::TrimSpace(result->Model).empty() ? resolved->model : result->Model;
        entry.Mode = settings.CleanupMode;
        entry.AudioMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
        entry.LatencyMs = result->LatencyMs;
        entry.Injected = inserted;
        // A failed write is not reported; the dashboard still hears of the dictation.
        const history::AddResult added = histStore_->Add(settings.HistoryLimit, std::move(entry));
        broadcastJSON("history_added", history::EncodeJSON(added.entry));
    }

    bool matched;
    {
        const std::string trimmedApp = base::TrimSpace(appName);
        const hotkey::TimePoint now = clock_->Now();
        std::lock_guard lock(mu_);
        matched = txGen_ == generation;
        if (matched) dictState_ = "idle";
        if (inserted && !trimmedApp.empty()) {
            lastDictApp_ = trimmedApp;
            lastDictAt_ = now;
            lastDictMidSentence_ = !postprocess::EndsWithSentencePunctuation(text);
        }
        lastLatencyMs_ = result->LatencyMs;
        lastError_.clear();
    }

    if (matched) {
        const std::string language = lowerTrimmed(settings.Language);
        if (settings.Engine == "local" && !models::IsMultilingual(settings.LocalModelID) && !language.empty() &&
            language != "en" && language != "auto") {
            showTransientHud("success",
                             base::Sprintf("English-only model active (need Multilingual for %s)",
                                           config::LanguageShortCode(settings.Language).c_str()),
                             2400ms);
        } else if (injected == platform::InjectCopiedOnly) {
            showTransientHud("success", base::Sprintf("Copied · %lld ms", static_cast<long long>(result->LatencyMs)),
                             1100ms);
        } else if (injected == platform::InjectFailed) {
            showTransientHud("success", "Paste failed", 1100ms);
        } else {
            showTransientHud("success", base::Sprintf("Inserted · %lld ms", static_cast<long long>(result->LatencyMs)),
                             1100ms);
        }
    }

    refreshMenu();
    broadcastState();
}

base::Expected<App::ResolvedEngine> App::resolveEngine(const config::Config& settings) {
    if (settings.Engine == "local") return ResolvedEngine{localEng_.get(), nullptr, settings.LocalModelID};

    const std::string key = secretOrEmpty(secrets::kCloudAPIKey);
    transcribe::CloudConfig cloud;
    cloud.APIKey = key;
    if (settings.Engine == "openai") {
        if (key.empty()) return base::Fail("OpenAI API key not configured");
        cloud.Name = "openai";
        cloud.Endpoint = openAIEndpoint_;
        cloud.Model = base::TrimSpace(settings.CloudModel).empty() ? "whisper-1" : settings.CloudModel;
    } else if (settings.Engine == "groq") {
        if (key.empty()) return base::Fail("Groq API key not configured");
        cloud.Name = "groq";
        const bool namesOther = lowerTrimmed(settings.CloudEndpoint).find(kOpenAIAPIHost) != std::string::npos;
        cloud.Endpoint =
            base::TrimSpace(settings.CloudEndpoint).empty() || namesOther ? groqEndpoint_ : settings.CloudEndpoint;
        cloud.Model =
            base::TrimSpace(settings.CloudModel).empty() ? transcribe::kDefaultCloudModel : settings.CloudModel;
    } else {
        cloud.Name = "custom";
        cloud.Endpoint = settings.CloudEndpoint;
        cloud.Model = settings.CloudModel;
    }
    ResolvedEngine resolved;
    resolved.model = cloud.Model;
    resolved.owned = cloudEngine_(std::move(cloud));
    resolved.engine = resolved.owned.get();
    return resolved;
}

}  // namespace orvane::app
