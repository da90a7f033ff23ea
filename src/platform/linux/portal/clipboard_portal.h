// The clipboard through the desktop portal's Clipboard interface (GNOME), over a
// RemoteDesktop session that asked for it before it started: the clipboard of
// insertion where the compositor offers no data control. The user's content is read
// one type per family (text, rich text, an image, a file list), as the other
// clipboards read it; the dictation is offered with the password-manager hint; the
// desktop's transfer requests for our text are the target's fetches; another
// program taking the selection cancels our offer, which tells the inserter not to
// restore over it.
#pragma once

#include <memory>
#include "platform/linux/inserter.h"
#include "platform/linux/portal/remote_desktop.h"

namespace orvane::platform::desktop {

// Over a session made with the clipboard option; the session outlives it. Its
// offers fail while the session does not run or the desktop did not enable the
// clipboard for it.
std::unique_ptr<InsertionClipboard> NewPortalClipboard(RemoteDesktop& session);

}  // namespace orvane::platform::desktop
