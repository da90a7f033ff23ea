// Where the trigger key's presses and releases come from, when a back end can watch
// the keyboard itself: it raises them, with chords and Escape, on the Dispatcher.
// Back ends that cannot (a Wayland compositor keeps other applications' keys) have
// none: the trigger then comes through the control socket. Main thread only.
#pragma once

#include <cstdint>

namespace orvane::platform::desktop {

class TriggerSource {
public:
    virtual ~TriggerSource() = default;

    // Starts watching if it does not yet (at start, after a failure, after wake);
    // whether it watches now. Cheap when it does: called again and again while not.
    virtual bool Arm() = 0;
    // Stops watching (the main loop has ended).
    virtual void Disarm() = 0;
    virtual bool Armed() const = 0;
    // Selects the trigger (kTriggerKeys code); a different one forgets a press in progress.
    virtual void SetTrigger(int32_t code) = 0;
    // Whether the HUD shows a recording, which keeps Escape watched after the release.
    virtual void SetRecording(bool recording) = 0;
    // Forgets a press in progress without reporting its release (system sleep).
    virtual void ForgetPress() = 0;
    virtual bool EscapeGrabbed() const = 0;
};

}  // namespace orvane::platform::desktop
