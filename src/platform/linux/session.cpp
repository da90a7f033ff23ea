/*
 * Picks the desktop back end from the environment and from what the compositor and portal offer,
 * then words that choice for the user. ChooseBackend makes the decision, DescribeSession fills the
 * facts for it, and SessionLine joins them into one line. Nothing is remembered between calls, so
 * DescribeSession needs the same session and offers the choice was made from, or its texts will
 * not match the back end.
 */
#include "platform/linux/session.h"

#include <cstdlib>

#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

// An unset variable becomes an empty string, so the checks below treat unset and empty alike. The
// null test is needed because a std::string cannot be built from a null pointer.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The desktop, for the words that tell which dialogs come there.
std::string desktopKind(const std::string& currentDesktop) {
    // The variable may hold a colon-separated list in mixed case, hence lower case and a substring
    // search: "ubuntu:GNOME" gives "gnome".
    const std::string desktop = base::ToLower(currentDesktop);
    if (desktop.find("gnome") != std::string::npos) return "gnome";
    if (desktop.find("kde") != std::string::npos) return "kde";
    return "portal";
}

}  // namespace

SessionEnvironment SessionEnvironment::FromProcess() {
    return {.waylandDisplay = variable("WAYLAND_DISPLAY"),
            .sessionType = variable("XDG_SESSION_TYPE"),
            .currentDesktop = variable("XDG_CURRENT_DESKTOP"),
            .display = variable("DISPLAY")};
}

// Either variable is enough; the session type must match exactly.
bool SessionEnvironment::Wayland() const {
    return !waylandDisplay.empty() || sessionType == "wayland";
}

// The order of the tests is the preference. With WAYLAND_DISPLAY and DISPLAY set, no virtual
// keyboard and a GlobalShortcuts portal, the result is Portal; with DISPLAY empty as well, every
// test fails and it is nullopt.
std::optional<Backend> ChooseBackend(const SessionEnvironment& session, const std::optional<WaylandOffers>& offers,
                                     const PortalOffers& portals) {
    // Both offers are required, and an empty data control name means the compositor has none.
    if (offers && offers->virtualKeyboard && !offers->dataControl.empty()) return Backend::Wayland;
    if (session.Wayland() && portals.globalShortcuts && !session.display.empty()) return Backend::Portal;
    // A Wayland session without GlobalShortcuts also lands here, reaching applications through
    // XWayland.
    if (!session.display.empty()) return Backend::X11;
    return std::nullopt;
}

SessionFacts DescribeSession(Backend backend, const SessionEnvironment& session,
                             const std::optional<WaylandOffers>& offers, const PortalOffers& portals) {
    SessionFacts facts;
    // "KDE" makes the session "Wayland (KDE)"; an empty name adds no brackets.
    const std::string desktop = session.currentDesktop.empty() ? "" : " (" + session.currentDesktop + ")";
    if (backend == Backend::Portal) {
        facts.session = "Wayland" + desktop;
        facts.kind = desktopKind(session.currentDesktop);
        facts.desktopShortcut = true;
        facts.trigger = "a shortcut of the desktop's, held to dictate (its GlobalShortcuts portal)";
        const std::string dataControl = offers ? offers->dataControl : std::string();
        if (!portals.remoteDesktop) {
            facts.insertion = "X11 applications only (through XWayland)";
            facts.clipboard = "through XWayland, restored after the paste";
        } else {
            // The starting value only: nothing here asks the portal for the user's answer.
            facts.consent = "not_asked";
            // The desktops drop every key their layout lacks: text goes by the clipboard.
            facts.insertion =
                "paste through the desktop's remote desktop portal, once allowed in its dialog (no typing); "
                "until then the text is left on the clipboard";
            // The portal's clipboard goes before data control, and XWayland is the last resort.
            if (portals.clipboard) {
                facts.clipboard =
                    "the remote desktop session's clipboard portal (XWayland's until the session runs), "
                    "restored after the paste";
            } else if (!dataControl.empty()) {
                facts.clipboard = "data control (" + dataControl + "), restored after the paste";
            } else {
                facts.clipboard = "through XWayland, restored after the paste";
            }
        }
        facts.hud = offers && offers->layerShell ? "a layer surface at the bottom of the focused output"
                                                 : "a window on XWayland, never focused";
        return facts;
    }
    if (backend == Backend::Wayland) {
        facts.session = "Wayland" + desktop;
        facts.kind = "wlroots";
        facts.trigger = "bind \"orvane --ipc down\" and \"orvane --ipc up\" to a key in the compositor";
        facts.insertion = offers && offers->inputMethod
                              ? "committed by an input method where the field takes it, else paste and typing "
                                "through a virtual keyboard"
                              : "paste and typing through a virtual keyboard";
        // Appended to the text set just above, so that assignment has to come first. Without the
        // toplevel list the focused application is unknown, and one chord has to serve everywhere.
        facts.insertion += offers && offers->foreignToplevels ? ", paste key by application"
                                                              : ", Ctrl+V everywhere (the focused window is unknown)";
        facts.clipboard =
            "data control (" + (offers ? offers->dataControl : std::string()) + "), restored after the paste";
        facts.hud = offers && offers->layerShell ? "a layer surface at the bottom of the focused output"
                                                 : "none (the tray icon shows the recording)";
        return facts;
    }
    // Only the X11 back end is left here. In a Wayland session it runs on XWayland, so the facts
    // are limited to X11 applications.
    if (session.Wayland()) {
        facts.session = "Wayland" + desktop + " through XWayland";
        facts.kind = "xwayland";
        facts.trigger =
            "the trigger key in X11 applications only; bind \"orvane --ipc down\" and \"orvane --ipc up\" "
            "to a key for the others";
        facts.insertion = "X11 applications only";
        facts.clipboard = "X11 applications only";
        facts.hud = "a window, placed by the compositor";
        return facts;
    }
    facts.session = "X11";
    facts.kind = "x11";
    facts.trigger = "the trigger key anywhere";
    facts.insertion = "paste and typing (XTest)";
    facts.clipboard = "restored after the paste";
    facts.hud = "at the bottom of the screen";
    return facts;
}

// The kind, consent and desktopShortcut facts are left out of the line.
std::string SessionLine(const SessionFacts& facts) {
    return "Orvane: session: " + facts.session + "; trigger: " + facts.trigger + "; insertion: " + facts.insertion +
           "; clipboard: " + facts.clipboard + "; HUD: " + facts.hud;
}

}  // namespace orvane::platform::desktop
