// The microphone as the controller uses it: the one recorder shared by dictation and
// the microphone test. The program's is the PulseAudio recorder; tests may put a
// stand-in or a wrapper around the real one in its place.
#pragma once

#include <memory>
#include <string>

#include "audio/recorder.h"
#include "base/error.h"

namespace orvane::app {

// Every method may be called from any thread except from inside a level handler.
// The handler runs on the audio side and must return quickly; no handler call
// arrives after Stop returns.
class Microphone {
public:
    virtual ~Microphone() = default;

    // Starts capture on the device ("" for the default input); fails with the
    // recorder's message, e.g. "recorder already active".
    virtual base::Expected<void> Start(const std::string& deviceID, audio::LevelHandler handler) = 0;
    // Stops capture and returns the samples (16 kHz mono) and the recording time;
    // empty when nothing was recording.
    virtual audio::Recording Stop() = 0;
    virtual bool IsActive() const = 0;
    // The samples captured since offset `from` while the recording goes on, so that
    // phrases are recognised before it ends; empty when idle. A microphone that cannot
    // be read before it stops gives none, and its recordings are recognised at the end.
    virtual std::vector<float> SamplesSince(size_t /*from*/) const { return {}; }
};

// The recorder of the audio module on the PulseAudio server at `server` ("" for the
// default, which honours PULSE_SERVER).
std::unique_ptr<Microphone> NewPulseMicrophone(std::string server = {});

}  // namespace orvane::app
