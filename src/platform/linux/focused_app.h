// The identity of the application with the keyboard focus, as a display back end
// knows it: what the key sender looks at for the paste key, and what the AT-SPI
// context uses to find the focused application among the accessible ones.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::platform::desktop {

// The application with the keyboard focus.
struct FocusedApp {
    std::string instance;   // its instance name (X11 WM_CLASS), or the application id
    std::string className;  // its class name
    int64_t pid = 0;        // its process, 0 when unknown
};

// Where the accessibility thread learns which window has the focus. Used by that
// thread only, from the first call on.
class FocusSource {
public:
    virtual ~FocusSource() = default;
    // Empty when the back end cannot tell.
    virtual FocusedApp Focused() = 0;
};

}  // namespace orvane::platform::desktop
