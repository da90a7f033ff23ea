#include "support/tiny_whisper_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <set>
#include <string>

namespace orvane::testing {
namespace {

// Dimensions: real layouts (80 mel bands, 448 text positions) with a narrow state
// and one layer each, so a file stays near 4 MB. The encoder sees 300 positions
// (3 s) instead of 1500 (30 s), as whisper.cpp's reduced audio context does:
// enough for test audio, and a tenth of the work.
constexpr int32_t kAudioCtx = 300;
constexpr int32_t kState = 32;
constexpr int32_t kHeads = 2;
constexpr int32_t kLayers = 1;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kMels = 80;
constexpr int32_t kFFTBins = 201;  // 400-point FFT, bins 0..Nyquist
constexpr double kSampleRate = 16000.0;

// Steering of the decoder (see WriteTinyWhisperModel): the state dimension that
// carries the end ramp, the first of the dimensions that pick a word per position,
// and their strengths.
constexpr int32_t kEndDim = 0;
constexpr int32_t kWordDim = 1;
constexpr float kEndRamp = 0.5f;
constexpr float kEndWeight = 8.0f;
constexpr float kWordPull = 10.0f;
constexpr float kWordWeight = 4.0f;
const char* const kSteeredWords[] = {" hello", " world", " this", " is", " the", " meeting", " today", " thanks"};
constexpr int32_t kSteeredCount = std::size(kSteeredWords);
static_assert(kWordDim + kSteeredCount <= kState && kEndDim < kWordDim);

constexpr uint32_t kGGMLMagic = 0x67676d6c;  // "ggml"
constexpr int32_t kTypeF32 = 0;
constexpr int32_t kTypeF16 = 1;
constexpr int32_t kTypeQ8_0 = 8;
constexpr int32_t kQ8_0Block = 32;  // weights per block, after one 16-bit scale
constexpr int32_t kFileTypeQ8_0 = 7;
static_assert(kState % kQ8_0Block == 0);

// The vocabulary file holds the text tokens only; whisper.cpp adds the special
// tokens (end, start, languages, tasks, timestamps) after them.
int32_t TextTokenCount(bool multilingual) {
    return multilingual ? 50257 : 50256;
}

// Printable text tokens: every printable ASCII character (whisper.cpp needs " "),
// some common words, then generated syllable words with and without a leading
// space, all distinct, so that every decoded sequence is readable ASCII. The
// generated words begin at *generatedFrom.
std::vector<std::string> Vocabulary(int32_t count, size_t* generatedFrom) {
    std::vector<std::string> tokens;
    std::set<std::string> seen;
    auto add = [&](const std::string& token) {
        if (static_cast<int32_t>(tokens.size()) < count && seen.insert(token).second) tokens.push_back(token);
    };
    for (char c = ' '; c <= '~'; ++c) add(std::string(1, c));
    static const char* const kWords[] = {
        "the",   "and",   "of",      "to",     "a",        "in",     "is",     "it",     "you",  "that",  "he",
        "was",   "for",   "on",      "are",    "with",     "as",     "I",      "his",    "they", "be",    "at",
        "one",   "have",  "this",    "from",   "or",       "had",    "by",     "word",   "but",  "what",  "some",
        "we",    "can",   "out",     "other",  "were",     "all",    "there",  "when",   "up",   "use",   "your",
        "how",   "said",  "an",      "each",   "she",      "which",  "do",     "their",  "time", "if",    "will",
        "way",   "about", "many",    "then",   "them",     "write",  "would",  "like",   "so",   "these", "her",
        "long",  "make",  "thing",   "see",    "him",      "two",    "has",    "look",   "more", "day",   "could",
        "go",    "come",  "did",     "number", "sound",    "no",     "most",   "people", "my",   "over",  "know",
        "water", "than",  "call",    "first",  "who",      "may",    "down",   "side",   "been", "now",   "find",
        "hello", "world", "meeting", "today",  "tomorrow", "thanks", "please", "yes",    "okay"};
    for (const char* word : kWords) {
        add(std::string(" ") + word);
        add(word);
    }
    *generatedFrom = tokens.size();
    static const std::string kConsonants = "bdfghklmnprstvwz";
    static const std::string kVowels = "aeiou";
    std::vector<std::string> syllables;
    for (char c : kConsonants) {
        for (char v : kVowels) syllables.push_back(std::string{c, v});
    }
    std::vector<std::string> words = syllables;
    while (static_cast<int32_t>(tokens.size()) < count) {
        for (const auto& word : words) {
            add(" " + word);
            add(word);
        }
        std::vector<std::string> longer;
        for (const auto& word : words) {
            for (const auto& s : syllables) {
                longer.push_back(word + s);
                if (longer.size() >= static_cast<size_t>(count)) break;
            }
            if (longer.size() >= static_cast<size_t>(count)) break;
        }
        words = std::move(longer);
    }
    return tokens;
}

double HzToMel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}
double MelToHz(double mel) {
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// Triangular mel filters over the FFT bins from 0 Hz to Nyquist, area-normalised,
// laid out band by band as whisper.cpp reads them.
std::vector<float> MelFilters() {
    std::vector<double> edges(kMels + 2);
    const double top = HzToMel(kSampleRate / 2);
    for (int i = 0; i < kMels + 2; ++i) edges[i] = MelToHz(top * i / (kMels + 1));
    std::vector<float> filters(kMels * kFFTBins, 0.0f);
    for (int m = 0; m < kMels; ++m) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        const double norm = 2.0 / (hi - lo);
        for (int k = 0; k < kFFTBins; ++k) {
            const double f = k * kSampleRate / ((kFFTBins - 1) * 2);
            double w = 0.0;
            if (f > lo && f <= mid) w = (f - lo) / (mid - lo);
            if (f > mid && f < hi) w = (hi - f) / (hi - mid);
            filters[m * kFFTBins + k] = static_cast<float>(w * norm);
        }
    }
    return filters;
}

enum class Fill { Random, Ones, Zeros };

class Writer {
public:
    Writer(const std::filesystem::path& path, uint32_t seed)
        : out_(path, std::ios::binary | std::ios::trunc), rng_(seed) {}

    bool ok() const { return static_cast<bool>(out_); }
    bool Finish() {
        out_.close();
        return !out_.fail();
    }

    void I32(int32_t v) { Bytes(&v, sizeof v); }
    void U32(uint32_t v) { Bytes(&v, sizeof v); }
    void Bytes(const void* data, size_t n) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    }

    // One tensor record: dimension count, name length, element type, the
    // dimensions (innermost first), the name, then the data.
    void Tensor(const std::string& name, std::vector<int32_t> ne, Fill fill, float bound, int32_t type,
                const std::function<void(std::vector<float>&)>& adjust = nullptr) {
        I32(static_cast<int32_t>(ne.size()));
        I32(static_cast<int32_t>(name.size()));
        I32(type);
        int64_t count = 1;
        for (int32_t n : ne) {
            I32(n);
            count *= n;
        }
        Bytes(name.data(), name.size());
        std::vector<float> values(static_cast<size_t>(count));
        for (auto& v : values) v = fill == Fill::Random ? Uniform(bound) : fill == Fill::Ones ? 1.0f : 0.0f;
        if (adjust) adjust(values);
        if (type == kTypeF32) {
            Bytes(values.data(), values.size() * sizeof(float));
        } else if (type == kTypeF16) {
            for (float v : values) Half(v);
        } else {
            // Each block: the scale that maps its largest magnitude to 127, then the
            // weights divided by it, rounded.
            for (size_t at = 0; at < values.size(); at += kQ8_0Block) {
                float largest = 0.0f;
                for (int i = 0; i < kQ8_0Block; ++i) largest = std::max(largest, std::fabs(values[at + i]));
                const float scale = largest / 127.0f;
                Half(scale);
                for (int i = 0; i < kQ8_0Block; ++i) {
                    const auto q = static_cast<int8_t>(scale == 0.0f ? 0.0f : std::round(values[at + i] / scale));
                    Bytes(&q, 1);
                }
            }
        }
    }

private:
    void Half(float v) {
        const _Float16 h = static_cast<_Float16>(v);
        Bytes(&h, sizeof h);
    }

    // Drawn from the raw generator so the files are identical on every platform.
    float Uniform(float bound) {
        const float unit = static_cast<float>(rng_() >> 8) / 16777216.0f;
        return (unit * 2.0f - 1.0f) * bound;
    }

    std::ofstream out_;
    std::mt19937 rng_;
};

// The tensors of one transformer block, in the order whisper.cpp declares them;
// the matrices of the given type, everything else 32-bit.
void Block(Writer& w, const std::string& prefix, int32_t matrices, bool cross) {
    const float in = 1.0f / std::sqrt(static_cast<float>(kState));
    const float in4 = 1.0f / std::sqrt(static_cast<float>(4 * kState));
    w.Tensor(prefix + "mlp_ln.weight", {kState}, Fill::Ones, 0, kTypeF32);
    w.Tensor(prefix + "mlp_ln.bias", {kState}, Fill::Zeros, 0, kTypeF32);
    w.Tensor(prefix + "mlp.0.weight", {kState, 4 * kState}, Fill::Random, in, matrices);
    w.Tensor(prefix + "mlp.0.bias", {4 * kState}, Fill::Zeros, 0, kTypeF32);
    w.Tensor(prefix + "mlp.2.weight", {4 * kState, kState}, Fill::Random, in4, matrices);
    w.Tensor(prefix + "mlp.2.bias", {kState}, Fill::Zeros, 0, kTypeF32);
    std::vector<std::string> attentions = {"attn"};
    if (cross) attentions.push_back("cross_attn");
    for (const auto& a : attentions) {
        w.Tensor(prefix + a + "_ln.weight", {kState}, Fill::Ones, 0, kTypeF32);
        w.Tensor(prefix + a + "_ln.bias", {kState}, Fill::Zeros, 0, kTypeF32);
        w.Tensor(prefix + a + ".query.weight", {kState, kState}, Fill::Random, in, matrices);
        w.Tensor(prefix + a + ".query.bias", {kState}, Fill::Zeros, 0, kTypeF32);
        w.Tensor(prefix + a + ".key.weight", {kState, kState}, Fill::Random, in, matrices);
        w.Tensor(prefix + a + ".value.weight", {kState, kState}, Fill::Random, in, matrices);
        w.Tensor(prefix + a + ".value.bias", {kState}, Fill::Zeros, 0, kTypeF32);
        w.Tensor(prefix + a + ".out.weight", {kState, kState}, Fill::Random, in, matrices);
        w.Tensor(prefix + a + ".out.bias", {kState}, Fill::Zeros, 0, kTypeF32);
    }
}

base::Expected<void> writeModel(const std::filesystem::path& path, const TinyWhisperModelOptions& options,
                                const std::vector<std::string>& tokens) {
    // The convolution kernels stay 16-bit in an 8-bit file, as whisper.cpp expects.
    const int32_t conv = options.f16 ? kTypeF16 : kTypeF32;
    const int32_t matrices = !options.f16 ? kTypeF32 : options.q8_0 ? kTypeQ8_0 : kTypeF16;
    const int32_t n_vocab = options.multilingual ? kTinyWhisperMultilingualVocab : kTinyWhisperEnglishVocab;
    Writer w(path, options.seed);
    if (!w.ok()) return base::Fail(base::Sprintf("cannot create %s", path.c_str()));

    w.U32(kGGMLMagic);
    for (int32_t v : {n_vocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers, kMels}) w.I32(v);
    // File type: mostly 16-bit floats or 8-bit blocks, or all 32-bit.
    w.I32(!options.f16 ? 0 : options.q8_0 ? kFileTypeQ8_0 : 1);

    const auto filters = MelFilters();
    w.I32(kMels);
    w.I32(kFFTBins);
    w.Bytes(filters.data(), filters.size() * sizeof(float));

    w.I32(static_cast<int32_t>(tokens.size()));
    for (const auto& token : tokens) {
        w.U32(static_cast<uint32_t>(token.size()));
        w.Bytes(token.data(), token.size());
    }

    const float conv1 = 1.0f / std::sqrt(3.0f * kMels);
    const float conv2 = 1.0f / std::sqrt(3.0f * kState);
    w.Tensor("encoder.positional_embedding", {kState, kAudioCtx}, Fill::Random, 0.1f, kTypeF32);
    w.Tensor("encoder.conv1.weight", {3, kMels, kState}, Fill::Random, conv1, conv);
    w.Tensor("encoder.conv1.bias", {1, kState}, Fill::Zeros, 0, kTypeF32);
    w.Tensor("encoder.conv2.weight", {3, kState, kState}, Fill::Random, conv2, conv);
    w.Tensor("encoder.conv2.bias", {1, kState}, Fill::Zeros, 0, kTypeF32);
    w.Tensor("encoder.ln_post.weight", {kState}, Fill::Ones, 0, kTypeF32);
    w.Tensor("encoder.ln_post.bias", {kState}, Fill::Zeros, 0, kTypeF32);
    for (int i = 0; i < kLayers; ++i) Block(w, "encoder.blocks." + std::to_string(i) + ".", matrices, false);

    // Random weights alone decode unsure tokens up to the length limit, again at every
    // fallback temperature, which takes seconds. Instead the text positions steer the
    // decoder: each position leans strongly towards one of a few words (the word's
    // embedding shares the position's dimension), and a ramp that grows with the
    // position, matched by the end token's embedding, ends the text after six to
    // eight words. The decoder is then sure of every token, as on a clear short dictation.
    const int32_t eot = TextTokenCount(options.multilingual);
    std::vector<int32_t> steered;
    for (const char* word : kSteeredWords) {
        steered.push_back(static_cast<int32_t>(std::ranges::find(tokens, word) - tokens.begin()));
    }
    w.Tensor("decoder.positional_embedding", {kState, kTextCtx}, Fill::Random, 0.1f, kTypeF32, [](auto& pe) {
        for (int32_t pos = 0; pos < kTextCtx; ++pos) {
            pe[pos * kState + kEndDim] += kEndRamp * static_cast<float>(pos);
            pe[pos * kState + kWordDim + pos % kSteeredCount] += kWordPull;
        }
    });
    w.Tensor("decoder.token_embedding.weight", {kState, n_vocab}, Fill::Random, 0.5f, matrices, [&](auto& te) {
        te[eot * kState + kEndDim] = kEndWeight;
        for (int32_t i = 0; i < kSteeredCount; ++i) te[steered[i] * kState + kWordDim + i] = kWordWeight;
    });
    w.Tensor("decoder.ln.weight", {kState}, Fill::Ones, 0, kTypeF32);
    w.Tensor("decoder.ln.bias", {kState}, Fill::Zeros, 0, kTypeF32);
    for (int i = 0; i < kLayers; ++i) Block(w, "decoder.blocks." + std::to_string(i) + ".", matrices, true);

    if (!w.Finish()) return base::Fail(base::Sprintf("cannot write %s", path.c_str()));
    return base::Ok();
}

}  // namespace

base::Expected<void> WriteTinyWhisperModel(const std::filesystem::path& path, const TinyWhisperModelOptions& options) {
    size_t generatedFrom = 0;
    std::vector<std::string> tokens = Vocabulary(TextTokenCount(options.multilingual), &generatedFrom);
    if (auto written = writeModel(path, options, tokens); !written || options.minimumBytes <= 0) return written;
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
    if (ec) return base::Fail(base::Sprintf("cannot read the size of %s", path.c_str()));
    if (size >= options.minimumBytes) return base::Ok();
    // The generated words are never decoded (the decoder is steered to a few common
    // words): lengthening them all by the same letters keeps them distinct.
    const auto generated = static_cast<int64_t>(tokens.size() - generatedFrom);
    const std::string suffix(static_cast<size_t>((options.minimumBytes - size + generated - 1) / generated), 'q');
    for (size_t i = generatedFrom; i < tokens.size(); ++i) tokens[i] += suffix;
    return writeModel(path, options, tokens);
}

std::vector<float> ToneSamples(double seconds, double hz) {
    const auto n = static_cast<size_t>(seconds * kSampleRate);
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) {
        samples[i] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSampleRate));
    }
    return samples;
}

}  // namespace orvane::testing
