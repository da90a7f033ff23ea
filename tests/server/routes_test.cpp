// The API routes against the real stores, model manager and headless platform.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/json_file.h"
#include "config/codec.h"
#include "history/entry.h"
#include "models/manager.h"
#include "server/server_fixture.h"
#include "support/loopback_server.h"

namespace orvane::server::testing {
namespace {

using Json = nlohmann::ordered_json;
using orvane::testing::ReadFile;
using orvane::testing::WriteFile;

class RoutesTest : public ServerTest {
protected:
    // Adds entries oldest first, so that the last one named is the newest.
    void AddHistory(std::initializer_list<std::pair<const char*, const char*>> idAndText) {
        int second = 0;
        for (auto [id, text] : idAndText) {
            history::Entry entry;
            entry.ID = id;
            entry.Text = text;
            entry.CreatedAt = base::Sprintf("2025-01-02T03:04:%02dZ", second++);
            entry.Engine = "local_whisper";
            entry.Mode = "clean";
            ASSERT_FALSE(app_->HistoryStore().Add(0, entry).error.has_value());
        }
    }

    std::vector<std::string> HistoryIDs(const Json& entries) {
        std::vector<std::string> ids;
        for (const auto& entry : entries) ids.push_back(entry["id"].get<std::string>());
        return ids;
    }

    // The answer about the two keys: in this data folder a stored key is in the file.
    Json Flags(bool ai, bool cloud) {
        return {{"ai_api_key_saved_in", ai ? "file" : ""},
                {"ai_api_key_set", ai},
                {"cloud_api_key_saved_in", cloud ? "file" : ""},
                {"cloud_api_key_set", cloud},
                {"secrets_file", (DataDir() / "secrets.json").string()}};
    }

    // Makes the next write of a store file fail: its temporary name is taken by a folder.
    void BlockWrites(const std::string& file) { std::filesystem::create_directories(DataDir() / (file + ".tmp")); }
};

TEST_F(RoutesTest, SettingsRoundTripReplacesTheWholeRecord) {
    Reply got = Get("/api/settings");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, config::EncodeJSON(app_->ConfigStore().Get()).dump() + "\n");

    Json changed = got.JSON();
    changed["hold_delay_ms"] = 400;
    changed["theme"] = "dark";
    changed["dictionary"] = Json::array({{{"id", "d1"}, {"spoken", "orvane"}, {"written", "Orvane"}}});
    for (const char* method : {"PUT", "POST"}) {
        SCOPED_TRACE(method);
        Reply put = Send({.method = method, .path = "/api/settings", .body = changed.dump()});
        ASSERT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(put.JSON()["hold_delay_ms"], 400);
        EXPECT_EQ(put.JSON()["theme"], "dark");
        EXPECT_EQ(put.JSON()["dictionary"][0]["written"], "Orvane");
        EXPECT_EQ(put.body, Get("/api/settings").body);
        EXPECT_EQ(app_->ConfigStore().Get().HoldDelayMs, 400);
    }
}

TEST_F(RoutesTest, SettingsMissingKeysTakeEmptyValuesThenRepair) {
    Json body = Get("/api/settings").JSON();
    ASSERT_TRUE(body["auto_paste"].get<bool>());
    body.erase("auto_paste");
    body.erase("hold_delay_ms");
    body.erase("theme");
    body.erase("cloud_endpoint");
    Reply put = Send({.method = "PUT", .path = "/api/settings", .body = body.dump()});
    ASSERT_EQ(put.status, 200) << put.body;
    const Json saved = put.JSON();
    EXPECT_EQ(saved["auto_paste"], false);   // a missing boolean is off
    EXPECT_EQ(saved["hold_delay_ms"], 150);  // a missing number is repaired to its default
    EXPECT_EQ(saved["theme"], "system");     // so is a missing enumeration
    EXPECT_EQ(saved["cloud_endpoint"], "");  // a missing address stays empty
    EXPECT_FALSE(app_->ConfigStore().Get().AutoPaste);
}

TEST_F(RoutesTest, BadSettingsBodiesChangeNothing) {
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = Get("/api/settings").body}).status, 200);
    const std::string file = ReadFile(DataDir() / "settings.json");
    const config::Config before = app_->ConfigStore().Get();
    struct Case {
        std::string body;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"{\"hold_delay_ms\": \"slow\"}",
              "invalid value for \"hold_delay_ms\": expected an integer, got a string"},
             {"[1, 2]", "settings must be a JSON object, got an array"},
             {"{\"theme\": ",
              "parse error at line 1, column 11: syntax error while parsing value - unexpected end of "
              "input; expected '[', '{', or a literal"},
         }) {
        SCOPED_TRACE(c.body);
        Reply reply = Send({.method = "PUT", .path = "/api/settings", .body = c.body});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.JSON(), Json({{"error", c.error}}));
    }
    // An empty body is a decoding error too.
    Reply empty = Send({.method = "PUT", .path = "/api/settings"});
    EXPECT_EQ(empty.status, 400);
    EXPECT_TRUE(empty.JSON()["error"].get<std::string>().starts_with("parse error at line 1, column 1"));
    EXPECT_EQ(ReadFile(DataDir() / "settings.json"), file);
    EXPECT_EQ(app_->ConfigStore().Get(), before);
}

TEST_F(RoutesTest, SettingsWriteFailureAnswers500AndKeepsTheRecord) {
    BlockWrites("settings.json");
    Json body = Get("/api/settings").JSON();
    body["hold_delay_ms"] = 777;
    Reply reply = Send({.method = "PUT", .path = "/api/settings", .body = body.dump()});
    EXPECT_EQ(reply.status, 500);
    EXPECT_FALSE(reply.JSON()["error"].get<std::string>().empty());
    EXPECT_EQ(app_->ConfigStore().Get().HoldDelayMs, 150);
}

TEST_F(RoutesTest, SecretsAreStoredClearedAndNeverEchoed) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        Json answer;
    };
    const std::vector<Case> cases = {
        {"set the cloud key", R"({"account":"cloud_api_key","value":"  sk-cloud  "})", 200, Flags(false, true)},
        {"set the AI key", R"({"account":"ai_api_key","value":"sk-ai"})", 200, Flags(true, true)},
        {"spaces only delete", R"({"account":"cloud_api_key","value":"   ","clear":false})", 200, Flags(true, false)},
        {"clear deletes despite a value", R"({"account":"ai_api_key","value":"x","clear":true})", 200,
         Flags(false, false)},
        {"other account", R"({"account":"root","value":"x"})", 400, {{"error", "unsupported secret account"}}},
        {"a key with a line break inside is refused",
         R"({"account":"cloud_api_key","value":" sk-a\r\nX-Injected: yes "})",
         400,
         {{"error", "API key must not contain line breaks or other control characters"}}},
        {"a control character refuses the AI key too",
         R"({"account":"ai_api_key","value":"sk-\u0000b"})",
         400,
         {{"error", "API key must not contain line breaks or other control characters"}}},
        {"wrong type",
         R"({"account":"ai_api_key","clear":"yes"})",
         400,
         {{"error", "invalid value for \"clear\": expected a boolean, got a string"}}},
        {"not an object", R"("ai_api_key")", 400, {{"error", "request body must be a JSON object, got a string"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Post("/api/secrets", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.JSON(), c.answer);
        EXPECT_EQ(reply.body.find("sk-"), std::string::npos);
    }
}

TEST_F(RoutesTest, SecretsLiveInTheDataFolderFileWhenItIsSet) {
    ASSERT_EQ(Post("/api/secrets", R"({"account":"cloud_api_key","value":"sk-file"})").status, 200);
    const std::string file = ReadFile(DataDir() / "secrets.json");
    EXPECT_NE(file.find("sk-file"), std::string::npos);
    EXPECT_EQ(orvane::testing::Mode(DataDir() / "secrets.json"), 0600u);
    EXPECT_EQ(Get("/api/bootstrap").JSON()["secrets"], Flags(false, true));
}

TEST_F(RoutesTest, HistoryListsSearchesAndDeletes) {
    AddHistory({{"a1", "first note"}, {"b2", "second Note"}, {"c3", "third"}});

    Reply all = Get("/api/history");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(HistoryIDs(all.JSON()["entries"]), (std::vector<std::string>{"c3", "b2", "a1"}));
    EXPECT_EQ(all.JSON()["stats"]["total_sessions"], 3);
    EXPECT_EQ(HistoryIDs(Get("/api/history?q=%20NOTE%20").JSON()["entries"]), (std::vector<std::string>{"b2", "a1"}));

    Reply deleted = Send({.method = "DELETE", .path = "/api/history?id=b2"});
    ASSERT_EQ(deleted.status, 200);
    EXPECT_EQ(HistoryIDs(deleted.JSON()["entries"]), (std::vector<std::string>{"c3", "a1"}));
    EXPECT_EQ(deleted.JSON()["stats"]["total_sessions"], 2);
    EXPECT_EQ(Send({.method = "DELETE", .path = "/api/history?id=unknown"}).status, 200);
}

TEST_F(RoutesTest, HistoryDeleteWithoutIdOrAllClearsEverything) {
    for (const char* path : {"/api/history", "/api/history?id=all"}) {
        SCOPED_TRACE(path);
        AddHistory({{"a1", "one"}, {"b2", "two"}});
        Reply reply = Send({.method = "DELETE", .path = path});
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.JSON()["entries"], Json::array());
        EXPECT_EQ(ReadFile(DataDir() / "history.json"), "[]");
    }
}

TEST_F(RoutesTest, HistoryDeleteWriteFailureKeepsEntries) {
    AddHistory({{"a1", "one"}});
    BlockWrites("history.json");
    Reply reply = Send({.method = "DELETE", .path = "/api/history"});
    EXPECT_EQ(reply.status, 500);
    EXPECT_FALSE(reply.JSON()["error"].get<std::string>().empty());
    EXPECT_EQ(app_->HistoryStore().List("").size(), 1u);
}

TEST_F(RoutesTest, HistoryDownloads) {
    AddHistory({{"a1", "hello"}, {"b2", "world"}});
    Reply json = Get("/api/history/export?format=json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(json.Header("Content-Disposition"), "attachment; filename=\"orvane-history.json\"");
    EXPECT_EQ(json.body, history::EncodeJSON(app_->HistoryStore().List("")).dump() + "\n");

    for (const char* path :
         {"/api/history/export", "/api/history/export?format=JSON", "/api/history/export?format=md"}) {
        SCOPED_TRACE(path);
        Reply md = Get(path);
        EXPECT_EQ(md.status, 200);
        EXPECT_EQ(md.contentType, "text/markdown; charset=utf-8");
        EXPECT_EQ(md.Header("Content-Disposition"), "attachment; filename=\"orvane-history.md\"");
        EXPECT_EQ(md.body, app_->HistoryStore().ExportMarkdown());
    }
}

TEST_F(RoutesTest, HistoryExportToFile) {
    AddHistory({{"a1", "hello"}});
    struct Case {
        std::string body;
        std::string ext;
    };
    for (const Case& c :
         std::vector<Case>{{R"({"format":" JSON "})", "json"}, {R"({"format":"csv"})", "md"}, {"not json", "md"}}) {
        SCOPED_TRACE(c.body);
        Reply reply = Post("/api/history/export-file", c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Json answer = reply.JSON();
        const std::string path = answer["path"];
        const std::string filename = answer["filename"];
        EXPECT_TRUE(std::regex_match(filename, std::regex("orvane-history-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\." + c.ext)));
        EXPECT_EQ(std::filesystem::path(path), DataDir() / "exports" / filename);
        EXPECT_EQ(orvane::testing::Mode(path), 0644u);
        const std::string content = ReadFile(path);
        EXPECT_EQ(answer["bytes"], content.size());
        EXPECT_EQ(content, c.ext == "json"
                               ? base::EncodeIndented(history::EncodeJSON(app_->HistoryStore().List(""))) + "\n"
                               : app_->HistoryStore().ExportMarkdown());
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    }
}

TEST_F(RoutesTest, HistoryExportToFileReportsFolderErrors) {
    WriteFile(DataDir() / "exports", "a file where the folder should be");
    Reply reply = Post("/api/history/export-file", R"({"format":"md"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.JSON()["error"].get<std::string>().starts_with("mkdir ")) << reply.body;
}

TEST_F(RoutesTest, CopyPutsTextOnTheClipboard) {
    Reply reply = Post("/api/history/copy", R"({"text":"copied text"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.JSON(), Json({{"ok", true}}));
    EXPECT_EQ(platform_.Record().clipboard, "copied text");
    EXPECT_EQ(Post("/api/history/copy", R"({"text":5})").status, 400);
}

TEST_F(RoutesTest, ModelsListRescanAndErrors) {
    Reply list = Get("/api/models");
    ASSERT_EQ(list.status, 200);
    ASSERT_TRUE(list.JSON().is_array());
    ASSERT_FALSE(list.JSON().empty());
    EXPECT_EQ(list.body, Post("/api/models/rescan", "").body);
    bool activeSeen = false;
    for (const auto& row : list.JSON()) {
        if (row.value("active", false)) activeSeen = row["spec"]["id"] == app_->ConfigStore().Get().LocalModelID;
    }
    EXPECT_TRUE(activeSeen);

    struct Case {
        const char* path;
        std::string body;
        int status;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"/api/models/download", R"({"id":"ggml-nope.bin"})", 409, "unknown model \"ggml-nope.bin\""},
             {"/api/models/download", "{", 400, ""},
             {"/api/models/delete", R"({"id":"ggml-nope.bin"})", 400, "unknown model \"ggml-nope.bin\""},
             {"/api/models/delete", "[]", 400, "request body must be a JSON object, got an array"},
             {"/api/models/cancel", "", 400, ""},
         }) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        Reply reply = Post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        if (!c.error.empty()) {
            EXPECT_EQ(reply.JSON(), Json({{"error", c.error}}));
        }
    }
    EXPECT_EQ(Post("/api/models/cancel", R"({"id":"ggml-tiny.en.bin"})").JSON(), Json({{"ok", true}}));
}

TEST_F(RoutesTest, ModelDownloadStartsOnceAndCancels) {
    // A model host that keeps the transfer open until the test is done.
    std::mutex mu;
    std::condition_variable released;
    bool done = false;
    orvane::testing::LoopbackServer host;
    host.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            static const std::string chunk(1024, 'x');
            sink.write(chunk.data(), chunk.size());
            std::unique_lock lock(mu);
            return !released.wait_for(lock, 50ms, [&] { return done; });
        });
    });
    host.Start();
    ScopedEnv base("ORVANE_MODEL_BASE_URL", host.url());

    auto events = OpenEvents();
    ASSERT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "state"; }));

    const std::string body = R"({"id":"ggml-tiny.en.bin"})";
    Reply started = Post("/api/models/download", body);
    EXPECT_EQ(started.status, 202);
    EXPECT_EQ(started.JSON(), Json({{"started", true}}));
    Reply again = Post("/api/models/download", body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.JSON(), Json({{"error", "download already in progress"}}));
    EXPECT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "model_progress"; }));

    EXPECT_EQ(Post("/api/models/cancel", body).status, 200);
    auto last = events->WaitFor([](const StreamItem& item) {
        return item.type == "model_progress" && Json::parse(item.data).value("done", false);
    });
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(Json::parse(last->data)["error"], "context canceled");
    {
        std::lock_guard lock(mu);
        done = true;
    }
    released.notify_all();
}

TEST_F(RoutesTest, ModelDeleteRemovesTheUserCopy) {
    const auto spec = app_->ModelManager().List("")[0].Spec;
    const std::filesystem::path file = DataDir() / "models" / spec.ID;
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        out << "ggml";
    }
    // Sparse: the manager takes a file of at least half the published size as a model.
    std::filesystem::resize_file(file, static_cast<uintmax_t>(spec.SizeBytes));
    ASSERT_TRUE(app_->ModelManager().IsInstalled(spec.ID));

    Reply reply = Post("/api/models/delete", Json({{"id", spec.ID}}).dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(reply.JSON()[0]["installed"], false);
}

TEST_F(RoutesTest, AudioDevicesFailWithoutASoundServer) {
    ScopedEnv pulse("PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string());
    Reply reply = Get("/api/audio/devices");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.JSON(), Json({{"error", "failed to enumerate audio input devices"}}));
    EXPECT_TRUE(Get("/api/bootstrap").JSON()["devices"].is_null());
}

TEST_F(RoutesTest, MicrophoneTestStartsAndStops) {
    Reply started = Get("/api/audio/test/start");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.JSON(), Json({{"testing", true}}));
    EXPECT_EQ(Get("/api/bootstrap").JSON()["state"]["mic_testing"], true);
    Reply stopped = Post("/api/audio/test/stop", "");
    EXPECT_EQ(stopped.JSON(), Json({{"testing", false}}));
    EXPECT_EQ(Get("/api/bootstrap").JSON()["state"]["mic_testing"], false);

    {
        std::lock_guard lock(mic_->mu);
        mic_->failNext = "failed to start audio capture";
    }
    Reply failed = Get("/api/audio/test/start");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.JSON(), Json({{"error", "failed to start audio capture"}}));
}

TEST_F(RoutesTest, PermissionRequestsReachThePlatform) {
    struct Case {
        const char* kind;
        std::vector<std::string> calls;
    };
    for (const Case& c : std::vector<Case>{
             {"microphone", {"RequestMicrophonePermission", "OpenPrivacyPane"}},
             {"accessibility", {"RequestAccessibilityPermission", "OpenPrivacyPane"}},
             {"camera", {}},
         }) {
        SCOPED_TRACE(c.kind);
        const size_t before = platform_.Record().calls.size();
        Reply reply = Post("/api/permissions/request", Json({{"kind", c.kind}}).dump());
        ASSERT_EQ(reply.status, 200);
        Json expected = platform_.Permissions();
        EXPECT_EQ(reply.JSON(), expected);
        std::vector<std::string> made;
        const auto calls = platform_.Record().calls;
        for (size_t i = before; i < calls.size(); ++i) {
            if (calls[i].name != "Permissions") made.push_back(calls[i].name);
        }
        EXPECT_EQ(made, c.calls);
    }
    EXPECT_EQ(platform_.Calls("OpenPrivacyPane")[0].args, Json::array({"microphone"}));
    EXPECT_EQ(Post("/api/permissions/request", "").status, 400);
}

TEST_F(RoutesTest, InsertionTestRunsOnThePlatformAndSaysWhetherAllWork) {
    Reply reply = Post("/api/permissions/test-insertion", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(platform_.Calls("TestInsertion").size(), 1u);
    const Json body = reply.JSON();
    EXPECT_EQ(body["works"], false);
    ASSERT_EQ(body["checks"].size(), 3u);
    EXPECT_EQ(body["checks"][0], Json({{"path", "paste"},
                                       {"means", "no desktop"},
                                       {"works", false},
                                       {"problem", "nothing can be inserted"},
                                       {"checked", true}}));
    EXPECT_EQ(body["checks"][1]["path"], "typing");
    EXPECT_EQ(body["checks"][2]["path"], "trigger");
}

TEST_F(RoutesTest, TriggerShortcutChangesOnlyADesktopShortcut) {
    // Without one (X11, the compositor's bindings) there is nothing to change.
    Reply refused = Post("/api/trigger/shortcut", "");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.JSON()["error"], "the trigger is not a desktop shortcut in this session");
    EXPECT_TRUE(platform_.Calls("ConfigureTriggerShortcut").empty());

    platform::HeadlessAnswers answers;
    answers.session = {.session = "Wayland (GNOME)",
                       .kind = "gnome",
                       .desktopShortcut = true,
                       .triggerDescription = "Press <Control><Alt>space",
                       .consent = "not_asked"};
    platform_.SetAnswers(answers);
    Reply reply = Post("/api/trigger/shortcut", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(platform_.Calls("ConfigureTriggerShortcut").size(), 1u);
    const Json body = reply.JSON();
    EXPECT_EQ(body["desktop_shortcut"], true);
    EXPECT_EQ(body["trigger_description"], "Press <Control><Alt>space");
    EXPECT_EQ(body["kind"], "gnome");
    EXPECT_EQ(body["consent"], "not_asked");
}

TEST_F(RoutesTest, OllamaModelsReportFailuresInside200) {
    orvane::testing::LoopbackServer ollama;
    ollama.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"models":[{"name":"llama3:8b"},{"name":"qwen2:1.5b"}]})", "application/json");
    });
    ollama.Start();

    Reply listed = Get("/api/ai/ollama-models?endpoint=%20" + ollama.url("/v1/chat") + "%20");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.JSON(), Json({{"models", {"llama3:8b", "qwen2:1.5b"}}}));

    // Without an endpoint the AI endpoint setting is asked: here nothing listens there.
    Json settings = Get("/api/settings").JSON();
    settings["ai_endpoint"] = orvane::testing::UnusedPortURL("/v1/chat/completions");
    ASSERT_EQ(Send({.method = "PUT", .path = "/api/settings", .body = settings.dump()}).status, 200);
    Reply failed = Get("/api/ai/ollama-models");
    EXPECT_EQ(failed.status, 200);
    const Json body = failed.JSON();
    EXPECT_EQ(body["models"], Json::array());
    EXPECT_FALSE(body["error"].get<std::string>().empty());
    EXPECT_EQ(body.begin().key(), "error");  // keys in sorted order
}

TEST_F(RoutesTest, VersionRecheckFailsOpen) {
    Reply reply = Get("/api/version/recheck");
    EXPECT_EQ(reply.status, 200);
    const Json status = reply.JSON();
    EXPECT_EQ(status["mode"], "ok");
    EXPECT_EQ(status["blocking"], false);
    EXPECT_EQ(status["fail_open"], true);
    EXPECT_EQ(status["current_version"], "1.2.2");
}

TEST_F(RoutesTest, OpenExternalPassesOnlyWebAddresses) {
    for (const char* url : {"https://example.com/docs", "http://example.com/", "file:///etc/passwd",
                            "javascript:alert(1)", "HTTPS://example.com/", ""}) {
        SCOPED_TRACE(url);
        Reply reply = Post("/api/open-external", Json({{"url", url}}).dump());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.JSON(), Json({{"ok", true}}));
    }
    std::vector<std::string> opened;
    for (const auto& call : platform_.Calls("OpenExternalURL")) opened.push_back(call.args[0]);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs", "http://example.com/"}));
    EXPECT_EQ(Post("/api/open-external", "{\"url\":1}").status, 400);
}

TEST_F(RoutesTest, BootstrapCarriesEverythingTheDashboardStartsWith) {
    AddHistory({{"a1", "older"}, {"b2", "newer"}});
    Reply reply = Get("/api/bootstrap");
    ASSERT_EQ(reply.status, 200);
    const Json body = reply.JSON();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "copyright", "devices", "history", "models", "secrets", "state",
                                              "stats", "version"}));
    EXPECT_EQ(body["version"], "1.2.2");
    EXPECT_FALSE(body["copyright"].get<std::string>().empty());
    EXPECT_EQ(body["config"], config::EncodeJSON(app_->ConfigStore().Get()));
    EXPECT_EQ(HistoryIDs(body["history"]), (std::vector<std::string>{"b2", "a1"}));
    EXPECT_EQ(body["stats"]["total_sessions"], 2);
    EXPECT_EQ(body["state"]["dictation_state"], "idle");
    EXPECT_EQ(body["secrets"], Flags(false, false));
    EXPECT_EQ(body["models"], Get("/api/models").JSON());
    EXPECT_TRUE(body["devices"].is_array() || body["devices"].is_null());
}

TEST_F(RoutesTest, OversizedBodiesAreRefusedBeforeAnyRoute) {
    const std::string file = ReadFile(DataDir() / "settings.json");
    Json big = Get("/api/settings").JSON();
    big["ai_model"] = std::string(2 << 20, 'a');
    Reply reply = Send({.method = "PUT", .path = "/api/settings", .body = big.dump()});
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "request body too large\n");
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(ReadFile(DataDir() / "settings.json"), file);
    // The service goes on answering.
    EXPECT_EQ(Get("/api/settings").status, 200);
}

}  // namespace
}  // namespace orvane::server::testing
