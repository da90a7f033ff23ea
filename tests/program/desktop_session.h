// A real desktop that the test command started headless (scripts/desktops.sh), as
// the programs of its session see it: the variables they get, and the desktop's test
// finger, which presses keys as the desktop's own hardware would.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/portal/desktop_fingers.h"
#include "program/process.h"

namespace orvane::program::testing {

struct DesktopSession {
    std::string name;        // as in the ORVANE_TEST_<NAME>_* variables and XDG_CURRENT_DESKTOP
    std::string runtime;     // the session's XDG_RUNTIME_DIR
    std::string bus;         // its session bus
    std::string wayland;     // the compositor's socket, by its name in runtime
    std::string display;     // its XWayland, where it has one
    std::string xauthority;  // the key to that display
    std::string libei;       // the library KDE's finger needs

    // The desktop by name; nullopt when the test command did not start it.
    static std::optional<DesktopSession> Started(const std::string& name);
    // What a program started in the session has in its environment.
    EnvChanges Env() const;
    std::unique_ptr<platform::desktop::Finger> NewFinger() const;
};

}  // namespace orvane::program::testing
