// Requests to the dashboard API as any page or program on the machine could send
// them: any method, path, query, headers and body, through the service's own
// dispatch (access check, routing, body decoding, the App behind it). Every answer
// is one of the documented statuses with a well-formed body, and a refused request
// changes nothing that was stored.
//
// Input layout, like an HTTP request: a first line "METHOD PATH[?QUERY]", header
// lines "Name: value" up to an empty line, then the body. The word TOKEN in a header
// or the query stands for the run's token. Without a Host header the request names
// the service's own address; without an Authorization header or a token parameter
// it carries the token.
//
// Two routes are not driven: the Ollama model listing connects to whatever address
// the request or the settings name, and the event stream holds its connection open;
// the tests of the service cover both.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/app.h"
#include "server/internal.h"
#include "support/fuzz_check.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

using namespace orvane;

namespace {

// The desktop as the fuzz target needs it: no display, nothing kept per call.
class QuietPlatform final : public platform::Platform {
public:
    std::string ActiveAppName() override { return ""; }
    base::Expected<void> CopyToClipboard(const std::string&) override { return base::Ok(); }
    platform::CursorContext CursorContext() override { return {}; }
    platform::InjectResult InjectText(const std::string&, bool, bool, int64_t, bool) override {
        return platform::InjectFailed;
    }
    bool IsLaunchAtLogin() override { return false; }
    bool IsProperNoun(const std::string&) override { return false; }
    void OpenDashboard(const std::string&) override {}
    void OpenExternalURL(const std::string& url) override {
        FUZZ_CHECK(url.starts_with("https://") || url.starts_with("http://"));
    }
    void OpenPrivacyPane(const std::string&) override {}
    platform::PermissionStatus Permissions() override { return {.MicrophoneStatus = "not_determined"}; }
    void PlayCue(const std::string&, bool) override {}
    void Quit() override {}
    void RequestAccessibilityPermission() override {}
    void RequestMicrophonePermission() override {}
    void RunMainLoop(const std::string&) override {}
    void SetAppearance(const std::string&, const std::string&) override {}
    void SetCallbacks(platform::Callbacks) override {}
    void SetHudPosition(const std::string&) override {}
    base::Expected<void> SetLaunchAtLogin(bool) override { return base::Fail("not available"); }
    void SetTriggerKey(const std::string&) override {}
    void UpdateHud(const platform::HudState&, const std::string&, const std::string&, const platform::HudBands&,
                   int64_t) override {}
    void UpdateMenuState(const platform::MenuState&) override {}
    std::vector<platform::InsertionCheck> TestInsertion() override { return {}; }
    void ConfigureTriggerShortcut() override {}
};

// A local engine with no model, and a microphone with no device.
class NoEngine final : public transcribe::Engine {
public:
    base::Expected<void> Close() override { return base::Ok(); }
    transcribe::EngineStatus Status() override { return {}; }
    base::Expected<transcribe::Result> Transcribe(const base::ContextPtr&, std::span<const float>,
                                                  transcribe::Options) override {
        return base::Fail("no engine");
    }
    base::Expected<void> Warmup(const base::ContextPtr&, transcribe::Options) override {
        return base::Fail("no engine");
    }
};

class NoMicrophone final : public app::Microphone {
public:
    base::Expected<void> Start(const std::string&, audio::LevelHandler) override { return base::Fail("no device"); }
    audio::Recording Stop() override { return {}; }
    bool IsActive() const override { return false; }
};

// Everything the service needs, made once: the data folder, the stand-in for the
// model and policy hosts, the App and the service's request handling.
struct Service {
    testing::TempDir home;
    testing::LoopbackServer hosts;  // answers every model download and policy fetch with 404
    QuietPlatform platform;
    std::unique_ptr<app::App> app;
    std::unique_ptr<server::Server::Impl> impl;
    std::string dataDir;

    Service() {
        dataDir = (home / "data").string();
        std::filesystem::create_directories(dataDir);
        hosts.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        hosts.Start();
        // The program's environment, pointed away from the real user and the network.
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
        ::setenv("ORVANE_DATA_DIR", dataDir.c_str(), 1);
        ::setenv("ORVANE_DISABLE_SHARED_MODELS", "1", 1);
        ::setenv("ORVANE_NO_AUTO_DOWNLOAD", "1", 1);
        ::setenv("ORVANE_VERSION_POLICY_URL", hosts.url("/policy.json").c_str(), 1);
        ::unsetenv("ORVANE_MODELS_DIRS");
        ::unsetenv("ORVANE_BUNDLED_MODELS_DIR");
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(proxy);

        app::Options options;
        options.LocalEngine = std::make_unique<NoEngine>();
        options.Recorder = std::make_unique<NoMicrophone>();
        options.Executable = "";  // launch at login is never changed
        options.Models.Catalogue = models::Catalogue();
        for (models::Spec& spec : options.Models.Catalogue) spec.URL = hosts.url("/models/" + spec.ID);
        options.Models.Pause = [](const base::ContextPtr&, std::chrono::nanoseconds) { return false; };
        auto created = app::New("1.2.2", platform, std::move(options));
        FUZZ_CHECK(created.has_value());
        app = std::move(*created);
        impl = std::make_unique<server::Server::Impl>(*app, server::Options{});
        impl->token = std::string(48, 'a');
        impl->addr = "127.0.0.1:4000";
    }
};

Service& service() {
    static Service* s = new Service();  // never destroyed: libFuzzer ends with exit()
    return *s;
}

std::string fileOrNothing(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? testing::ReadFile(path) : "<none>";
}

std::string replaceToken(std::string text, const std::string& token) {
    for (size_t at; (at = text.find("TOKEN")) != std::string::npos;) text.replace(at, 5, token);
    return text;
}

// Splits the input into a request; false for input without a first line.
bool parseRequest(std::string_view input, const std::string& token, httplib::Request& req) {
    size_t end = input.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view first = input.substr(0, end);
    input.remove_prefix(end + 1);
    const size_t space = first.find(' ');
    if (space == std::string_view::npos) return false;
    req.method = std::string(first.substr(0, space));
    std::string target(first.substr(space + 1));
    if (size_t q = target.find('?'); q != std::string::npos) {
        httplib::detail::parse_query_text(replaceToken(target.substr(q + 1), token), req.params);
        target.resize(q);
    }
    req.path = httplib::detail::decode_url(target, false);
    while ((end = input.find('\n')) != std::string_view::npos) {
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end + 1);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        req.headers.emplace(std::string(line.substr(0, colon)), replaceToken(std::string(value), token));
    }
    req.body = std::string(input);
    if (!req.has_header("Host")) req.headers.emplace("Host", "127.0.0.1:4000");
    if (!req.has_header("Authorization") && !req.has_param("token"))
        req.headers.emplace("Authorization", "Bearer " + token);
    return true;
}

const std::map<std::string, server::Server::Impl::Route, std::less<>>& apiRoutes() {
    return service().impl->routes;
}

void checkResponse(const httplib::Request& req, const httplib::Response& res) {
    static const std::set<int> kStatuses = {200, 202, 400, 401, 403, 404, 405, 409, 411, 500};
    FUZZ_CHECK(kStatuses.contains(res.status));
    const std::string type = res.get_header_value("Content-Type");
    if (type.starts_with("application/json")) {
        FUZZ_CHECK(res.body.ends_with("\n"));
        FUZZ_CHECK(nlohmann::json::accept(res.body));
        if (res.status >= 400) FUZZ_CHECK(nlohmann::json::parse(res.body).contains("error"));
    } else if (res.status >= 400) {
        FUZZ_CHECK(type == server::kPlainType);
    }
    // The API and the page are never served without the token, nor to a foreign Host.
    const bool api = apiRoutes().contains(req.path);
    if (api || req.path == "/" || req.path == "/index.html") {
        const std::string auth = req.get_header_value("Authorization");
        const std::string presented = auth.starts_with("Bearer ") ? auth.substr(7) : req.get_param_value("token");
        if (presented != service().impl->token) FUZZ_CHECK(res.status == 401 || res.status == 403);
    }
    const std::string host = req.get_header_value("Host");
    if (!host.starts_with("127.0.0.1:") && !host.starts_with("localhost:")) FUZZ_CHECK(res.status == 403);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Service& s = service();
    httplib::Request req;
    if (!parseRequest(std::string_view(reinterpret_cast<const char*>(data), size), s.impl->token, req)) return 0;
    if (req.path == "/api/ai/ollama-models" || req.path == "/api/events") return 0;

    const std::string settingsPath = s.dataDir + "/settings.json";
    const std::string secretsPath = s.dataDir + "/secrets.json";
    const std::string settingsBefore = fileOrNothing(settingsPath);
    const std::string secretsBefore = fileOrNothing(secretsPath);

    httplib::Response res;
    s.impl->dispatch(req, res);
    checkResponse(req, res);

    // A refused request leaves the stored settings and keys as they were.
    if (res.status != 200) {
        FUZZ_CHECK(fileOrNothing(settingsPath) == settingsBefore);
        FUZZ_CHECK(fileOrNothing(secretsPath) == secretsBefore);
    }
    // Exports get a new file each time; only the answer matters here.
    std::error_code ec;
    std::filesystem::remove_all(s.dataDir + "/exports", ec);
    return 0;
}
