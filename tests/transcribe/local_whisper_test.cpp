// The local engine over real whisper.cpp on generated models, watched through a
// recording layer over the library; and over a scripted model where whisper.cpp's
// own output cannot be chosen (segment texts, failures, a recognition that waits).
#include "transcribe/local_whisper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "base/utf8.h"
#include "support/scripted_whisper.h"
#include "support/temp_dir.h"
#include "support/tiny_whisper_model.h"
#include "transcribe/recognition_tuning.h"

namespace orvane::transcribe {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ScriptedWhisperLibrary;
using orvane::testing::TempDir;
using orvane::testing::WhisperScript;

// What the engine asked of the library, in order. Written only under the engine's
// mutex and read by the test after the engine's calls return.
struct Journal {
    std::vector<std::string> events;  // "load NAME", "load failed NAME", "free NAME"
    std::vector<WhisperParams> params;
    std::vector<size_t> sampleCounts;   // of each recognition
    std::vector<WeightFormat> weights;  // of each load
    int loads = 0;
};

std::string fileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

class RecordingModel final : public WhisperModel {
public:
    RecordingModel(std::unique_ptr<WhisperModel> inner, std::string name, Journal& journal)
        : inner_(std::move(inner)), name_(std::move(name)), journal_(journal) {}
    ~RecordingModel() override { journal_.events.push_back("free " + name_); }

    bool IsMultilingual() override { return inner_->IsMultilingual(); }
    int Full(std::span<const float> samples, const WhisperParams& params) override {
        journal_.params.push_back(params);
        journal_.sampleCounts.push_back(samples.size());
        return inner_->Full(samples, params);
    }
    std::vector<std::string> SegmentTexts() override { return inner_->SegmentTexts(); }
    std::string DetectedLanguage() override { return inner_->DetectedLanguage(); }

private:
    std::unique_ptr<WhisperModel> inner_;
    std::string name_;
    Journal& journal_;
};

class RecordingLibrary final : public WhisperLibrary {
public:
    RecordingLibrary(std::unique_ptr<WhisperLibrary> inner, Journal& journal)
        : inner_(std::move(inner)), journal_(journal) {}

    std::unique_ptr<WhisperModel> Load(const std::string& path, WeightFormat weights) override {
        ++journal_.loads;
        journal_.weights.push_back(weights);
        auto model = inner_->Load(path, weights);
        journal_.events.push_back((model ? "load " : "load failed ") + fileName(path));
        if (!model) return nullptr;
        return std::make_unique<RecordingModel>(std::move(model), fileName(path), journal_);
    }
    std::string SystemInfo() override { return inner_->SystemInfo(); }

private:
    std::unique_ptr<WhisperLibrary> inner_;
    Journal& journal_;
};

std::vector<float> OneSecond() {
    return orvane::testing::ToneSamples(1.0);
}

// ---- Real whisper.cpp -------------------------------------------------------

class LocalWhisperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SilenceWhisperLogs();
        models_ = new TempDir();
        ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(*models_ / "en.bin", {.multilingual = false}));
        ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(*models_ / "ml.bin", {.multilingual = true}));
        ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(*models_ / "ml2.bin", {.multilingual = true, .seed = 2}));
        orvane::testing::WriteFile(*models_ / "garbage.bin", "this is not a model");
    }
    static void TearDownTestSuite() {
        delete models_;
        models_ = nullptr;
    }

    static std::string Model(const std::string& name) { return (*models_ / name).string(); }
    static Options WithModel(const std::string& name, std::string language = "", std::string prompt = "") {
        return Options{
            .ModelPath = Model(name), .Language = std::move(language), .Prompt = std::move(prompt), .UseGPU = false};
    }

    static Options Path(const std::string& path) {
        Options options;
        options.ModelPath = path;
        return options;
    }

    base::Expected<Result> Transcribe(const Options& options) {
        return engine_.Transcribe(base::Context::Background(), samples_, options);
    }

    static TempDir* models_;
    Journal journal_;
    LocalWhisperEngine engine_{std::make_unique<RecordingLibrary>(BridgeWhisper(), journal_)};
    const std::vector<float> samples_ = OneSecond();
};

TempDir* LocalWhisperTest::models_ = nullptr;

TEST_F(LocalWhisperTest, LanguageFollowsTheModel) {
    struct Case {
        const char* model;
        const char* option;
        const char* passed;    // to whisper.cpp
        const char* reported;  // in the Result; null: a code whisper.cpp detected
    };
    const Case cases[] = {
        {"en.bin", "de", "en", "en"},          {"en.bin", "auto", "en", "en"},  {"en.bin", "", "en", "en"},
        {"ml.bin", " auto ", "auto", nullptr}, {"ml.bin", "", "auto", nullptr}, {"ml.bin", "fr", "fr", "fr"},
        {"ml.bin", "\tde\n", "de", "de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " [" + c.option + "]");
        const auto result = Transcribe(WithModel(c.model, c.option));
        ASSERT_TRUE(result) << result.error().Message();
        EXPECT_EQ(journal_.params.back().Language, c.passed);
        if (c.reported) {
            EXPECT_EQ(result->Language, c.reported);
        } else {
            EXPECT_NE(result->Language, "auto");
            EXPECT_FALSE(result->Language.empty());
            EXPECT_TRUE(std::ranges::all_of(result->Language, [](char ch) { return ch >= 'a' && ch <= 'z'; }))
                << result->Language;
        }
    }
}

TEST_F(LocalWhisperTest, ResultDescribesTheRecognition) {
    const auto result = Transcribe(WithModel("en.bin", "en"));
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Engine, "local_whisper");
    EXPECT_EQ(result->Model, "en.bin");
    EXPECT_FALSE(result->Text.empty());  // the generated models say a few words
    EXPECT_EQ(result->Text, base::TrimSpace(result->Text));
    EXPECT_GT(result->Latency, 0ns);
    EXPECT_EQ(result->LatencyMs, std::chrono::duration_cast<std::chrono::milliseconds>(result->Latency).count());

    // The work is sized to the recording and to the machine.
    const auto& params = journal_.params.back();
    EXPECT_EQ(params.AudioCtx, EncoderWindow(samples_.size(), false));
    EXPECT_TRUE(params.KeepState);  // a short recording's state is worth keeping
    EXPECT_EQ(journal_.weights.back(), EngineWeights(CPUFeatures(BridgeWhisper()->SystemInfo())));
    EXPECT_GE(params.Threads, 1);
    EXPECT_LE(params.Threads, kRecognitionThreadsMost);
}

TEST_F(LocalWhisperTest, LoadErrorsNameTheModel) {
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"", "no Whisper model selected"},
        {Model("missing.bin"), "Whisper model not installed at " + Model("missing.bin")},
        {Model("garbage.bin"), "failed to load Whisper model garbage.bin"},
        {models_->path().string(), "failed to load Whisper model " + models_->path().filename().string()},
    };
    for (const auto& c : cases) {
        const auto warmed = engine_.Warmup(base::Context::Background(), Path(c.path));
        ASSERT_FALSE(warmed) << c.path;
        EXPECT_EQ(warmed.error().Message(), c.error);
        const auto transcribed = Transcribe(Path(c.path));
        ASSERT_FALSE(transcribed) << c.path;
        EXPECT_EQ(transcribed.error().Message(), c.error);
    }
    EXPECT_TRUE(journal_.params.empty());
}

TEST_F(LocalWhisperTest, ReloadsOnlyForAnotherPathOrAfterClose) {
    ASSERT_TRUE(engine_.Warmup(base::Context::Background(), WithModel("en.bin")));
    ASSERT_TRUE(Transcribe(WithModel("en.bin")));
    auto gpu = WithModel("en.bin");
    gpu.UseGPU = true;
    ASSERT_TRUE(Transcribe(gpu));
    EXPECT_EQ(journal_.loads, 1);
    EXPECT_EQ(engine_.Status().ModelLoaded, "en.bin");

    ASSERT_TRUE(Transcribe(WithModel("ml.bin")));
    EXPECT_EQ(engine_.Status().ModelLoaded, "ml.bin");
    ASSERT_TRUE(engine_.Close());
    EXPECT_EQ(engine_.Status().ModelLoaded, "");
    ASSERT_TRUE(engine_.Close());  // nothing left to free
    ASSERT_TRUE(Transcribe(WithModel("ml.bin")));

    const std::vector<std::string> expected = {"load en.bin", "free en.bin", "load ml.bin", "free ml.bin",
                                               "load ml.bin"};
    EXPECT_EQ(journal_.events, expected);
}

TEST_F(LocalWhisperTest, FailedLoadLeavesNothingLoaded) {
    ASSERT_TRUE(engine_.Warmup(base::Context::Background(), WithModel("ml.bin")));
    ASSERT_EQ(engine_.Status().ModelLoaded, "ml.bin");

    ASSERT_FALSE(engine_.Warmup(base::Context::Background(), WithModel("garbage.bin")));
    EXPECT_EQ(engine_.Status().ModelLoaded, "");
    EXPECT_FALSE(nlohmann::json(engine_.Status()).contains("model_loaded"));

    // The same path as before the failure loads again.
    ASSERT_TRUE(Transcribe(WithModel("ml.bin")));
    const std::vector<std::string> expected = {"load ml.bin", "free ml.bin", "load failed garbage.bin", "load ml.bin"};
    EXPECT_EQ(journal_.events, expected);
}

TEST_F(LocalWhisperTest, AMissingFileKeepsTheLoadedModel) {
    ASSERT_TRUE(engine_.Warmup(base::Context::Background(), WithModel("ml.bin")));
    const auto result = Transcribe(WithModel("missing.bin"));
    ASSERT_FALSE(result);
    EXPECT_EQ(engine_.Status().ModelLoaded, "ml.bin");
    EXPECT_EQ(journal_.loads, 1);
}

TEST_F(LocalWhisperTest, ATruncatedModelIsNotLoadedAgainUntilTheFileChanges) {
    TempDir dir;
    const auto path = dir / "ggml-cut.bin";
    ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(path, {.multilingual = false}));
    // Cut inside the weights, as an interrupted copy leaves it.
    const auto full = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, full * 9 / 10);
    const std::string error = "failed to load Whisper model ggml-cut.bin";

    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto warmed = engine_.Warmup(base::Context::Background(), Path(path.string()));
        ASSERT_FALSE(warmed);
        EXPECT_EQ(warmed.error().Message(), error);
        const auto transcribed = Transcribe(Path(path.string()));
        ASSERT_FALSE(transcribed);
        EXPECT_EQ(transcribed.error().Message(), error);
    }
    EXPECT_EQ(journal_.events, std::vector<std::string>{"load failed ggml-cut.bin"});
    EXPECT_EQ(engine_.Status().ModelLoaded, "");

    // The same size with another modification time is another file: it is tried once more.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 1h);
    ASSERT_FALSE(engine_.Warmup(base::Context::Background(), Path(path.string())));
    ASSERT_FALSE(engine_.Warmup(base::Context::Background(), Path(path.string())));
    EXPECT_EQ(journal_.loads, 2);

    // A complete copy in its place loads.
    ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(path, {.multilingual = false}));
    const auto result = Transcribe(Path(path.string()));
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(engine_.Status().ModelLoaded, "ggml-cut.bin");
    EXPECT_EQ(journal_.loads, 3);
}

// A file the bridge refuses for its structure (here a tensor record with 64
// dimensions, which whisper.cpp alone reads over its stack) fails like any model
// that cannot be loaded, and is not read again until another file takes its place.
TEST_F(LocalWhisperTest, ARefusedModelIsNotReadAgainUntilAnotherFileTakesItsPlace) {
    TempDir dir;
    const auto path = dir / "ggml-base.en.bin";
    ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(path, {.q8_0 = true}));
    std::string crafted = orvane::testing::ReadFile(path);
    const int32_t dims = 64;
    std::memcpy(&crafted[crafted.find("encoder.positional_embedding") - 20], &dims, sizeof dims);
    orvane::testing::WriteFile(path, crafted);
    const std::string error = "failed to load Whisper model ggml-base.en.bin";

    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto warmed = engine_.Warmup(base::Context::Background(), Path(path.string()));
        ASSERT_FALSE(warmed);
        EXPECT_EQ(warmed.error().Message(), error);
        const auto transcribed = Transcribe(Path(path.string()));
        ASSERT_FALSE(transcribed);
        EXPECT_EQ(transcribed.error().Message(), error);
        EXPECT_EQ(engine_.Status().ModelLoaded, "");
    }
    EXPECT_EQ(journal_.events, std::vector<std::string>{"load failed ggml-base.en.bin"});

    // A copy renamed into place, of the same size and modification time, is another file.
    const auto copy = dir / "copy.bin";
    orvane::testing::WriteFile(copy, crafted);
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(path));
    std::filesystem::rename(copy, path);
    ASSERT_FALSE(engine_.Warmup(base::Context::Background(), Path(path.string())));
    ASSERT_FALSE(engine_.Warmup(base::Context::Background(), Path(path.string())));
    EXPECT_EQ(journal_.loads, 2);

    ASSERT_TRUE(orvane::testing::WriteTinyWhisperModel(path, {.q8_0 = true}));
    ASSERT_TRUE(engine_.Warmup(base::Context::Background(), Path(path.string())));
    EXPECT_EQ(engine_.Status().ModelLoaded, "ggml-base.en.bin");
}

// A prompt that is passed widens a short recording's window (recognition_tuning.h).
TEST_F(LocalWhisperTest, PromptPassedOnlyWhenNotBlank) {
    struct Case {
        const char* prompt;
        std::optional<std::string> passed;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"    ", std::nullopt},
        {" \t\n ", std::nullopt},
        {" Meeting with Anna about today ", " Meeting with Anna about today "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Transcribe(WithModel("ml.bin", "en", c.prompt))) << c.prompt;
        EXPECT_EQ(journal_.params.back().Prompt, c.passed) << "[" << c.prompt << "]";
        EXPECT_EQ(journal_.params.back().AudioCtx, c.passed ? kEncoderWindowPrimedMinimum : kEncoderWindowMinimum)
            << "[" << c.prompt << "]";
    }
}

TEST_F(LocalWhisperTest, NothingHappensWithoutSamplesOrWithAnEndedContext) {
    auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    auto [expired, unused] = base::Context::WithDeadline(base::Context::Background(), base::Context::Clock::now() - 1s);

    auto empty = engine_.Transcribe(cancelled, {}, WithModel("en.bin"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "no audio samples");

    auto stopped = engine_.Transcribe(cancelled, samples_, WithModel("en.bin"));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), "context canceled");

    auto late = engine_.Transcribe(expired, samples_, WithModel("en.bin"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "context deadline exceeded");
    EXPECT_EQ(journal_.loads, 0);

    // Warmup does not consult its context.
    ASSERT_TRUE(engine_.Warmup(cancelled, WithModel("en.bin")));
    EXPECT_EQ(journal_.loads, 1);
}

TEST_F(LocalWhisperTest, StatusDescribesTheEngine) {
    const auto status = engine_.Status();
    EXPECT_TRUE(status.Available);
    EXPECT_EQ(status.EngineName, "local_whisper");
    EXPECT_EQ(status.Accelerated, AcceleratedLabel(BridgeWhisper()->SystemInfo()));
    EXPECT_EQ(status.ModelLoaded, "");
}

TEST_F(LocalWhisperTest, NewEngineWorksOnTheRealLibrary) {
    auto engine = NewLocalWhisperEngine();
    EXPECT_EQ(engine->Status().ModelLoaded, "");
    const auto result = engine->Transcribe(base::Context::Background(), samples_, WithModel("ml2.bin", "de"));
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Language, "de");
    EXPECT_EQ(engine->Status().ModelLoaded, "ml2.bin");
}

// ---- A scripted model -------------------------------------------------------

class ScriptedEngineTest : public ::testing::Test {
protected:
    ScriptedEngineTest() { orvane::testing::WriteFile(dir_ / "model.bin", "scripted"); }

    Options Model() const {
        Options options;
        options.ModelPath = (dir_ / "model.bin").string();
        options.Language = "auto";
        return options;
    }

    TempDir dir_;
    WhisperScript script_;
    LocalWhisperEngine engine_{std::make_unique<ScriptedWhisperLibrary>(script_)};
    const std::vector<float> samples_ = OneSecond();
};

TEST_F(ScriptedEngineTest, SegmentsJoinedAsTheyComeThenTrimmed) {
    struct Case {
        std::vector<std::string> segments;
        std::string text;
    };
    const Case cases[] = {
        {{" Hello", " world."}, "Hello world."},
        {{"one", "two"}, "onetwo"},
        {{"  Two  spaces ", " inside\n", "\tkept  "}, "Two  spaces  inside\n\tkept"},
        {{"\u00a0Gr\u00fc\u00dfe\u3000"}, "Gr\u00fc\u00dfe"},
        {{" ", "\n"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        script_.segments = c.segments;
        const auto result = engine_.Transcribe(base::Context::Background(), samples_, Model());
        ASSERT_TRUE(result) << result.error().Message();
        EXPECT_EQ(result->Text, c.text);
    }
}

TEST_F(ScriptedEngineTest, DetectionThatFindsNothingReportsAuto) {
    script_.detected = "";
    auto result = engine_.Transcribe(base::Context::Background(), samples_, Model());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Language, "auto");

    script_.detected = "de";
    result = engine_.Transcribe(base::Context::Background(), samples_, Model());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Language, "de");

    // A language that was asked for is reported as asked, whatever whisper.cpp says.
    auto options = Model();
    options.Language = " FR ";
    result = engine_.Transcribe(base::Context::Background(), samples_, options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Language, "FR");
}

TEST_F(ScriptedEngineTest, RecognitionFailureCarriesTheCode) {
    script_.code = -7;
    const auto result = engine_.Transcribe(base::Context::Background(), samples_, Model());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "whisper_full failed (code=-7)");
    EXPECT_EQ(engine_.Status().ModelLoaded, "model.bin");  // the model stays for the next try
}

TEST_F(ScriptedEngineTest, AcceleratedComesFromTheLibraryReport) {
    EXPECT_EQ(engine_.Status().Accelerated, "CPU (AVX2, FMA)");
}

TEST_F(ScriptedEngineTest, StatusAnswersAtOnceWhileCloseWaitsForATranscription) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    script_.during_full = [&] {
        entered.set_value();
        released.wait();
    };
    struct ReleaseOnExit {
        std::promise<void>& release;
        bool done = false;
        ~ReleaseOnExit() {
            if (!done) release.set_value();
        }
    } releaseOnExit{release};

    auto transcription = std::async(std::launch::async,
                                    [&] { return engine_.Transcribe(base::Context::Background(), samples_, Model()); });
    entered.get_future().wait();
    auto status = std::async(std::launch::async, [&] { return engine_.Status(); });
    auto closed = std::async(std::launch::async, [&] { return engine_.Close(); });

    // The state the dashboard shows never waits for recognition; an unload does.
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(status.get().ModelLoaded, "model.bin");
    EXPECT_EQ(closed.wait_for(0ms), std::future_status::timeout);
    releaseOnExit.done = true;
    release.set_value();

    const auto result = transcription.get();
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Model, "model.bin");
    EXPECT_TRUE(closed.get());
    EXPECT_EQ(engine_.Status().ModelLoaded, "");
}

// A dictation of `seconds` in 4.5 s phrases, each followed by half a second of silence.
std::vector<float> PhrasesWithPauses(int seconds) {
    std::vector<float> samples;
    const auto tone = orvane::testing::ToneSamples(4.5);
    while (samples.size() < static_cast<size_t>(seconds) * 16'000) {
        samples.insert(samples.end(), tone.begin(), tone.end());
        samples.resize(samples.size() + 8'000, 0.0f);
    }
    return samples;
}

// Longer than the model's window: recognised in pieces that each fit it and together
// hold every sample, later ones primed with the text before them and in the language
// the first one found; the long pieces with timestamps, so that the model goes on to
// the end of each.
TEST_F(ScriptedEngineTest, LongRecordingsAreRecognisedWholeInPieces) {
    Journal journal;
    LocalWhisperEngine engine{
        std::make_unique<RecordingLibrary>(std::make_unique<ScriptedWhisperLibrary>(script_), journal)};
    script_.segments = {" Said", " it."};
    script_.detected = "de";
    const auto samples = PhrasesWithPauses(70);
    auto options = Model();
    options.Prompt = "Anna";
    const auto result = engine.Transcribe(base::Context::Background(), samples, options);
    ASSERT_TRUE(result) << result.error().Message();

    ASSERT_EQ(journal.sampleCounts.size(), 3u);
    EXPECT_EQ(result->Text, "Said it. Said it. Said it.");
    EXPECT_EQ(result->Language, "de");
    size_t heard = 0;
    for (size_t i = 0; i < journal.params.size(); ++i) {
        const auto& params = journal.params[i];
        EXPECT_LE(journal.sampleCounts[i], kModelWindowSamples);
        heard += journal.sampleCounts[i];
        EXPECT_EQ(params.AudioCtx, EncoderWindow(journal.sampleCounts[i], true));
        EXPECT_EQ(params.Timestamps, params.AudioCtx == 0) << i;
        EXPECT_EQ(params.Language, i == 0 ? "auto" : "de") << i;
    }
    EXPECT_EQ(heard, samples.size());
    EXPECT_TRUE(journal.params[0].Timestamps);
    EXPECT_EQ(journal.params[0].Prompt, "Anna");
    EXPECT_EQ(journal.params[1].Prompt, "Anna Said it.");
    EXPECT_EQ(journal.params[2].Prompt, "Anna Said it. Said it.");

    // Only the end of a long text is carried, from the start of a word.
    std::string words;
    for (int i = 0; i < 100; ++i) words += " word" + std::to_string(i);
    script_.segments = {words};
    journal.params.clear();
    ASSERT_TRUE(engine.Transcribe(base::Context::Background(), samples, Model()));
    ASSERT_EQ(journal.params.size(), 3u);
    const std::string carried = *journal.params[2].Prompt;
    EXPECT_LE(carried.size(), kCarriedTextMost);
    EXPECT_TRUE(carried.starts_with("word")) << carried;
    EXPECT_TRUE(carried.ends_with(" word99")) << carried;
}

// The deadline of a dictation stops a long one between pieces.
TEST_F(ScriptedEngineTest, AnEndedContextStopsALongRecordingBetweenPieces) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    int calls = 0;
    script_.during_full = [&, cancel = cancel] {
        ++calls;
        cancel();
    };
    const auto result = engine_.Transcribe(ctx, PhrasesWithPauses(70), Model());
    ASSERT_FALSE(result);
    ASSERT_TRUE(ctx->Err());
    EXPECT_EQ(result.error().Message(), ctx->Err()->Message());
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvane::transcribe
