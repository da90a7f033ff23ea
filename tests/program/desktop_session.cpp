/*
 * Reads one desktop's details from environment variables into a plain value, then derives from it
 * what a test needs to act inside that session. The lookup comes first and may give nothing. The
 * other methods only read the strings it stored.
 */
#include "program/desktop_session.h"

#include <cstdlib>

namespace orvane::program::testing {

namespace {

std::string variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable reads as empty, since a std::string must not be built from a null pointer.
    return value != nullptr ? value : "";
}

// Callers unset a variable whose value is nullopt, so an inherited DISPLAY can't leak into the
// session.
std::optional<std::string> unlessEmpty(const std::string& value) {
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DesktopSession> DesktopSession::Started(const std::string& name) {
    // For "KDE" the runtime folder comes from ORVANE_TEST_KDE_RUNTIME.
    const std::string prefix = "ORVANE_TEST_" + name + "_";
    DesktopSession session{.name = name,
                           .runtime = variable(prefix + "RUNTIME"),
                           .bus = variable(prefix + "BUS"),
                           .wayland = variable(prefix + "WAYLAND"),
                           .display = variable(prefix + "DISPLAY"),
                           .xauthority = variable(prefix + "XAUTHORITY"),
                           .libei = variable(prefix + "LIBEI")};
    // The display, its key and libei may stay empty.
    if (session.runtime.empty() || session.bus.empty() || session.wayland.empty()) return std::nullopt;
    return session;
}

EnvChanges DesktopSession::Env() const {
    return {
        {"WAYLAND_DISPLAY", wayland},
        {"XDG_RUNTIME_DIR", runtime},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
        {"XDG_CURRENT_DESKTOP", name},
        {"XDG_SESSION_TYPE", "wayland"},
        {"DISPLAY", unlessEmpty(display)},
        {"XAUTHORITY", unlessEmpty(xauthority)},
    };
}

std::unique_ptr<platform::desktop::Finger> DesktopSession::NewFinger() const {
    // The match is exact: any other name gets Mutter's finger.
    if (name == "KDE") return platform::desktop::KWinFinger(bus, libei);
    return platform::desktop::MutterFinger(bus);
}

}  // namespace orvane::program::testing
