#include "platform/linux/cues.h"

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane::platform::desktop {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Linear attack and raised-cosine release, so that a cue never clicks.
double envelope(double t, double duration, double attack, double release) {
    if (t < attack) return t / attack;
    const double left = duration - t;
    if (left < release) return 0.5 - 0.5 * std::cos(std::numbers::pi * std::max(left, 0.0) / release);
    return 1;
}

// A sine sweeping exponentially from one frequency to another, with a soft second
// harmonic; the pitch movement is what tells start from stop.
void appendBlip(std::vector<float>& out, double from, double to, double duration) {
    const auto n = static_cast<size_t>(duration * kCueRate);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kCueRate;
        const double freq = from * std::pow(to / from, t / duration);
        const double wave = std::sin(phase) + 0.2 * std::sin(2 * phase);
        out.push_back(static_cast<float>(wave * envelope(t, duration, 0.004, 0.03)));
        phase += kTwoPi * freq / kCueRate;
    }
}

// A low tone with odd harmonics (a softened square wave): a buzz.
void appendBuzz(std::vector<float>& out, double freq, double duration) {
    const auto n = static_cast<size_t>(duration * kCueRate);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kCueRate;
        const double p = kTwoPi * freq * t;
        const double wave = std::sin(p) + std::sin(3 * p) / 3 + std::sin(5 * p) / 5;
        out.push_back(static_cast<float>(wave * envelope(t, duration, 0.008, 0.02)));
    }
}

void appendSilence(std::vector<float>& out, double duration) {
    out.insert(out.end(), static_cast<size_t>(duration * kCueRate), 0.0f);
}

}  // namespace

std::optional<Cue> CueFromName(std::string_view name) {
    if (name == "start") return Cue::Start;
    if (name == "stop") return Cue::Stop;
    if (name == "error") return Cue::Error;
    return std::nullopt;
}

std::vector<float> SynthesizeCue(Cue cue) {
    std::vector<float> out;
    switch (cue) {
        case Cue::Start:
            appendBlip(out, 880, 1760, 0.09);
            break;
        case Cue::Stop:
            appendBlip(out, 1320, 660, 0.09);
            break;
        case Cue::Error:
            appendBuzz(out, 140, 0.12);
            appendSilence(out, 0.06);
            appendBuzz(out, 140, 0.12);
            break;
    }
    float peak = 0;
    for (float s : out) peak = std::max(peak, std::abs(s));
    for (float& s : out) s = s / peak * kCueGain;
    return out;
}

CuePlayer::CuePlayer() {
    for (Cue cue : {Cue::Start, Cue::Stop, Cue::Error}) {
        Slot& slot = slots_[static_cast<size_t>(cue)];
        slot.samples = SynthesizeCue(cue);
        slot.name = cue == Cue::Start ? "Orvane start cue" : cue == Cue::Stop ? "Orvane stop cue" : "Orvane error cue";
    }
}

CuePlayer::~CuePlayer() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    for (Slot& slot : slots_) stop(slot);
    dropContext();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void CuePlayer::Play(Cue cue) {
    {
        std::lock_guard lock(startMu_);
        if (!started_) {
            started_ = true;
            loop_ = pa_threaded_mainloop_new();
            if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
                pa_threaded_mainloop_free(loop_);
                loop_ = nullptr;
            }
        }
        if (loop_ == nullptr) return;
    }
    pa_threaded_mainloop_lock(loop_);
    Slot& slot = slots_[static_cast<size_t>(cue)];
    if (connect()) {
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            start(slot);
        } else {
            slot.pending = true;
        }
    }
    pa_threaded_mainloop_unlock(loop_);
}

bool CuePlayer::connect() {
    if (context_ != nullptr) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (PA_CONTEXT_IS_GOOD(state)) return true;
        // The server went away (or never answered): start afresh.
        dropContext();
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvane");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.brenwick.orvane");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Orvane", props);
    pa_proplist_free(props);
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, &CuePlayer::onContextState, this);
    // No autospawn: a desktop without a sound server simply has no cues.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        dropContext();
        return false;
    }
    return true;
}

void CuePlayer::dropContext() {
    if (context_ == nullptr) return;
    for (Slot& slot : slots_) {
        stop(slot);
        slot.pending = false;
    }
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void CuePlayer::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<CuePlayer*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        for (Slot& slot : self->slots_) {
            if (slot.pending) self->start(slot);
        }
    }
    if (!PA_CONTEXT_IS_GOOD(state)) {
        // Cues asked for in vain are dropped; the next Play reconnects.
        for (Slot& slot : self->slots_) {
            stop(slot);
            slot.pending = false;
        }
    }
}

void CuePlayer::start(Slot& slot) {
    slot.pending = false;
    stop(slot);
    const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32LE, .rate = kCueRate, .channels = 1};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    slot.stream = pa_stream_new_with_proplist(context_, slot.name, &spec, nullptr, props);
    pa_proplist_free(props);
    if (slot.stream == nullptr) return;
    pa_stream_set_state_callback(slot.stream, &CuePlayer::onStreamState, &slot);
    // Room for the whole cue, and playback from the first sample written.
    const auto bytes = static_cast<uint32_t>(slot.samples.size() * sizeof(float));
    pa_buffer_attr attr{.maxlength = static_cast<uint32_t>(-1),
                        .tlength = bytes,
                        .prebuf = 0,
                        .minreq = static_cast<uint32_t>(-1),
                        .fragsize = static_cast<uint32_t>(-1)};
    if (pa_stream_connect_playback(slot.stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) stop(slot);
}

void CuePlayer::stop(Slot& slot) {
    if (slot.drain != nullptr) {
        pa_operation_cancel(slot.drain);
        pa_operation_unref(slot.drain);
        slot.drain = nullptr;
    }
    if (slot.stream == nullptr) return;
    if (pa_stream_get_state(slot.stream) == PA_STREAM_CREATING) {
        // The server is still making it, and the protocol cannot take back a stream
        // before it exists: it is disconnected as soon as it is ready (else it would
        // stay on the server, silent, for the life of the connection).
        pa_stream_set_state_callback(slot.stream, &CuePlayer::onRetiredState, nullptr);
    } else {
        pa_stream_set_state_callback(slot.stream, nullptr, nullptr);
        pa_stream_disconnect(slot.stream);
        pa_stream_unref(slot.stream);
    }
    slot.stream = nullptr;
}

void CuePlayer::onRetiredState(pa_stream* stream, void*) {
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            pa_stream_disconnect(stream);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            // The reference stop() left with the stream ends here.
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            break;
        default:
            break;
    }
}

void CuePlayer::onStreamState(pa_stream* stream, void* userdata) {
    auto& slot = *static_cast<Slot*>(userdata);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            // The samples outlive the stream (they belong to the player), so the
            // server's copy needs no free function.
            if (pa_stream_write(stream, slot.samples.data(), slot.samples.size() * sizeof(float), nullptr, 0,
                                PA_SEEK_RELATIVE) < 0) {
                stop(slot);
                return;
            }
            slot.drain = pa_stream_drain(stream, &CuePlayer::onDrained, &slot);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            stop(slot);
            break;
        default:
            break;
    }
}

void CuePlayer::onDrained(pa_stream*, int, void* userdata) {
    // Played out (or failed): the stream's work is done either way. The finished
    // operation is only released, never cancelled, from inside its own callback.
    auto& slot = *static_cast<Slot*>(userdata);
    pa_operation_unref(slot.drain);
    slot.drain = nullptr;
    stop(slot);
}

}  // namespace orvane::platform::desktop
