// The lines that make a wlroots compositor drive the trigger: its own key bindings
// run "orvane --ipc down" on the trigger's press and "orvane --ipc up" on its
// release, because such compositors keep global keys to themselves. Pure: prints
// nothing, reads nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::main {

// The compositors whose lines are known, in the order the error names them.
inline constexpr std::string_view kBindingCompositors = "sway, hyprland, river";

// The configuration lines for compositor ("sway", "hyprland" or "river") and the
// trigger named triggerKey (a kTriggerKeys name; an unknown one means "ctrl_either",
// as everywhere), each command starting with program (the path of this executable;
// one with characters that a compositor's shell would read apart, anything beyond
// letters, digits and "/._+-", gives way to "orvane" on the PATH). Error: "unknown compositor \"<name>\"
// (known: sway, hyprland, river)".
base::Expected<std::string> CompositorBindings(std::string_view compositor, std::string_view triggerKey,
                                               std::string_view program);

}  // namespace orvane::main
