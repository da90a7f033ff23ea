#include "program/program_fixture.h"

#include <algorithm>
#include <csignal>
#include <regex>

#include "models/catalogue.h"
#include "support/spoken.h"
#include "support/tiny_whisper_model.h"

namespace orvane::program::testing {

void ProgramTest::SetUp() {
    for (const auto& folder : {DataDir(), RuntimeDir(), ModelsDir(), dir_ / "home", dir_ / "tmp"}) {
        std::filesystem::create_directories(folder);
    }
    // The version policy can be fetched but makes no sense: checks fail open.
    policy_.server().Get("/policy.json", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("policy store unavailable", "text/plain");
    });
    policy_.Start();
    // Model downloads trickle, so that a test sees one in progress.
    modelHost_.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= (1 << 20)) return false;
            static const std::string chunk(4096, 'x');
            std::this_thread::sleep_for(20ms);
            return sink.write(chunk.data(), chunk.size());
        });
    });
    modelHost_.Start();
}

EnvChanges ProgramTest::Env() const {
    return {
        {"ORVANE_DATA_DIR", DataDir().string()},
        {"XDG_RUNTIME_DIR", RuntimeDir().string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"ORVANE_NO_AUTO_DOWNLOAD", "1"},
        {"ORVANE_VERSION_POLICY_URL", policy_.url("/policy.json")},
        {"ORVANE_MODEL_BASE_URL", modelHost_.url("/models")},
        {"ORVANE_MODELS_DIRS", ModelsDir().string()},
        {"ORVANE_DISABLE_SHARED_MODELS", "1"},
        {"ORVANE_BUNDLED_MODELS_DIR", (dir_ / "bundled").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
}

RunResult ProgramTest::RunOnce(const std::vector<std::string>& args, const EnvChanges& extra) {
    EnvChanges env = Env();
    for (const auto& [name, value] : extra) env[name] = value;
    return testing::Run(kProgram, args, env, kWait);
}

void ProgramTest::Start(std::vector<std::string> args) {
    StartUnder({}, std::move(args));
}

void ProgramTest::StartUnder(std::vector<std::string> launcher, std::vector<std::string> args) {
    std::string path = kProgram;
    if (!launcher.empty()) {
        path = launcher.front();
        launcher.erase(launcher.begin());
        launcher.push_back(kProgram);
        args.insert(args.begin(), launcher.begin(), launcher.end());
    }
    process_ = std::make_unique<Process>(path, args, Env());
    const std::string prefix = "ORVANE_UI_URL=";
    std::optional<std::string> line = process_->WaitForLine(prefix, kWait);
    ASSERT_TRUE(line.has_value()) << "stdout: " << process_->Stdout() << "\nstderr: " << process_->Stderr();
    takeURL(line->substr(prefix.size()));
}

void ProgramTest::TakeHandedOffURL() {
    const std::string prefix = "ORVANE_UI_URL=";
    std::optional<std::string> line = process_->WaitForHandOffLine(prefix, kWait);
    ASSERT_TRUE(line.has_value()) << "stderr: " << process_->Stderr();
    takeURL(line->substr(prefix.size()));
    // The token goes nowhere but the hand-off: not to standard error, which ends up in a log.
    EXPECT_EQ(process_->Stderr().find(token_), std::string::npos) << process_->Stderr();
}

void ProgramTest::takeURL(const std::string& url) {
    url_ = url;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(url_, match, std::regex(R"(http://(127\.0\.0\.1:([0-9]+))/\?token=([0-9a-f]{48}))")))
        << url_;
    addr_ = match[1];
    port_ = std::stoi(match[2]);
    token_ = match[3];
}

Exit ProgramTest::Stop(int signal) {
    process_->Signal(signal);
    auto exit = process_->Wait(kWait);
    EXPECT_TRUE(exit.has_value()) << "the program did not end after signal " << signal;
    return exit.value_or(Exit{});
}

void ProgramTest::InstallTinyModel(const std::string& id, int64_t sizeBytes) {
    const auto path = ModelsDir() / id;
    auto written = orvane::testing::WriteTinyWhisperModel(path, {.multilingual = false, .f16 = true, .seed = 7});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    std::filesystem::resize_file(path, static_cast<uintmax_t>(sizeBytes));
}

void ProgramTest::InstallLoadableTinyModel(const std::string& id, int64_t sizeBytes) {
    auto written = orvane::testing::WriteTinyWhisperModel(
        ModelsDir() / id, {.multilingual = false, .f16 = true, .seed = 7, .minimumBytes = (sizeBytes + 1) / 2});
    ASSERT_TRUE(written.has_value()) << written.error().message;
}

nlohmann::ordered_json ProgramTest::ModelRow(const std::string& id) {
    for (const auto& row : Get("/api/models").JSON()) {
        if (row["spec"]["id"] == id) return row;
    }
    ADD_FAILURE() << "no model " << id;
    return nlohmann::ordered_json::object();
}

void ProgramTest::SetUpDictation(const std::string& inputDeviceId, Dictation& out) {
    const auto& sentence = orvane::testing::SpokenSentences().front();
    out.sentence = sentence.text;
    out.speech = dir_ / "speech.wav";
    ASSERT_TRUE(orvane::testing::SpeakToWAV(sentence, out.speech).has_value());
    out.model = "ggml-tiny.en.bin";
    const auto realModel = orvane::testing::RealWhisperModel();
    out.realModel = realModel.has_value();
    if (realModel) {
        std::filesystem::create_symlink(*realModel, ModelsDir() / out.model);
    } else {
        const auto spec = std::ranges::find(models::Catalogue(), out.model, &models::Spec::ID);
        ASSERT_NE(spec, models::Catalogue().end());
        InstallLoadableTinyModel(out.model, spec->SizeBytes);
    }
    orvane::testing::WriteFile(
        DataDir() / "settings.json",
        nlohmann::ordered_json{{"local_model_id", out.model}, {"input_device_id", inputDeviceId}}.dump());
}

void ProgramTest::AwaitDictated(EventClient& events, const Dictation& dictation, std::string& text) {
    auto added = events.WaitFor([](const StreamItem& item) { return item.type == "history_added"; });
    ASSERT_TRUE(added.has_value()) << process_->Stderr();
    text = nlohmann::ordered_json::parse(added->data)["text"];
    EXPECT_FALSE(text.empty());
    if (dictation.realModel) {
        EXPECT_EQ(orvane::testing::ComparableWords(text), orvane::testing::ComparableWords(dictation.sentence)) << text;
    }
}

}  // namespace orvane::program::testing
