#include "platform/linux/settings_pane.h"

#include <glib.h>

#include <cstdlib>

#include "base/utf8.h"

namespace orvane::platform::desktop {

std::optional<std::vector<std::string>> SettingsPaneCommand(std::string_view kind, std::string_view currentDesktop,
                                                            const std::function<bool(const std::string&)>& installed) {
    const bool microphone = kind == "microphone";
    std::vector<std::vector<std::string>> candidates = {{"gnome-control-center", "universal-access"},
                                                        {"systemsettings", "kcm_access"}};
    if (microphone) candidates = {{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}};
    if (kind == "keyboard") candidates = {{"gnome-control-center", "keyboard"}, {"systemsettings", "kcm_keys"}};
    if (base::ToLower(currentDesktop).find("kde") != std::string::npos) std::swap(candidates[0], candidates[1]);
    // The mixer's fourth tab lists the input devices.
    if (microphone) candidates.push_back({"pavucontrol", "--tab=4"});
    for (auto& command : candidates) {
        if (installed(command.front())) return std::move(command);
    }
    return std::nullopt;
}

void OpenSettingsPane(std::string_view kind) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    auto command = SettingsPaneCommand(kind, desktop != nullptr ? desktop : "", [](const std::string& program) {
        gchar* path = g_find_program_in_path(program.c_str());
        const bool found = path != nullptr;
        g_free(path);
        return found;
    });
    if (!command) return;
    std::vector<gchar*> argv;
    for (auto& arg : *command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child is reaped by GLib's intermediate process; its output goes nowhere.
    (void)g_spawn_async(
        nullptr, argv.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace orvane::platform::desktop
