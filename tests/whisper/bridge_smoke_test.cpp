// whisper.cpp through the bridge, on generated models: loading, recognition and
// the calls that read its results, plus files that are not models.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ov_whisper.h"
#include "support/temp_dir.h"
#include "support/tiny_whisper_model.h"

namespace orvane::testing {
namespace {

struct Variant {
    const char* name;
    TinyWhisperModelOptions options;
    const char* language;
    // The language reported afterwards; null for any code (detection).
    const char* reported;
    int weights = OV_WHISPER_WEIGHTS_AS_STORED;
};

constexpr int kWeightFormats[] = {OV_WHISPER_WEIGHTS_AS_STORED, OV_WHISPER_WEIGHTS_8BIT};

class BridgeSmokeTest : public ::testing::TestWithParam<Variant> {
protected:
    static void SetUpTestSuite() { ov_whisper_silence_logs(); }

    TempDir dir_;
};

bool Printable(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

TEST_P(BridgeSmokeTest, LoadsAndRecognisesOneSecondOfTone) {
    const auto& variant = GetParam();
    const auto path = dir_ / "model.bin";
    ASSERT_TRUE(WriteTinyWhisperModel(path, variant.options));

    ov_whisper_ctx* ctx = ov_whisper_load(path.c_str(), variant.weights);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ov_whisper_is_multilingual(ctx), variant.options.multilingual ? 1 : 0);
    // The generated models have widths of whole 8-bit blocks.
    EXPECT_EQ(ov_whisper_has_8bit_weights(ctx), variant.options.q8_0 || variant.weights == OV_WHISPER_WEIGHTS_8BIT);

    const auto samples = ToneSamples(1.0);
    const ov_whisper_params params{2, variant.language, "hello world", 0, 0, 0};
    ASSERT_EQ(ov_whisper_full(ctx, samples.data(), static_cast<int>(samples.size()), &params), 0);

    // The generated models are steered to say a few words.
    const int n = ov_whisper_n_segments(ctx);
    std::string joined;
    for (int i = 0; i < n; ++i) {
        const char* text = ov_whisper_segment_text(ctx, i);
        ASSERT_NE(text, nullptr);
        joined += text;
    }
    EXPECT_FALSE(joined.empty());
    EXPECT_TRUE(Printable(joined)) << joined;
    EXPECT_STREQ(ov_whisper_segment_text(ctx, n), "");
    EXPECT_STREQ(ov_whisper_segment_text(ctx, -1), "");

    const std::string language = ov_whisper_detected_language(ctx);
    if (variant.reported) {
        EXPECT_EQ(language, variant.reported);
    } else {
        // Detection always picks one of whisper.cpp's codes.
        EXPECT_FALSE(language.empty());
        for (char c : language) EXPECT_TRUE(c >= 'a' && c <= 'z') << language;
    }

    // Each recognition starts afresh, whatever ran on the context before it: here
    // whisper.cpp's own defaults, twice, on the state they keep.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ov_whisper_full_library_defaults(ctx, samples.data(), static_cast<int>(samples.size())), 0);
    }
    ASSERT_EQ(ov_whisper_full(ctx, samples.data(), static_cast<int>(samples.size()), &params), 0);
    std::string again;
    for (int i = 0; i < ov_whisper_n_segments(ctx); ++i) again += ov_whisper_segment_text(ctx, i);
    EXPECT_EQ(again, joined);

    // A state kept from one recognition for the next gives the text a new one gives.
    // (A state that sampled at a raised temperature is never kept: the speech tests
    // check that on a recording the real model decodes that way.)
    const ov_whisper_params keeping{2, variant.language, "hello world", 0, 1, 0};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ov_whisper_full(ctx, samples.data(), static_cast<int>(samples.size()), &keeping), 0);
        std::string kept;
        for (int i = 0; i < ov_whisper_n_segments(ctx); ++i) kept += ov_whisper_segment_text(ctx, i);
        EXPECT_EQ(kept, joined) << "round " << round;
    }
    ov_whisper_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Models, BridgeSmokeTest,
    ::testing::Values(
        Variant{"english", {.multilingual = false}, "en", "en"},
        Variant{"multilingual_auto", {.multilingual = true}, "auto", nullptr},
        Variant{"multilingual_fr", {.multilingual = true, .seed = 7}, "fr", "fr"},
        Variant{"english_8bit", {.multilingual = false}, "en", "en", OV_WHISPER_WEIGHTS_8BIT},
        Variant{"multilingual_fr_8bit", {.multilingual = true, .seed = 7}, "fr", "fr", OV_WHISPER_WEIGHTS_8BIT},
        Variant{"english_stored_8bit", {.q8_0 = true}, "en", "en"},
        Variant{"multilingual_stored_8bit",
                {.multilingual = true, .q8_0 = true},
                "auto",
                nullptr,
                OV_WHISPER_WEIGHTS_8BIT}),
    [](const auto& info) { return std::string(info.param.name); });

class BridgeFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ov_whisper_silence_logs(); }

    TempDir dir_;
};

TEST_F(BridgeFileTest, FilesThatAreNotModelsGiveNull) {
    WriteFile(dir_ / "garbage.bin", std::string(4096, '\x5a'));
    WriteFile(dir_ / "empty.bin", "");
    std::filesystem::create_directory(dir_ / "folder.bin");
    for (const int weights : kWeightFormats) {
        for (const auto& path : {dir_ / "garbage.bin", dir_ / "empty.bin", dir_ / "missing.bin", dir_ / "folder.bin"}) {
            ov_whisper_ctx* ctx = ov_whisper_load(path.c_str(), weights);
            EXPECT_EQ(ctx, nullptr) << path;
            ov_whisper_free(ctx);
        }
        EXPECT_EQ(ov_whisper_load(nullptr, weights), nullptr);
    }
    ov_whisper_free(nullptr);
}

// whisper.cpp alone aborts the process on these files, or loads a model without weights.
TEST_F(BridgeFileTest, ModelsCutShortGiveNull) {
    ASSERT_TRUE(WriteTinyWhisperModel(dir_ / "model.bin", {.multilingual = true}));
    const std::string whole = ReadFile(dir_ / "model.bin");
    // In the hyper-parameters, the mel filters, the vocabulary, the tensors.
    // The last cut falls inside the token embedding, a matrix that 8-bit loading converts.
    for (size_t cut : {size_t{20}, size_t{30000}, size_t{200000}, whole.size() / 2, whole.size() - 1000}) {
        WriteFile(dir_ / "cut.bin", whole.substr(0, cut));
        for (const int weights : kWeightFormats) {
            ov_whisper_ctx* ctx = ov_whisper_load((dir_ / "cut.bin").c_str(), weights);
            EXPECT_EQ(ctx, nullptr) << cut << " bytes, weights " << weights;
            ov_whisper_free(ctx);
        }
    }
}

// whisper.cpp loads these, then its CPU encoder aborts the process on the first recognition.
TEST_F(BridgeFileTest, ModelsWithOnlyF32WeightsGiveNull) {
    ASSERT_TRUE(WriteTinyWhisperModel(dir_ / "f32.bin", {.f16 = false}));
    for (const int weights : kWeightFormats) EXPECT_EQ(ov_whisper_load((dir_ / "f32.bin").c_str(), weights), nullptr);
}

void PutI32(std::string& file, size_t at, int32_t value) {
    std::memcpy(&file[at], &value, sizeof value);
}

// Where the record of the named tensor begins: its dimension count, name length and
// type, then its dimensions, precede the name.
size_t RecordOf(const std::string& file, const std::string& name, int n_dims) {
    const size_t at = file.find(name);
    EXPECT_NE(at, std::string::npos) << name;
    return at - 12 - 4 * n_dims;
}

// whisper.cpp's loader trusts the tensor records: alone it overruns its stack, throws
// through the bridge, reads outside its type table, aborts, or loads a model that
// is missing weights or that recognition then aborts on.
TEST_F(BridgeFileTest, ModelsWithBrokenRecordsGiveNull) {
    constexpr const char* kFirst = "encoder.positional_embedding";  // two dimensions
    constexpr size_t kFileType = 44;                                // after the magic and ten hyper-parameters
    constexpr size_t kAudioHeads = 16;
    constexpr size_t kWordCount = 48 + 8 + 80 * 201 * 4;  // after the mel filters of 80 bands
    constexpr size_t kFirstWord = kWordCount + 8;         // " ", after its length
    struct Case {
        const char* name;
        std::function<void(std::string&)> spoil;
    };
    const Case cases[] = {
        {"more than four dimensions", [&](auto& f) { PutI32(f, RecordOf(f, kFirst, 2), 64); }},
        {"a negative name length", [&](auto& f) { PutI32(f, RecordOf(f, kFirst, 2) + 4, -1); }},
        {"a name longer than the file", [&](auto& f) { PutI32(f, RecordOf(f, kFirst, 2) + 4, 1 << 30); }},
        {"an unknown tensor type", [&](auto& f) { PutI32(f, RecordOf(f, kFirst, 2) + 8, 1 << 30); }},
        {"a removed tensor type", [&](auto& f) { PutI32(f, RecordOf(f, kFirst, 2) + 8, 4); }},
        {"a zero dimension", [&](auto& f) { PutI32(f, RecordOf(f, kFirst, 2) + 12, 0); }},
        {"a negative dimension", [&](auto& f) { PutI32(f, RecordOf(f, kFirst, 2) + 16, -300); }},
        {"data past the end of the file",
         [&](auto& f) { PutI32(f, RecordOf(f, "decoder.token_embedding.weight", 2) + 16, 1 << 20); }},
        {"the last tensor cut short", [](auto& f) { f.resize(f.size() - 4); }},
        {"a record cut short after the last tensor", [](auto& f) { f.append(std::string(8, '\x01')); }},
        {"a tensor twice and another missing",
         [](auto& f) {
             const std::string value = "encoder.blocks.0.attn.value.bias";
             f.replace(f.find(value), value.size(), "encoder.blocks.0.attn.query.bias");
         }},
        {"a file type whisper.cpp does not know", [](auto& f) { PutI32(f, kFileType, 5); }},
        {"a negative file type", [](auto& f) { PutI32(f, kFileType, -1000); }},
        {"a tensor of another type than the file's", [](auto& f) { PutI32(f, kFileType, 2); }},
        {"heads that do not divide the width", [](auto& f) { PutI32(f, kAudioHeads, 3); }},
        {"a vocabulary larger than whisper.cpp's language table", [](auto& f) { PutI32(f, 4, 51900); }},
        {"more words than the vocabulary", [](auto& f) { PutI32(f, kWordCount, 51900); }},
        {"no word \" \" in the vocabulary",
         [](auto& f) {
             EXPECT_EQ(f.substr(kFirstWord - 4, 5), std::string("\x01\0\0\0 ", 5));
             f[kFirstWord] = '!';
         }},
    };
    const std::pair<const char*, TinyWhisperModelOptions> models[] = {
        {"16-bit", {}}, {"8-bit", {.q8_0 = true}}, {"multilingual 8-bit", {.multilingual = true, .q8_0 = true}}};
    for (const auto& [kind, options] : models) {
        ASSERT_TRUE(WriteTinyWhisperModel(dir_ / "model.bin", options));
        const std::string whole = ReadFile(dir_ / "model.bin");
        for (const auto& c : cases) {
            std::string spoilt = whole;
            c.spoil(spoilt);
            ASSERT_NE(spoilt, whole) << c.name;
            WriteFile(dir_ / "spoilt.bin", spoilt);
            for (const int weights : kWeightFormats) {
                ov_whisper_ctx* ctx = ov_whisper_load((dir_ / "spoilt.bin").c_str(), weights);
                EXPECT_EQ(ctx, nullptr) << kind << " model, " << c.name << ", weights " << weights;
                ov_whisper_free(ctx);
            }
        }
        // Unspoilt, the same file loads.
        for (const int weights : kWeightFormats) {
            ov_whisper_ctx* ctx = ov_whisper_load((dir_ / "model.bin").c_str(), weights);
            EXPECT_NE(ctx, nullptr) << kind << " model, weights " << weights;
            ov_whisper_free(ctx);
        }
    }
}

// A model of the given width and depth whose weights are holes in a sparse file, which
// claims their size at no cost on disk.
void WriteSparseModel(const std::filesystem::path& path, int32_t width, int32_t layers) {
    constexpr int32_t kF32 = 0, kF16 = 1, kMels = 80, kAudioCtx = 1500, kTextCtx = 448;
    std::string out;
    const auto put = [&out](int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    for (int32_t v :
         {0x67676d6c, 51864, kAudioCtx, width, 1, layers, kTextCtx, width, 1, layers, kMels, 1, kMels, 201}) {
        put(v);
    }
    out.append(size_t{kMels} * 201 * 4, '\0');
    put(1);  // one word, " "
    put(1);
    out += ' ';
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    off_t at = 0;
    const auto flush = [&] {
        ASSERT_EQ(::pwrite(fd, out.data(), out.size(), at), static_cast<ssize_t>(out.size()));
        at += static_cast<off_t>(out.size());
        out.clear();
    };
    const auto tensor = [&](const std::string& name, std::vector<int64_t> ne, int32_t type) {
        put(static_cast<int32_t>(ne.size()));
        put(static_cast<int32_t>(name.size()));
        put(type);
        int64_t count = 1;
        for (int64_t d : ne) {
            put(static_cast<int32_t>(d));
            count *= d;
        }
        out += name;
        flush();
        at += static_cast<off_t>(count * (type == kF32 ? 4 : 2));
    };
    const int64_t w = width;
    const auto block = [&](const std::string& prefix, std::vector<std::string> attentions) {
        tensor(prefix + ".mlp_ln.weight", {w}, kF32);
        tensor(prefix + ".mlp_ln.bias", {w}, kF32);
        tensor(prefix + ".mlp.0.weight", {w, 4 * w}, kF16);
        tensor(prefix + ".mlp.0.bias", {4 * w}, kF32);
        tensor(prefix + ".mlp.2.weight", {4 * w, w}, kF16);
        tensor(prefix + ".mlp.2.bias", {w}, kF32);
        for (const auto& a : attentions) {
            for (const char* part : {"_ln.weight", "_ln.bias", ".query.bias", ".value.bias", ".out.bias"}) {
                tensor(prefix + "." + a + part, {w}, kF32);
            }
            for (const char* part : {".query.weight", ".key.weight", ".value.weight", ".out.weight"}) {
                tensor(prefix + "." + a + part, {w, w}, kF16);
            }
        }
    };
    tensor("encoder.positional_embedding", {w, kAudioCtx}, kF32);
    tensor("encoder.conv1.weight", {3, kMels, w}, kF16);
    tensor("encoder.conv1.bias", {1, w}, kF32);
    tensor("encoder.conv2.weight", {3, w, w}, kF16);
    tensor("encoder.conv2.bias", {1, w}, kF32);
    tensor("encoder.ln_post.weight", {w}, kF32);
    tensor("encoder.ln_post.bias", {w}, kF32);
    for (int i = 0; i < layers; ++i) block("encoder.blocks." + std::to_string(i), {"attn"});
    tensor("decoder.positional_embedding", {w, kTextCtx}, kF32);
    tensor("decoder.token_embedding.weight", {w, 51864}, kF16);
    tensor("decoder.ln.weight", {w}, kF32);
    tensor("decoder.ln.bias", {w}, kF32);
    for (int i = 0; i < layers; ++i) block("decoder.blocks." + std::to_string(i), {"attn", "cross_attn"});
    ASSERT_EQ(::ftruncate(fd, at), 0);
    ::close(fd);
}

// whisper.cpp crashes when the memory for the weights is refused.
TEST_F(BridgeFileTest, ModelsLargerThanTheMachineGiveNull) {
    // Shaped as whisper.cpp expects, a small one loads.
    WriteSparseModel(dir_ / "small.bin", 32, 1);
    for (const int weights : kWeightFormats) {
        ov_whisper_ctx* ctx = ov_whisper_load((dir_ / "small.bin").c_str(), weights);
        EXPECT_NE(ctx, nullptr) << weights;
        ov_whisper_free(ctx);
    }
    // About 470 GB of weights.
    WriteSparseModel(dir_ / "huge.bin", 16384, 32);
    ASSERT_GT(std::filesystem::file_size(dir_ / "huge.bin"), 400ull << 30);
    for (const int weights : kWeightFormats) EXPECT_EQ(ov_whisper_load((dir_ / "huge.bin").c_str(), weights), nullptr);
}

TEST_F(BridgeFileTest, CallsOnANullContextAreHarmless) {
    const float sample = 0.0f;
    const ov_whisper_params params{2, "en", nullptr, 0, 0, 0};
    EXPECT_NE(ov_whisper_full(nullptr, &sample, 1, &params), 0);
    EXPECT_EQ(ov_whisper_is_multilingual(nullptr), 0);
    EXPECT_EQ(ov_whisper_has_8bit_weights(nullptr), 0);
    EXPECT_EQ(ov_whisper_n_segments(nullptr), 0);
    EXPECT_STREQ(ov_whisper_segment_text(nullptr, 0), "");
    EXPECT_STREQ(ov_whisper_detected_language(nullptr), "");
}

TEST(TinyWhisperModelTest, SameSeedSameBytesAndSmall) {
    TempDir dir;
    ASSERT_TRUE(WriteTinyWhisperModel(dir / "a.bin", {.multilingual = true, .seed = 3}));
    ASSERT_TRUE(WriteTinyWhisperModel(dir / "b.bin", {.multilingual = true, .seed = 3}));
    ASSERT_TRUE(WriteTinyWhisperModel(dir / "c.bin", {.multilingual = true, .seed = 4}));
    const auto a = ReadFile(dir / "a.bin");
    EXPECT_EQ(a, ReadFile(dir / "b.bin"));
    EXPECT_NE(a, ReadFile(dir / "c.bin"));
    EXPECT_EQ(a.compare(0, 4, "lmgg"), 0);  // the magic, little-endian
    EXPECT_LT(a.size(), 5u << 20);
}

TEST(TinyWhisperModelTest, UnwritablePathIsAnError) {
    TempDir dir;
    const auto written = WriteTinyWhisperModel(dir / "missing" / "model.bin", {});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().Message().find("missing/model.bin"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
