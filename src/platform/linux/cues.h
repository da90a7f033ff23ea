// The sound cues: three short sounds synthesised in code (start: a rising blip,
// stop: a falling blip, error: a low double buzz) and their playback through the
// PulseAudio server at a gain of 0.22.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace orvane::platform::desktop {

enum class Cue { Start = 0, Stop = 1, Error = 2 };

// "start", "stop" and "error"; nullopt for every other name.
std::optional<Cue> CueFromName(std::string_view name);

inline constexpr int kCueRate = 48000;
inline constexpr float kCueGain = 0.22f;

// The cue's samples: mono, kCueRate per second, peaking at kCueGain, starting and
// ending at silence.
std::vector<float> SynthesizeCue(Cue cue);

// Plays cues on the server's default sink (libpulse's default server: PULSE_SERVER,
// the client configuration, the session's server). Nothing connects before the
// first Play; a cue played again while it still sounds starts over, and different
// cues may overlap. Without a server a cue is dropped at no cost, and the next Play
// tries again.
//
// Thread-safe: Play may be called from any thread and never waits for the server.
// The destructor stops the playback thread; no Play may run concurrently with it.
class CuePlayer {
public:
    CuePlayer();
    ~CuePlayer();
    CuePlayer(const CuePlayer&) = delete;
    CuePlayer& operator=(const CuePlayer&) = delete;

    void Play(Cue cue);

private:
    // One cue's samples and its playback, if one is under way.
    struct Slot {
        std::vector<float> samples;
        const char* name = nullptr;  // the stream's name, as mixers show it
        pa_stream* stream = nullptr;
        pa_operation* drain = nullptr;
        bool pending = false;  // asked for while the connection was being made
    };

    // Everything below runs on the playback thread or under its lock.
    bool connect();
    void dropContext();
    void start(Slot& slot);
    static void stop(Slot& slot);
    static void onContextState(pa_context* context, void* userdata);
    static void onStreamState(pa_stream* stream, void* userdata);
    static void onRetiredState(pa_stream* stream, void* userdata);
    static void onDrained(pa_stream* stream, int success, void* userdata);

    std::mutex startMu_;  // guards the lazy start of the playback thread
    bool started_ = false;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::array<Slot, 3> slots_;
};

}  // namespace orvane::platform::desktop
