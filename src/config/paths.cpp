#include <cstdlib>

#include "base/paths.h"
#include "config/config.h"

namespace orvane::config {

namespace {

base::Expected<std::string> inDataDir(const char* name) {
    auto dir = AppDataDir();
    if (!dir) return dir;
    return base::JoinPath(*dir, name);
}

}  // namespace

base::Expected<std::string> AppDataDir() {
    if (const char* dir = std::getenv("ORVANE_DATA_DIR"); dir && *dir) return std::string(dir);
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return base::JoinPath(xdg, "orvane");
    auto home = base::HomeDir();
    if (!home) return home;
    return base::JoinPath(*home, ".local/share/orvane");
}

base::Expected<std::string> ModelsDir() {
    return inDataDir("models");
}

base::Expected<std::string> SettingsPath() {
    return inDataDir("settings.json");
}

base::Expected<std::string> HistoryPath() {
    return inDataDir("history.json");
}

}  // namespace orvane::config
