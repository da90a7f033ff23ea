// The microphone recorder the rest of the program uses: one dictation at a time,
// 16 kHz mono float samples, level reports about 100 times a second.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/capture_state.h"
#include "base/error.h"

namespace orvane::audio {

// One level report: nine smoothed bands (0..1, index 4 the centre) and the raw
// RMS of the last 10 ms window. JSON {"bands": [...], "rms": x}.
struct Levels {
    std::array<float, kLevelBands> Bands{};
    float RMS = 0;
};
void to_json(nlohmann::json& j, const Levels& levels);

// An input device for the settings page. JSON {"id", "name", "is_default"}.
struct DeviceInfo {
    std::string ID;  // 512 hex digits, stored as the setting input_device_id
    std::string Name;
    bool IsDefault = false;
};
void to_json(nlohmann::json& j, const DeviceInfo& device);

// Called on the audio thread; must return quickly and must not stop the recorder.
using LevelHandler = std::function<void(const Levels&)>;

// What Stop hands back: every captured sample and the time since the start.
struct Recording {
    std::vector<float> Samples;
    std::chrono::nanoseconds Duration{0};
};

// Owned by the application controller; every method may be called from any
// thread except the audio thread (that is, not from a level handler). Start
// fails with "recorder already active" or the capture wrapper's message texts.
class Recorder {
public:
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts capture from the device with this identifier ("" or unknown: the
    // default input). A null handler is replaced by one that does nothing.
    base::Expected<void> Start(const std::string& deviceID, LevelHandler handler);
    // Stops capture and returns the samples; idle: empty samples, zero duration.
    // No level handler call reaches the caller after it returns.
    Recording Stop();
    // The samples captured since offset `from` while the recording goes on; empty when
    // idle or when there are none yet.
    std::vector<float> SamplesSince(size_t from) const;
    bool IsActive() const;

private:
    friend std::unique_ptr<Recorder> NewRecorder(std::string server);
    explicit Recorder(std::string server) : server_(std::move(server)) {}

    const std::string server_;
    mutable std::mutex mu_;
    ov_audio_recorder* native_ = nullptr;
    uintptr_t registration_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// An idle recorder talking to the PulseAudio server at `server` ("" for
// libpulse's default, which honours PULSE_SERVER).
std::unique_ptr<Recorder> NewRecorder(std::string server = {});

// At most 64 input devices in the server's order; an empty list when there are
// none. Fails with "failed to enumerate audio input devices".
base::Expected<std::vector<DeviceInfo>> ListInputDevices(const std::string& server = {});

// Level handlers live in a table keyed by the opaque value handed to the capture
// wrapper, so that a report can never reach a handler that has been dropped.
uintptr_t registerLevelHandler(LevelHandler handler);
void dropLevelHandler(uintptr_t registration);
// The one level callback given to the wrapper: copies the first min(count, 9)
// bands (the rest stay 0) and the RMS into Levels and calls the registered
// handler synchronously; an unknown registration is ignored.
void orvaneLevelsCallback(uintptr_t registration, const float* bands, int32_t count, float rms);

}  // namespace orvane::audio
