// The running program, headless, driven from outside as the dashboard and scripts
// drive it: over its HTTP API, its event stream, its control socket and signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "base/fs.h"

#include "program/program_fixture.h"

namespace orvane::program::testing {
namespace {

using Json = nlohmann::ordered_json;
using orvane::testing::ReadFile;
using orvane::testing::WriteFile;

using HeadlessTest = ProgramTest;

TEST_F(HeadlessTest, EndsInOrderOnTerminationSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Start();
        EXPECT_TRUE(std::filesystem::exists(DataDir() / "ov.sock"));
        EXPECT_TRUE(std::filesystem::exists(RuntimeDir() / "orvane.sock"));
        EXPECT_EQ(Get("/api/settings").status, 200);
        const Exit exit = Stop(signal);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.signal, 0);
        EXPECT_FALSE(std::filesystem::exists(DataDir() / "ov.sock"));
        EXPECT_FALSE(std::filesystem::exists(RuntimeDir() / "orvane.sock"));
        EXPECT_TRUE(std::filesystem::exists(DataDir() / "orvane.lock"));
        EXPECT_EQ(process_->Stderr(), "");
    }
}

TEST_F(HeadlessTest, TokenAndHostRules) {
    Start();
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"/api/settings", {{"Host", addr_}, {"Authorization", "Bearer " + token_}}, 200},
             {"/api/settings", {{"Host", "localhost:1234"}, {"Authorization", "Bearer " + token_}}, 200},
             {"/api/settings", {{"Host", "attacker.example"}, {"Authorization", "Bearer " + token_}}, 403},
             {"/api/settings", {{"Host", addr_}}, 401},
             {"/api/settings?token=" + token_, {{"Host", addr_}}, 200},
             {"/api/settings", {{"Host", addr_}, {"Authorization", "bearer " + token_}}, 401},
             {"/", {{"Host", addr_}}, 401},
             {"/?token=" + token_, {{"Host", addr_}}, 200},
             {"/app.js", {{"Host", addr_}}, 200},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Send({.path = c.path, .headers = c.headers}).status, c.status);
    }
    // The page the URL names is the dashboard.
    Reply page = Send({.path = url_.substr(url_.find('/', 7)), .withToken = false});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
}

TEST_F(HeadlessTest, SettingsRoundTripRepairAndPersistence) {
    Start();
    Json settings = Get("/api/settings").JSON();
    settings["theme"] = "dark";
    settings["max_record_seconds"] = 100000;  // beyond the maximum: clamped
    settings.erase("auto_paste");             // missing boolean: off
    settings.erase("hold_delay_ms");          // missing number: default
    Reply put = Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()});
    ASSERT_EQ(put.status, 200) << put.body;
    const Json saved = put.JSON();
    EXPECT_EQ(saved["theme"], "dark");
    EXPECT_EQ(saved["auto_paste"], false);
    EXPECT_EQ(saved["hold_delay_ms"], 150);
    EXPECT_LT(saved["max_record_seconds"].get<int>(), 100000);

    Reply bad = Send({.method = "PUT", .path = "/api/settings", .body = R"({"theme": 3})"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.JSON(), Json({{"error", "invalid value for \"theme\": expected a string, got a number"}}));

    ASSERT_EQ(Stop(SIGTERM).status, 0);
    EXPECT_EQ(Json::parse(ReadFile(DataDir() / "settings.json")), saved);
    Start();
    EXPECT_EQ(Get("/api/settings").JSON(), saved);
}

TEST_F(HeadlessTest, SecretsGoToTheDataFolderFile) {
    Start();
    Reply set = Post("/api/secrets", R"({"account":"ai_api_key","value":" sk-program "})");
    ASSERT_EQ(set.status, 200);
    const Json stored = {{"ai_api_key_saved_in", "file"},
                         {"ai_api_key_set", true},
                         {"cloud_api_key_saved_in", ""},
                         {"cloud_api_key_set", false},
                         {"secrets_file", (DataDir() / "secrets.json").string()}};
    EXPECT_EQ(set.JSON(), stored);
    EXPECT_EQ(Json::parse(ReadFile(DataDir() / "secrets.json"))["ai_api_key"], "sk-program");
    EXPECT_EQ(Get("/api/bootstrap").JSON()["secrets"], stored);
    Reply cleared = Post("/api/secrets", R"({"account":"ai_api_key","clear":true})");
    Json none = stored;
    none["ai_api_key_saved_in"] = "";
    none["ai_api_key_set"] = false;
    EXPECT_EQ(cleared.JSON(), none);
}

TEST_F(HeadlessTest, HistoryDeleteAndExport) {
    Json entries = Json::array();
    for (auto [id, text, when] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"cccc", "third words here", "2025-01-03T10:00:00Z"},
             {"bbbb", "second", "2025-01-02T10:00:00Z"},
             {"aaaa", "first", "2025-01-01T10:00:00Z"}}) {
        entries.push_back({{"id", id},
                           {"created_at", when},
                           {"text", text},
                           {"engine", "local_whisper"},
                           {"model", "ggml-base.en.bin"},
                           {"mode", "clean"},
                           {"audio_ms", 1200},
                           {"latency_ms", 300},
                           {"words", 0},
                           {"injected", true}});
    }
    WriteFile(DataDir() / "history.json", entries.dump());
    Start();

    Reply list = Get("/api/history");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.JSON()["entries"].size(), 3u);
    EXPECT_EQ(list.JSON()["entries"][0]["id"], "cccc");

    Reply deleted = Send({.method = "DELETE", .path = "/api/history?id=bbbb"});
    ASSERT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.JSON()["entries"].size(), 2u);
    EXPECT_EQ(deleted.JSON()["stats"]["total_sessions"], 2);

    Reply download = Get("/api/history/export?format=json");
    EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"orvane-history.json\"");
    EXPECT_EQ(Json::parse(download.body).size(), 2u);
    Reply markdown = Get("/api/history/export");
    EXPECT_EQ(markdown.contentType, "text/markdown; charset=utf-8");
    EXPECT_NE(markdown.body.find("third words here"), std::string::npos);

    Reply file = Post("/api/history/export-file", R"({"format":"json"})");
    ASSERT_EQ(file.status, 200) << file.body;
    const std::string path = file.JSON()["path"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(), DataDir() / "exports");
    EXPECT_EQ(Json::parse(ReadFile(path)).size(), 2u);
    EXPECT_EQ(orvane::testing::Mode(path), 0644u);

    Reply cleared = Send({.method = "DELETE", .path = "/api/history?id=all"});
    EXPECT_EQ(cleared.JSON()["entries"], Json::array());
    EXPECT_EQ(Json::parse(ReadFile(DataDir() / "history.json")), Json::array());
}

TEST_F(HeadlessTest, ModelsFoundInSharedFoldersAndDownloads) {
    Start();
    const std::string tiny = "ggml-tiny.en.bin";
    const Json before = ModelRow(tiny);
    EXPECT_EQ(before["installed"], false);
    InstallTinyModel(tiny, before["spec"]["size_bytes"].get<int64_t>());

    Reply rescan = Post("/api/models/rescan", "");
    ASSERT_EQ(rescan.status, 200);
    const Json after = ModelRow(tiny);
    EXPECT_EQ(after["installed"], true);
    EXPECT_EQ(after["external"], true);
    EXPECT_EQ(after["local_path"], (ModelsDir() / tiny).string());
    // Another program's copy is never deleted from here.
    Reply refused = Post("/api/models/delete", Json({{"id", tiny}}).dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.JSON(), Json({{"error", "shared external model cannot be deleted from Orvane"}}));

    auto events = OpenEvents();
    ASSERT_TRUE(events->Next().has_value());
    const std::string body = R"({"id":"ggml-base.en.bin"})";
    Reply started = Post("/api/models/download", body);
    EXPECT_EQ(started.status, 202);
    EXPECT_EQ(started.JSON(), Json({{"started", true}}));
    Reply again = Post("/api/models/download", body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.JSON(), Json({{"error", "download already in progress"}}));
    auto progress = events->WaitFor([](const StreamItem& item) {
        return item.type == "model_progress" && Json::parse(item.data)["downloaded"].get<int64_t>() > 0;
    });
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(Json::parse(progress->data)["model_id"], "ggml-base.en.bin");
    EXPECT_EQ(Post("/api/models/cancel", body).status, 200);
}

TEST_F(HeadlessTest, VersionRecheckFailsOpen) {
    Start();
    Reply reply = Get("/api/version/recheck");
    ASSERT_EQ(reply.status, 200);
    const Json status = reply.JSON();
    EXPECT_EQ(status["current_version"], "1.2.2");
    EXPECT_EQ(status["mode"], "ok");
    EXPECT_EQ(status["blocking"], false);
    EXPECT_EQ(status["fail_open"], true);
}

TEST_F(HeadlessTest, EventStreamStartsWithStateAndReportsSettingsChanges) {
    Start();
    auto events = OpenEvents();
    auto first = events->Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, "state");
    EXPECT_EQ(Json::parse(first->data)["dictation_state"], "idle");

    Json settings = Get("/api/settings").JSON();
    settings["cleanup_mode"] = "raw";
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
    auto updated = events->WaitFor([](const StreamItem& item) { return item.type == "config_updated"; });
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(Json::parse(updated->data)["cleanup_mode"], "raw");
}

TEST_F(HeadlessTest, SecondStartHandsOverAndExits) {
    Start();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--headless-ui"}, {"--background"}, {}}) {
        RunResult second = RunOnce(args);
        EXPECT_EQ(second.exit.status, 0);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "");
    }
    // The first instance serves on, its sockets in place.
    EXPECT_EQ(Get("/api/settings").status, 200);
    EXPECT_TRUE(std::filesystem::exists(DataDir() / "ov.sock"));
    EXPECT_EQ(Stop(SIGTERM).status, 0);
}

TEST_F(HeadlessTest, IPCCommandsDriveARecording) {
    const char* pulse = std::getenv("PULSE_SERVER");
    if (!pulse || !*pulse) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to record from";
    Start();
    const std::string tiny = "ggml-tiny.en.bin";
    InstallTinyModel(tiny, ModelRow(tiny)["spec"]["size_bytes"].get<int64_t>());
    Json settings = Get("/api/settings").JSON();
    settings["local_model_id"] = tiny;
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
    ASSERT_EQ(ModelRow(tiny)["installed"], true);

    auto events = OpenEvents();
    auto first = events->Next();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(Json::parse(first->data)["permissions"]["microphone_granted"], true)
        << "the sound server at " << pulse << " does not answer";

    RunResult down = RunOnce({"--ipc", "down"});
    ASSERT_EQ(down.exit.status, 0) << down.err;
    auto recording = events->WaitFor([](const StreamItem& item) {
        return item.type == "state" && Json::parse(item.data)["dictation_state"] == "recording";
    });
    ASSERT_TRUE(recording.has_value());
    // Hold the key for a few dozen level reports, longer than the shortest recording.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "levels"; }).has_value());
    }
    RunResult up = RunOnce({"-ipc=up"});
    ASSERT_EQ(up.exit.status, 0) << up.err;
    auto stopped = events->WaitFor([](const StreamItem& item) {
        return item.type == "state" && Json::parse(item.data)["dictation_state"] != "recording";
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(Json::parse(stopped->data)["dictation_state"], "transcribing");
    EXPECT_EQ(Stop(SIGTERM).status, 0);
}

// The soft limit of open descriptors a test starts the program with, under prlimit.
long softDescriptorLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max open files")) return std::stol(line.substr(std::string("Max open files").size()));
    }
    return -1;
}

TEST_F(HeadlessTest, TheSoftDescriptorLimitRisesToTheHardOneAtStart) {
    StartUnder({"/usr/bin/prlimit", "--nofile=256:4096"});
    EXPECT_EQ(softDescriptorLimit(process_->Pid()), 4096);
    EXPECT_EQ(Stop(SIGTERM).status, 0);
}

TEST_F(HeadlessTest, TheControlSocketAnswersWhileTheDashboardIsFlooded) {
    const char* pulse = std::getenv("PULSE_SERVER");
    if (!pulse || !*pulse) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to record from";
    // Few descriptors, and no way to raise them: an exhaustion at 1024 made quick.
    constexpr int kLimit = 256;
    StartUnder({"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)});
    const std::string tiny = "ggml-tiny.en.bin";
    InstallTinyModel(tiny, ModelRow(tiny)["spec"]["size_bytes"].get<int64_t>());
    Json settings = Get("/api/settings").JSON();
    settings["local_model_id"] = tiny;
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
    auto events = OpenEvents();
    ASSERT_TRUE(events->Next().has_value());

    // Four times as many silent connections as the program may open descriptors.
    std::vector<base::UniqueFd> flood;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4 * kLimit; ++i) {
        base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(sock);
        ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        flood.push_back(std::move(sock));
    }

    // The control socket still takes its commands, the stores still write their
    // files, and the owner's requests are served.
    RunResult down = RunOnce({"--ipc", "down"});
    ASSERT_EQ(down.exit.status, 0) << down.err;
    EXPECT_TRUE(events
                    ->WaitFor([](const StreamItem& item) {
                        return item.type == "state" && Json::parse(item.data)["dictation_state"] == "recording";
                    })
                    .has_value())
        << process_->Stderr();
    RunResult cancel = RunOnce({"--ipc", "cancel"});
    ASSERT_EQ(cancel.exit.status, 0) << cancel.err;
    settings["history_limit"] = 321;
    EXPECT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
    EXPECT_EQ(Json::parse(ReadFile(DataDir() / "settings.json"))["history_limit"], 321);
    // A second start still reaches this one over the single-instance socket.
    const RunResult second = RunOnce({"--headless-ui"});
    EXPECT_EQ(second.exit.status, 0) << second.err;
    EXPECT_EQ(second.out, "");

    flood.clear();
    EXPECT_EQ(Stop(SIGTERM).status, 0);
    EXPECT_EQ(process_->Stderr(), "");
}

TEST_F(HeadlessTest, WindowedRunWithoutDesktopServesAndEndsInOrder) {
    process_ = std::make_unique<Process>(kProgram, std::vector<std::string>{}, Env(), /*handOff=*/true);
    TakeHandedOffURL();
    // Without a display the program says so on standard error, naming the dashboard
    // without its token.
    auto line = process_->WaitForErrorLine("Orvane: ", kWait);
    ASSERT_TRUE(line.has_value()) << process_->Stderr();
    EXPECT_EQ(*line, "Orvane: no display could be opened, running without a desktop; the dashboard is at http://" +
                         addr_ + "/ (its key is given only with --headless-ui)");
    EXPECT_EQ(Get("/api/settings").status, 200);
    EXPECT_EQ(process_->Stdout(), "");

    const Exit exit = Stop(SIGTERM);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(std::filesystem::exists(DataDir() / "ov.sock"));
    EXPECT_FALSE(std::filesystem::exists(RuntimeDir() / "orvane.sock"));
}

}  // namespace
}  // namespace orvane::program::testing
