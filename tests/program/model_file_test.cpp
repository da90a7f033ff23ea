// The program with a crafted file in place of its active model, as it finds one in a
// models folder: the warm-up at start reports the model as unusable and the program
// stays up (whisper.cpp's own loader crashed it at every start).
#include <csignal>
#include <cstring>

#include "models/catalogue.h"
#include "program/program_fixture.h"
#include "support/tiny_whisper_model.h"

namespace orvane::program::testing {
namespace {

using Json = nlohmann::ordered_json;
using ModelFileTest = ProgramTest;

TEST_F(ModelFileTest, ACraftedActiveModelIsReportedAndTheProgramStaysUp) {
    const std::string id = "ggml-base.en.bin";
    int64_t size = 0;
    for (const auto& spec : models::Catalogue()) {
        if (spec.ID == id) size = spec.SizeBytes;
    }
    ASSERT_GT(size, 0);
    // An 8-bit model large enough to count as installed, its first tensor record spoilt.
    ASSERT_TRUE(
        orvane::testing::WriteTinyWhisperModel(dir_ / "whole.bin", {.q8_0 = true, .minimumBytes = (size + 1) / 2}));
    const std::string whole = orvane::testing::ReadFile(dir_ / "whole.bin");
    const size_t record = whole.find("encoder.positional_embedding") - 20;  // two dimensions precede the name
    struct Case {
        const char* name;
        size_t field;  // within the record
        int32_t value;
    };
    const Case cases[] = {{"more than four dimensions", 0, 64},
                          {"a negative name length", 4, -1},
                          {"an unknown tensor type", 8, 1 << 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string crafted = whole;
        std::memcpy(&crafted[record + c.field], &c.value, sizeof c.value);
        orvane::testing::WriteFile(ModelsDir() / id, crafted);

        Start();
        auto events = OpenEvents();
        const auto told = events->WaitFor([&](const StreamItem& item) {
            return item.type == "state" &&
                   Json::parse(item.data).value("last_error", "") == "failed to load Whisper model " + id;
        });
        ASSERT_TRUE(told.has_value()) << process_->Stderr();
        EXPECT_EQ(Get("/api/settings").status, 200);
        const Exit exit = Stop(SIGTERM);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.signal, 0);
    }
}

}  // namespace
}  // namespace orvane::program::testing
