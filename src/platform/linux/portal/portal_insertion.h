// Insertion on desktops that lend the keyboard and the clipboard only through their
// portal (GNOME, KDE): the key sender and the clipboard of the Inserter over the
// desktop's RemoteDesktop session, which the user consents to once. Until the
// session runs, and after the user declined or withdrew it, no key is sent and
// every dictation is left on the clipboard ("Copied"); asking again opens a new
// session, whose dialog asks the user once more. The clipboard is the session's own
// where the desktop enabled it for the session (GNOME's Clipboard portal), else the
// one given (the compositor's data control, or XWayland's); offers and owners carry
// the clipboard that made them, so that a restore goes back where its offer was
// made and a change of clipboard counts as a change of owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/linux/inserter.h"
#include "platform/linux/portal/remote_desktop.h"

namespace orvane::platform::desktop {

// Thread-safe.
class PortalInsertion {
public:
    // other: the clipboard while the session has none of its own; it outlives this.
    explicit PortalInsertion(RemoteDesktopOptions options, InsertionClipboard& other);
    ~PortalInsertion();
    PortalInsertion(const PortalInsertion&) = delete;
    PortalInsertion& operator=(const PortalInsertion&) = delete;

    KeySender& Keys();
    InsertionClipboard& Clipboard();
    RemoteDesktopStatus Status();
    RemoteDesktopStatus WaitStarted(std::chrono::milliseconds timeout);
    // Where the user declined or withdrew the session: a new one, which asks again;
    // false (nothing changes) while a session runs, starts or cannot be had at all.
    bool AskAgain();

private:
    struct Session;
    class SessionKeys;
    class SessionClipboard;

    std::shared_ptr<Session> current();

    const RemoteDesktopOptions options_;
    std::mutex asking_;
    std::mutex mu_;
    std::shared_ptr<Session> session_;  // under mu_
    uint8_t sessions_ = 0;              // under mu_: sessions opened, for their offers' marks
    std::unique_ptr<SessionKeys> keys_;
    std::unique_ptr<SessionClipboard> clipboard_;
};

}  // namespace orvane::platform::desktop
