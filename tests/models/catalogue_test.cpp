#include "models/catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "helpers.h"
#include "models/internal.h"
#include "support/temp_dir.h"

namespace orvane::models {
namespace {

using orvane::testing::MakeSparseFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

TEST(CatalogueTest, EntriesAreTheNinePublishedFiles) {
    const auto& catalogue = Catalogue();
    std::vector<std::string> ids;
    std::set<int64_t> sizes;
    for (const auto& spec : catalogue) {
        ids.push_back(spec.ID);
        sizes.insert(spec.SizeBytes);
        EXPECT_EQ(spec.URL, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/" + spec.ID);
        EXPECT_EQ(spec.SHA256.size(), 64u) << spec.ID;
        EXPECT_EQ(spec.SHA256.find_first_not_of("0123456789abcdef"), std::string::npos) << spec.ID;
        // The size label is the exact size in whole MiB.
        EXPECT_EQ(spec.SizeLabel, std::to_string(std::lround(spec.SizeBytes / 1048576.0)) + " MB") << spec.ID;
        EXPECT_EQ(spec.Multilingual, spec.Language == "Multilingual (99 languages)") << spec.ID;
        EXPECT_EQ(spec.Recommended, spec.ID == "ggml-base.en.bin") << spec.ID;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-small.en.bin",
                                             "ggml-tiny.bin", "ggml-base.bin", "ggml-small.bin", "ggml-medium-q5_0.bin",
                                             "ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo-q8_0.bin"}));
    // Discovery tells copies under other names apart by size alone.
    EXPECT_EQ(sizes.size(), catalogue.size());
    EXPECT_EQ(catalogue[1].SizeBytes, 147964211);
    EXPECT_EQ(catalogue[1].SHA256, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002");
    EXPECT_EQ(catalogue[4].SizeBytes, 147951465);
}

TEST(CatalogueTest, SpecJSONKeepsFieldOrder) {
    auto json = ToJSON(Catalogue()[1]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "description", "language", "multilingual", "size_bytes",
                                        "size_label", "speed_label", "quality_label", "recommended", "url", "sha256"}));
    EXPECT_EQ(json["name"], "Base (English)");
    EXPECT_EQ(json["speed_label"], "Very Fast");
    EXPECT_EQ(json["size_bytes"], 147964211);
}

TEST(CatalogueTest, PreferenceOrders) {
    const std::vector<std::string> multilingual = {"ggml-large-v3-turbo-q8_0.bin",
                                                   "ggml-large-v3-turbo-q5_0.bin",
                                                   "ggml-medium-q5_0.bin",
                                                   "ggml-small.bin",
                                                   "ggml-base.bin",
                                                   "ggml-tiny.bin"};
    EXPECT_EQ(MultilingualPreferenceOrder(), multilingual);
    std::vector<std::string> general = {"ggml-base.en.bin", "ggml-base.bin"};
    general.insert(general.end(), multilingual.begin(), multilingual.end());
    EXPECT_EQ(GeneralPreferenceOrder(), general);
}

TEST(CatalogueTest, IsMultilingual) {
    struct Case {
        std::string id;
        bool want;
    };
    for (const auto& c : std::vector<Case>{{"ggml-base.en.bin", false},
                                           {"ggml-base.bin", true},
                                           {"/models/custom.en.bin", false},
                                           {"/models/custom-model.bin", true},
                                           {"  /models/CUSTOM.EN.BIN ", false},
                                           {"", false},
                                           {".", false},
                                           {"/models/whisper/", true}}) {
        EXPECT_EQ(IsMultilingual(c.id), c.want) << "\"" << c.id << "\"";
    }
}

TEST(CatalogueTest, DefaultSharedFoldersFollowHomeAndDataHome) {
    const std::vector<std::string> data_subs = {
        "whisper.cpp",         "MacWhisper", "MacWhisper/models", "SuperWhisper",
        "SuperWhisper/models", "VoiceInk",   "VoiceInk/models",   "Spokenly",
        "Spokenly/models",     "Handy",      "Handy/models",      "pywhispercpp/models"};
    const std::vector<std::string> system = {"/opt/homebrew/share/whisper-cpp", "/usr/local/share/whisper-cpp",
                                             "/usr/share/whisper.cpp/models", "/usr/local/share/whisper.cpp/models"};
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv data("XDG_DATA_HOME", "/xdg");
        std::vector<std::string> want = {"/home/u/.cache/whisper.cpp", "/home/u/.cache/whisper",
                                         "/home/u/.local/share/whisper.cpp"};
        for (const auto& sub : data_subs) want.push_back("/xdg/" + sub);
        want.insert(want.end(), system.begin(), system.end());
        EXPECT_EQ(DefaultSharedModelDirs(), want);
    }
    // Without an absolute XDG_DATA_HOME the data folder is ~/.local/share; the
    // repeated whisper.cpp folder appears once.
    for (const char* data_home : {"", "relative/data"}) {
        ScopedEnv data("XDG_DATA_HOME", data_home);
        std::vector<std::string> want = {"/home/u/.cache/whisper.cpp", "/home/u/.cache/whisper"};
        for (const auto& sub : data_subs) want.push_back("/home/u/.local/share/" + sub);
        want.insert(want.end(), system.begin(), system.end());
        EXPECT_EQ(DefaultSharedModelDirs(), want) << data_home;
    }
}

TEST(CatalogueTest, SourceLabels) {
    struct Case {
        std::string dir, want;
    };
    for (const auto& c : std::vector<Case>{
             {"/home/u/.local/share/MacWhisper/models", "Shared: MacWhisper"},
             {"/home/u/.local/share/superwhisper", "Shared: SuperWhisper"},
             {"/home/u/.local/share/VoiceInk", "Shared: VoiceInk"},
             {"/home/u/.local/share/Spokenly/models", "Shared: Spokenly"},
             {"/home/u/.local/share/Handy/models", "Shared: Handy"},
             {"/home/u/.local/share/pywhispercpp/models", "Shared: pywhispercpp"},
             {"/usr/share/whisper.cpp/models", "Shared: whisper.cpp"},
             {"/usr/local/share/whisper-cpp", "Shared: whisper.cpp"},
             {"/home/u/.cache/whisper", "Shared: whisper.cpp"},
             {"/home/u/shandy", "Shared: shandy"},
             {"/data/My Models", "Shared: My Models"},
             {"/", "Shared: local"},
             {"", "Shared: local"},
         }) {
        EXPECT_EQ(sourceLabelForDir(c.dir), c.want) << c.dir;
    }
}

TEST(CatalogueTest, GGMLSignatureAndUsableSize) {
    TempDir tmp;
    struct Case {
        std::string magic;
        int64_t size;
        bool want;
    };
    for (const auto& c : std::vector<Case>{{"lmgg", 100, true},
                                           {"ggml", 100, true},
                                           {"ggmf", 100, true},
                                           {"ggjt", 100, true},
                                           {"GGUF", 100, false},
                                           {"lmg", 3, false},
                                           {"", 0, false}}) {
        auto path = tmp / ("m-" + std::to_string(c.size) + c.magic);
        MakeSparseFile(path, c.size, c.magic);
        EXPECT_EQ(hasGGMLMagic(path), c.want) << c.magic;
    }
    EXPECT_FALSE(hasGGMLMagic(tmp / "missing"));

    Spec spec;
    spec.SizeBytes = 101;  // half is 50
    MakeSparseFile(tmp / "half", 50);
    MakeSparseFile(tmp / "short", 49);
    std::filesystem::create_symlink(tmp / "half", tmp / "link");
    std::filesystem::create_directory(tmp / "folder");
    EXPECT_TRUE(validModelFile(tmp / "half", spec));
    EXPECT_TRUE(validModelFile(tmp / "link", spec));
    EXPECT_FALSE(validModelFile(tmp / "short", spec));
    EXPECT_FALSE(validModelFile(tmp / "folder", spec));
    EXPECT_FALSE(validModelFile(tmp / "missing", spec));
    std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
    EXPECT_FALSE(validModelFile(tmp / "dangling", spec));
}

TEST(CatalogueTest, ParseContentRange) {
    struct Case {
        std::string value;
        ContentRange want;
    };
    for (const auto& c : std::vector<Case>{
             {"bytes 0-99/1000", {0, 99, 1000, true}},
             {"  BYTES  5-9 / 10 ", {5, 9, 10, true}},
             {"bytes 5-9/*", {5, 9, -1, true}},
             {"bytes */1000", {-1, -1, 1000, true}},
             {"bytes 7-7/0", {7, 7, 0, true}},
             {"bytes 9-5/10", {-1, -1, -1, false}},
             {"bytes 5-/10", {-1, -1, -1, false}},
             {"bytes -5-9/10", {-1, -1, -1, false}},
             {"bytes 5-9", {-1, -1, -1, false}},
             {"bytes 5-9/x", {-1, -1, -1, false}},
             {"bytes 5-9/-1", {-1, -1, -1, false}},
             {"items 5-9/10", {-1, -1, -1, false}},
             {"", {-1, -1, -1, false}},
         }) {
        ContentRange got = parseContentRange(c.value);
        EXPECT_EQ(got.Valid, c.want.Valid) << c.value;
        if (!c.want.Valid) continue;
        EXPECT_EQ(got.Start, c.want.Start) << c.value;
        EXPECT_EQ(got.End, c.want.End) << c.value;
        EXPECT_EQ(got.Total, c.want.Total) << c.value;
    }
}

TEST(CatalogueTest, FileDigest) {
    TempDir tmp;
    orvane::testing::WriteFile(tmp / "abc", "abc");
    EXPECT_EQ(verifyFileSHA256(tmp / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one read block.
    std::string big = orvane::testing::GeneratedBytes(300000);
    orvane::testing::WriteFile(tmp / "big", big);
    EXPECT_EQ(verifyFileSHA256(tmp / "big"), orvane::testing::Sha256Hex(big));
    auto missing = verifyFileSHA256(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "open " + (tmp / "missing").string() + ": No such file or directory");
}

TEST(CatalogueTest, DownloadAddressUsesTheMirrorOnlyForTheModelHost) {
    Spec hosted = Catalogue()[0];
    Spec elsewhere = hosted;
    elsewhere.URL = "http://127.0.0.1:9/files/ggml-tiny.en.bin";
    struct Case {
        std::optional<std::string> base;
        std::string hosted, elsewhere;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, hosted.URL, elsewhere.URL},
             {"  ", hosted.URL, elsewhere.URL},
             {" http://mirror.local/models// ", "http://mirror.local/models/ggml-tiny.en.bin", elsewhere.URL},
             {"http://mirror.local", "http://mirror.local/ggml-tiny.en.bin", elsewhere.URL},
         }) {
        ScopedEnv env("ORVANE_MODEL_BASE_URL", c.base);
        EXPECT_EQ(downloadAddress(hosted), c.hosted);
        EXPECT_EQ(downloadAddress(elsewhere), c.elsewhere);
    }
}

TEST(CatalogueTest, QuoteText) {
    EXPECT_EQ(quoteText("ggml-x.bin"), "\"ggml-x.bin\"");
    EXPECT_EQ(quoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
    EXPECT_EQ(quoteText("bytes 0-9/*"), "\"bytes 0-9/*\"");
}

}  // namespace
}  // namespace orvane::models
