// The native capture wrapper over PulseAudio: opens the chosen or the default
// source as 16 kHz mono float32 in 10 ms fragments, collects every sample in one
// growing buffer and meters it. All functions are called from the core's threads,
// never from the audio thread; `server` is a PulseAudio server address or null for
// libpulse's default (which honours PULSE_SERVER).
//
// Failure texts of ov_audio_start: "out of memory", "failed to allocate audio
// buffer", "failed to initialize audio context", "failed to open microphone capture
// device (err=%d)", "failed to start audio capture (err=%d)" (PulseAudio error codes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/capture_state.h"

namespace orvane::audio {

extern "C" {

// One input device as listed for the settings page.
struct ov_audio_device {
    char id_hex[513];  // 512 lower-case hex digits: the zero-padded 256-byte source name
    char name[256];    // the source's description, NUL-terminated
    int32_t is_default;
};

// One running capture; opaque outside capture.cpp.
struct ov_audio_recorder;

// Opens and starts capture from the device whose identifier is device_id_hex (null,
// empty, malformed or unknown: the default source, silently). The level callback
// (may be null) runs on the audio thread about 100 times a second. On failure
// writes a NUL-terminated message truncated to message_len and returns null, with
// everything it opened closed again.
ov_audio_recorder* ov_audio_start(const char* server, const char* device_id_hex, LevelCallback callback, uintptr_t user,
                                  char* message, size_t message_len);

// Stops and closes the capture and frees the record; no level callback arrives
// after it returns. With both out pointers non-null the sample buffer is handed
// over (free it with ov_audio_free_buffer); otherwise it is freed here.
// Returns 0, or -1 when recorder is null.
int ov_audio_stop(ov_audio_recorder* recorder, float** samples, uint64_t* count);

// Copies the samples captured so far from offset `from` on, while capture goes on, into
// a new buffer (free it with ov_audio_free_buffer) and returns how many; 0, with
// *samples null, when there are none after `from`, when memory runs out or when
// recorder is null.
uint64_t ov_audio_copy_since(ov_audio_recorder* recorder, uint64_t from, float** samples);

void ov_audio_free_buffer(float* samples);

// Writes up to length input devices in the server's order and returns how many:
// real sources, or the monitors of output sinks when there is no real source.
// 0 when devices is null or length is not positive; -1 when the server cannot be
// reached or the sources cannot be enumerated.
int ov_audio_list_devices(const char* server, ov_audio_device* devices, int length);

}  // extern "C"

}  // namespace orvane::audio
