#include "server/history_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "base/fs.h"
#include "base/json_file.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "config/config.h"
#include "history/entry.h"

namespace orvane::server {

namespace {

// Names tried for the exports of one format within one second.
constexpr int kMaxExportNames = 100;

std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A value of user-dirs.dirs: a double-quoted shell word in which a backslash
// escapes the next character.
std::optional<std::string> unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

base::Expected<void> writeAll(int fd, const std::string& path, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::OSError("write", path, errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
}

// Moves tmp to path unless something already has that name (false, errno EEXIST).
bool renameNoReplace(const std::string& tmp, const std::string& path) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that flag: a hard link refuses a taken name as well.
    if (::link(tmp.c_str(), path.c_str()) != 0) return false;
    ::unlink(tmp.c_str());
    return true;
}

// Writes bytes to path + ".tmp" (mode 0644 as the umask leaves it: a user who keeps
// files private keeps the export private too), then moves it to path. False, leaving
// nothing behind, when path or its temporary name is taken (by an earlier export, one
// running now, or anything else): nothing is overwritten.
base::Expected<bool> writeNewFile(const std::string& path, const std::string& bytes) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) return false;
    if (fd < 0) return base::Fail(base::OSError("open", tmp, errno));
    base::Expected<void> written = writeAll(fd, tmp, bytes);
    if (written && ::fsync(fd) != 0) written = base::Fail(base::OSError("sync", tmp, errno));
    if (::close(fd) != 0 && written) written = base::Fail(base::OSError("close", tmp, errno));
    if (written && !renameNoReplace(tmp, path)) {
        if (errno == EEXIST) {
            ::unlink(tmp.c_str());
            return false;
        }
        written = base::Fail(base::Errorf("rename %s %s: %s", tmp.c_str(), path.c_str(), std::strerror(errno)));
    }
    if (!written) {
        ::unlink(tmp.c_str());
        return base::Fail(written.error());
    }
    return true;
}

}  // namespace

std::optional<std::string> XDGDownloadDir(const std::string& home) {
    std::string configHome = envValue("XDG_CONFIG_HOME");
    if (!configHome.starts_with('/')) configHome = base::JoinPath(home, ".config");
    auto file = base::readFileIfExists(base::JoinPath(configHome, "user-dirs.dirs"));
    if (!file || !file->found) return std::nullopt;

    std::optional<std::string> found;
    std::istringstream lines(file->bytes);
    for (std::string line; std::getline(lines, line);) {
        const std::string trimmed = base::TrimSpace(line);
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
        if (!trimmed.starts_with(kKey)) continue;
        auto value = unquote(std::string_view(trimmed).substr(kKey.size()));
        if (!value) continue;
        // The last assignment wins, as when the file is sourced by a shell.
        if (*value == "$HOME" || *value == "$HOME/") {
            found = std::nullopt;
        } else if (value->starts_with("$HOME/")) {
            found = base::JoinPath(home, value->substr(6));
        } else if (value->starts_with('/')) {
            found = base::CleanPath(*value);
        }
    }
    return found;
}

std::string ExportFolder() {
    if (std::string dataDir = base::TrimSpace(envValue("ORVANE_DATA_DIR")); !dataDir.empty()) {
        return base::JoinPath(dataDir, "exports");
    }
    if (auto home = base::HomeDir()) {
        if (auto downloads = XDGDownloadDir(*home)) return *downloads;
        return base::JoinPath(*home, "Downloads");
    }
    if (auto dataDir = config::AppDataDir()) return *dataDir;
    std::string tmp = envValue("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
}

std::string ExportFormat(std::string_view format) {
    std::string lowered = base::TrimSpace(format);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered == "json" ? "json" : "md";
}

std::string ExportContent(const history::Store& store, const std::string& format) {
    if (format == "json") return base::EncodeIndented(history::EncodeJSON(store.List(""))) + "\n";
    return store.ExportMarkdown();
}

base::Expected<ExportedFile> WriteHistoryExport(const history::Store& store, std::string_view format,
                                                std::chrono::system_clock::time_point now) {
    const std::string ext = ExportFormat(format);
    const std::string folder = ExportFolder();
    // A folder made here holds dictated text only: others have no business in it.
    if (auto made = base::MakeFolders(folder, 0700); !made) return base::Fail(made.error());
    const std::string content = ExportContent(store, ext);

    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);

    ExportedFile out;
    out.Bytes = static_cast<int64_t>(content.size());
    for (int n = 1; n <= kMaxExportNames; ++n) {
        out.Filename = n == 1 ? base::Sprintf("orvane-history-%s.%s", stamp, ext.c_str())
                              : base::Sprintf("orvane-history-%s-%d.%s", stamp, n, ext.c_str());
        out.Path = base::JoinPath(folder, out.Filename);
        auto written = writeNewFile(out.Path, content);
        if (!written) return base::Fail(written.error());
        if (*written) return out;
    }
    return base::Fail(base::OSError("create", out.Path, EEXIST));
}

}  // namespace orvane::server
