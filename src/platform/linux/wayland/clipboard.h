// The clipboard through the compositor's data control protocol (the standard one
// where offered, else wlroots' own): read and offered without a window or the
// focus. The user's content is read one type per family (clipboard_types.h); the
// dictation goes out with the password-manager hint; a fetch of it is
// the target's send request; a selection that another client takes cancels our
// offer, which tells the inserter not to restore over it.
#pragma once

#include <memory>

#include "platform/linux/inserter.h"

namespace orvane::platform::desktop::wayland {

class Connection;

// Null when the compositor offers neither protocol, or no seat.
std::unique_ptr<InsertionClipboard> NewDataControlClipboard(Connection& connection);

}  // namespace orvane::platform::desktop::wayland
