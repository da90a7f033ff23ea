// The global input monitor: XInput2 raw key and button events of the whole display,
// read on the main loop through a connection of its own, turned into the trigger,
// chord, Escape and mouse events of the core. While a dictation may be recording
// (the trigger is held, or the HUD shows a recording) every keycode that carries
// Escape is grabbed on the root window, so that the core can swallow it; when the
// core lets it through, the X server replays the press to the focused window (the
// keyboard waits for the answer, so the press is neither lost nor doubled and no key
// is left down). While another client holds the keyboard (an open menu, a virtual
// machine's viewer) the grab never fires: the raw press is then the core's Escape,
// which it can act on but not swallow. Every other key is observed, never taken away
// from the application.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/linux/x11/synthetic_events.h"
#include "platform/linux/x11/trigger_keys.h"
#include "platform/linux/x11/x11.h"

typedef union _XEvent XEvent;

namespace orvane::platform::desktop {

// Lives on the main thread: created, used and destroyed there.
class InputMonitor {
public:
    // Null when the display cannot be opened or lacks XInput2 (2.2).
    static std::unique_ptr<InputMonitor> New(Dispatcher& events, SyntheticEvents& synthetic, int32_t triggerCode);
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    // Selects the trigger (kTriggerKeys code); a different one forgets a press in
    // progress.
    void SetTrigger(int32_t code);
    // Whether the HUD shows a recording, which keeps Escape grabbed after the
    // trigger is released (a hands-free recording).
    void SetRecording(bool recording);
    // Forgets a press in progress without reporting its release (sleep and wake).
    void ForgetPress();

    bool EscapeGrabbed() const { return grabbed_.any(); }

private:
    struct Source;
    InputMonitor(DisplayPtr display, int xiOpcode, Dispatcher& events, SyntheticEvents& synthetic, int32_t triggerCode);

    void drain();
    void handle(XEvent& event);
    void onRawKey(uint32_t keycode, bool press, bool repeat);
    void onGrabbedEscape(uint32_t keycode, unsigned long time);
    void settleRawEscape();
    bool isEscape(uint32_t keycode) const { return keycode < escapes_.size() && escapes_.test(keycode); }
    void refreshKeymap();
    void updateGrab();
    unsigned long keysymOf(uint32_t keycode) const;

    DisplayPtr display_;
    const int xiOpcode_;
    Dispatcher& events_;
    SyntheticEvents& synthetic_;
    Source* source_ = nullptr;

    RawKeys keys_;
    bool recording_ = false;
    KeymapKeys keymapKeys_;
    bool keymapStale_ = false;
    std::bitset<256> escapes_;  // the keycodes that carry Escape at any level
    std::bitset<256> grabbed_;  // those of them grabbed now
    // A grabbed Escape's raw press whose grabbed press has not come yet (0: none).
    uint32_t rawEscape_ = 0;
    int minKeycode_ = 8;
    int keysymsPerKeycode_ = 0;
    std::vector<unsigned long> keymap_;  // level-0 keysym of each keycode from minKeycode_
};

}  // namespace orvane::platform::desktop
