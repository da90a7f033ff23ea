// The desktop's settings for what the program needs: the sound settings for the
// microphone, the keyboard shortcuts for a trigger that is a desktop shortcut, the
// accessibility settings otherwise, each opened in the settings program the desktop
// has (GNOME's or KDE's, else the PulseAudio mixer for sound). Nothing opens when no
// such program is installed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::desktop {

// The command line that opens the pane for kind ("microphone", "keyboard" or any
// other value, the accessibility settings)
// on the desktop named by currentDesktop (XDG_CURRENT_DESKTOP): the first candidate
// whose program installed() finds, the desktop's own program first. nullopt when
// none is installed.
std::optional<std::vector<std::string>> SettingsPaneCommand(std::string_view kind, std::string_view currentDesktop,
                                                            const std::function<bool(const std::string&)>& installed);

// Opens the pane with the programs found on PATH; runs the program without waiting
// for it. Any thread.
void OpenSettingsPane(std::string_view kind);

}  // namespace orvane::platform::desktop
