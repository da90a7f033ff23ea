// The API routes: each decodes its input, calls the App or the part of it that
// owns the data, and encodes the result. Objects the routes build themselves are
// written with their keys in sorted order; records keep their own field order.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "base/http_client.h"
#include "base/utf8.h"
#include "config/codec.h"
#include "history/entry.h"
#include "models/manager.h"
#include "postprocess/polish.h"
#include "secrets/secrets.h"
#include "server/history_export.h"
#include "server/internal.h"

namespace orvane::server {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCopyright = "© 2025 Brenwick. All rights reserved.";

// Whether each key is set and where it is kept ("keychain", "file" or ""), with the
// file's path, so that the page never claims the keychain for a key in the file.
Json secretFlags() {
    Json out = Json::object();
    for (const char* account : {secrets::kAIAPIKey, secrets::kCloudAPIKey}) {
        auto place = secrets::Where(account);
        const secrets::Place where = place ? *place : secrets::Place::kNowhere;
        out[std::string(account) + "_saved_in"] = where == secrets::Place::kKeychain ? "keychain"
                                                  : where == secrets::Place::kFile   ? "file"
                                                                                     : "";
        out[std::string(account) + "_set"] = where != secrets::Place::kNowhere;
    }
    auto file = secrets::FilePath();
    out["secrets_file"] = file ? *file : "";
    return out;
}

Json modelList(models::Manager& manager, const std::string& activeID) {
    Json out = Json::array();
    for (const models::Status& status : manager.List(activeID)) out.push_back(models::ToJSON(status));
    return out;
}

Json deviceList(const std::vector<audio::DeviceInfo>& devices) {
    Json out = Json::array();
    for (const audio::DeviceInfo& device : devices) {
        Json row = Json::object();
        row["id"] = device.ID;
        row["name"] = device.Name;
        row["is_default"] = device.IsDefault;
        out.push_back(std::move(row));
    }
    return out;
}

Json historyPage(const history::Store& store, const std::string& query) {
    Json out = Json::object();
    out["entries"] = history::EncodeJSON(store.List(query));
    out["stats"] = history::EncodeJSON(store.Stats());
    return out;
}

Json okBody() {
    Json out = Json::object();
    out["ok"] = true;
    return out;
}

}  // namespace

void Server::Impl::bootstrap(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"GET"})) return;
    const config::Config cfg = app.ConfigStore().Get();
    const history::Store& store = app.HistoryStore();
    auto devices = audio::ListInputDevices();

    Json out = Json::object();
    out["config"] = config::EncodeJSON(cfg);
    out["copyright"] = kCopyright;
    out["devices"] = devices ? deviceList(*devices) : Json(nullptr);
    out["history"] = history::EncodeJSON(store.List(""));
    out["models"] = modelList(app.ModelManager(), cfg.LocalModelID);
    out["secrets"] = secretFlags();
    out["state"] = app.RuntimeState();
    out["stats"] = history::EncodeJSON(store.Stats());
    out["version"] = app.Version();
    writeJSON(res, 200, out);
}

void Server::Impl::settings(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
        writeJSON(res, 200, config::EncodeJSON(app.ConfigStore().Get()));
        return;
    }
    if (!allowMethods(req, res, {"PUT", "POST"})) return;
    auto body = parseBody(req.body);
    if (!body) {
        writeJSONError(res, 400, body.error().message);
        return;
    }
    // The body is the whole record: what it leaves out takes the empty value, which
    // the store's repair then turns into the default where one applies.
    auto decoded = config::DecodeJSON(*body, config::Config{});
    if (!decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    config::UpdateResult result = app.UpdateConfig([&](config::Config& cfg) { cfg = *decoded; });
    if (result.error) {
        writeJSONError(res, 500, result.error->message);
        return;
    }
    writeJSON(res, 200, config::EncodeJSON(result.config));
}

void Server::Impl::secrets(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    std::string account, value;
    bool clear = false;
    if (auto decoded = decodeBody(req.body, {{"account", &account}, {"value", &value}, {"clear", &clear}}); !decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    if (account != secrets::kCloudAPIKey && account != secrets::kAIAPIKey) {
        writeJSONError(res, 400, "unsupported secret account");
        return;
    }
    const std::string trimmed = base::TrimSpace(value);
    const bool remove = clear || trimmed.empty();
    // A key that cannot travel in a header would only fail, or add headers, at each use.
    if (auto key = base::CheckAPIKey(trimmed); !remove && !key) {
        writeJSONError(res, 400, key.error().message);
        return;
    }
    auto stored = remove ? secrets::Delete(account) : secrets::Set(account, trimmed);
    if (!stored) {
        writeJSONError(res, 500, stored.error().message);
        return;
    }
    writeJSON(res, 200, secretFlags());
}

void Server::Impl::history(const httplib::Request& req, httplib::Response& res) {
    history::Store& store = app.HistoryStore();
    if (req.method == "GET") {
        writeJSON(res, 200, historyPage(store, req.get_param_value("q")));
        return;
    }
    if (!allowMethods(req, res, {"DELETE"})) return;
    const std::string id = req.get_param_value("id");
    auto removed = id.empty() || id == "all" ? store.Clear() : store.Delete(id);
    if (!removed) {
        writeJSONError(res, 500, removed.error().message);
        return;
    }
    writeJSON(res, 200, historyPage(store, ""));
}

void Server::Impl::historyExport(const httplib::Request& req, httplib::Response& res) {
    const history::Store& store = app.HistoryStore();
    if (req.get_param_value("format") == "json") {
        res.set_header("Content-Disposition", "attachment; filename=\"orvane-history.json\"");
        writeJSON(res, 200, history::EncodeJSON(store.List("")));
        return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"orvane-history.md\"");
    res.status = 200;
    res.set_content(store.ExportMarkdown(), "text/markdown; charset=utf-8");
}

void Server::Impl::historyExportFile(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    std::string format;
    // An unreadable body still exports, as Markdown.
    if (!decodeBody(req.body, {{"format", &format}})) format.clear();
    auto written = WriteHistoryExport(app.HistoryStore(), format, std::chrono::system_clock::now());
    if (!written) {
        writeJSONError(res, 500, written.error().message);
        return;
    }
    Json out = Json::object();
    out["bytes"] = written->Bytes;
    out["filename"] = written->Filename;
    out["path"] = written->Path;
    writeJSON(res, 200, out);
}

void Server::Impl::historyCopy(const httplib::Request& req, httplib::Response& res) {
    std::string text;
    if (auto decoded = decodeBody(req.body, {{"text", &text}}); !decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    if (auto copied = app.Platform().CopyToClipboard(text); !copied) {
        writeJSONError(res, 500, copied.error().message);
        return;
    }
    writeJSON(res, 200, okBody());
}

void Server::Impl::models(const httplib::Request&, httplib::Response& res) {
    writeJSON(res, 200, modelList(app.ModelManager(), app.ConfigStore().Get().LocalModelID));
}

void Server::Impl::modelsRescan(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    app.RefreshModels();
    writeJSON(res, 200, modelList(app.ModelManager(), app.ConfigStore().Get().LocalModelID));
}

void Server::Impl::modelsDownload(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    if (auto decoded = decodeBody(req.body, {{"id", &id}}); !decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    if (auto started = app.ModelManager().StartDownload(id); !started) {
        writeJSONError(res, 409, started.error().message);
        return;
    }
    Json out = Json::object();
    out["started"] = true;
    writeJSON(res, 202, out);
}

void Server::Impl::modelsCancel(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    if (auto decoded = decodeBody(req.body, {{"id", &id}}); !decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    app.ModelManager().CancelDownload(id);
    writeJSON(res, 200, okBody());
}

void Server::Impl::modelsDelete(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    if (auto decoded = decodeBody(req.body, {{"id", &id}}); !decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    if (auto deleted = app.ModelManager().Delete(id); !deleted) {
        writeJSONError(res, 400, deleted.error().message);
        return;
    }
    app.OnModelDeleted(id);
    // The deletion may have moved the active model elsewhere.
    writeJSON(res, 200, modelList(app.ModelManager(), app.ConfigStore().Get().LocalModelID));
}

void Server::Impl::modelsImport(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& read) {
    try {
        // A body left unread makes the connection unfit for another request.
        const auto refuse = [&res](int status, const std::string& message) {
            writeJSONError(res, status, message);
            res.set_header("Connection", "close");
        };
        if (!admitAPI(req, res)) {
            res.set_header("Connection", "close");
            return;
        }
        if (!req.has_header("Content-Length")) {
            refuse(411, "the upload must announce its size (Content-Length)");
            return;
        }
        // The library would parse a form on its own; the upload is the file itself.
        if (req.get_header_value("Content-Type").starts_with("multipart/")) {
            refuse(415, "the upload must be the model file itself, not a form");
            return;
        }
        const std::string id = req.get_param_value("id");
        const auto size = static_cast<int64_t>(req.get_header_value<uint64_t>("Content-Length"));
        auto import = app.ModelManager().BeginImport(id, size);
        if (!import) {
            // The body is read and dropped, so that the page, still sending, gets the answer.
            read([](const char*, size_t) { return true; });
            const bool busy = import.error().message == "download already in progress";
            writeJSONError(res, busy ? 409 : 400, import.error().message);
            return;
        }
        std::optional<base::Error> failed;
        const bool whole = read([&](const char* data, size_t length) {
            if (auto written = (*import)->Write(std::string_view(data, length)); !written) {
                failed = written.error();
                return false;
            }
            return true;
        });
        if (!failed) {
            if (auto finished = (*import)->Finish(); !finished) failed = finished.error();
        }
        if (failed) {
            const int status = failed->message == "download already in progress" ? 409 : 400;
            if (whole) {
                writeJSONError(res, status, failed->message);
            } else {
                refuse(status, failed->message);
            }
            return;
        }
        app.OnModelAdded(id);
        writeJSON(res, 200, modelList(app.ModelManager(), app.ConfigStore().Get().LocalModelID));
    } catch (const std::exception& e) {
        // Only resource exhaustion gets here; the request fails alone.
        res.headers.clear();
        writeJSONError(res, 500, e.what());
        res.set_header("Connection", "close");
    }
}

void Server::Impl::modelsImportRefused(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    writeJSONError(res, 411, "the upload must announce its size (Content-Length)");
}

void Server::Impl::audioDevices(const httplib::Request&, httplib::Response& res) {
    auto devices = audio::ListInputDevices();
    if (!devices) {
        writeJSONError(res, 500, devices.error().message);
        return;
    }
    writeJSON(res, 200, deviceList(*devices));
}

void Server::Impl::audioTestStart(const httplib::Request&, httplib::Response& res) {
    if (auto started = app.StartMicTest(); !started) {
        writeJSONError(res, 500, started.error().message);
        return;
    }
    Json out = Json::object();
    out["testing"] = true;
    writeJSON(res, 200, out);
}

void Server::Impl::audioTestStop(const httplib::Request&, httplib::Response& res) {
    app.StopMicTest();
    Json out = Json::object();
    out["testing"] = false;
    writeJSON(res, 200, out);
}

void Server::Impl::permissionsRequest(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    std::string kind;
    if (auto decoded = decodeBody(req.body, {{"kind", &kind}}); !decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    platform::Platform& plat = app.Platform();
    if (kind == "microphone") {
        plat.RequestMicrophonePermission();
        plat.OpenPrivacyPane("microphone");
    } else if (kind == "accessibility") {
        plat.RequestAccessibilityPermission();
        plat.OpenPrivacyPane("accessibility");
    }
    Json out = plat.Permissions();
    writeJSON(res, 200, out);
}

// Where the desktop owns the trigger's key, the user changes it there; the answer is
// the session's facts, the shortcut as the desktop words it among them (a change the
// user makes later arrives with the next state event).
void Server::Impl::triggerShortcut(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    platform::Platform& plat = app.Platform();
    if (!plat.Session().desktopShortcut) {
        writeJSONError(res, 409, "the trigger is not a desktop shortcut in this session");
        return;
    }
    plat.ConfigureTriggerShortcut();
    Json out = plat.Session();
    writeJSON(res, 200, out);
}

// Takes seconds: the test window has to take the focus and each path to arrive.
void Server::Impl::testInsertion(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    const std::vector<platform::InsertionCheck> checks = app.Platform().TestInsertion();
    Json out = Json::object();
    out["checks"] = checks;
    out["works"] = platform::EveryCheckedPathWorks(checks);
    writeJSON(res, 200, out);
}

void Server::Impl::ollamaModels(const httplib::Request& req, httplib::Response& res) {
    std::string endpoint = base::TrimSpace(req.get_param_value("endpoint"));
    if (endpoint.empty()) endpoint = app.ConfigStore().Get().AIEndpoint;
    auto listed = postprocess::ListOllamaModels(requestCtx, endpoint);
    // A failed listing is part of the answer, not an HTTP error: the page shows it.
    Json out = Json::object();
    if (!listed) out["error"] = listed.error().message;
    out["models"] = listed ? Json(*listed) : Json::array();
    writeJSON(res, 200, out);
}

void Server::Impl::versionRecheck(const httplib::Request&, httplib::Response& res) {
    Json out = app.VersionEnforcer().Check(requestCtx);
    writeJSON(res, 200, out);
}

void Server::Impl::openExternal(const httplib::Request& req, httplib::Response& res) {
    if (!allowMethods(req, res, {"POST"})) return;
    std::string url;
    if (auto decoded = decodeBody(req.body, {{"url", &url}}); !decoded) {
        writeJSONError(res, 400, decoded.error().message);
        return;
    }
    // Only web addresses leave the program; file, javascript and other schemes are dropped.
    if (url.starts_with("https://") || url.starts_with("http://")) app.Platform().OpenExternalURL(url);
    writeJSON(res, 200, okBody());
}

}  // namespace orvane::server
