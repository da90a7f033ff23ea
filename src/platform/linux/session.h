// Which back end the desktop layer runs on, chosen once at start from the session
// (its environment) and from what the compositor offers; and what the program can
// do there, said in one line at start and shown on the dashboard's settings page.
#pragma once

#include <optional>
#include <string>

#include "platform/linux/wayland/wayland_desktop.h"
#include "platform/platform.h"

namespace orvane::platform::desktop {

enum class Backend {
    X11,      // an X server: the X11 session, or XWayland
    Wayland,  // the compositor itself, through its wlroots protocols
    // A desktop that keeps the keyboard to itself and lends it through its portals
    // (GNOME, KDE Plasma): the toolkit on Wayland, the trigger a shortcut of the
    // GlobalShortcuts portal; text goes by the clipboard and the paste key of the
    // RemoteDesktop portal (to X11 applications through XWayland where the portal
    // has no RemoteDesktop).
    Portal,
};

// What the session's desktop portal offers the program.
struct PortalOffers {
    bool globalShortcuts = false;
    bool remoteDesktop = false;  // keys for the paste, with the user's consent
    bool clipboard = false;      // the clipboard of a remote desktop session (GNOME)
};

// The session's variables: WAYLAND_DISPLAY, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP
// and DISPLAY.
struct SessionEnvironment {
    std::string waylandDisplay{};
    std::string sessionType{};
    std::string currentDesktop{};
    std::string display{};

    static SessionEnvironment FromProcess();
    // Whether the session is a Wayland one: then the compositor is asked what it offers.
    bool Wayland() const;
};

// The Wayland back end needs the compositor's virtual keyboard and data control;
// without them (GNOME, KDE) the desktop portal's GlobalShortcuts gives the trigger
// and applications are reached through XWayland, when there is one. nullopt when
// nothing works: no desktop at all.
std::optional<Backend> ChooseBackend(const SessionEnvironment& session, const std::optional<WaylandOffers>& offers,
                                     const PortalOffers& portals = {});

// What the program can do in the session it runs in.
SessionFacts DescribeSession(Backend backend, const SessionEnvironment& session,
                             const std::optional<WaylandOffers>& offers, const PortalOffers& portals = {});

// The facts in one line, as the program says them at start.
std::string SessionLine(const SessionFacts& facts);

}  // namespace orvane::platform::desktop
