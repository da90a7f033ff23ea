// The history as a file of its own: the folder an export goes to, and the timestamped
// export written there. Plain functions; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "history/store.h"

namespace orvane::server {

// What an export wrote.
struct ExportedFile {
    std::string Path;  // the full path
    // "orvane-history-YYYYMMDD-HHMMSS.md" or ".json"; the Nth export of one format
    // within one second has "-N" before the extension.
    std::string Filename;
    int64_t Bytes = 0;
};

// The user's download folder as the desktop names it: XDG_DOWNLOAD_DIR in
// user-dirs.dirs of $XDG_CONFIG_HOME (when absolute, else ~/.config), given either as
// an absolute path or relative to "$HOME/". None when the file does not name one, or
// names the home folder itself (which means the folder is switched off).
std::optional<std::string> XDGDownloadDir(const std::string& home);

// Where exports go: the "exports" folder of ORVANE_DATA_DIR (trimmed) when that is
// set; else the download folder (XDGDownloadDir, or ~/Downloads); else, without a
// home folder, the data folder; else TMPDIR, or /tmp when that is empty.
std::string ExportFolder();

// "json" for a format that is "json" once trimmed and lower-cased; "md" for anything else.
std::string ExportFormat(std::string_view format);

// The whole history, newest first: for "json" as JSON indented by two spaces and a
// newline; otherwise the Markdown export.
std::string ExportContent(const history::Store& store, const std::string& format);

// Creates ExportFolder() (0700 for new folders) and writes the export named after
// `now` in local time through a ".tmp" file (0644 less the umask) moved into place.
// A name that is taken (a second export of the same format within that second, or
// anything else) is never overwritten: "-2", "-3", ... is added before the
// extension instead. Nothing is left behind on failure. Errors are the file
// system's, "<op> <path>: <reason>".
base::Expected<ExportedFile> WriteHistoryExport(const history::Store& store, std::string_view format,
                                                std::chrono::system_clock::time_point now);

}  // namespace orvane::server
