#include "audio/capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio/device_id.h"
#include "base/error.h"

namespace orvane::audio {
namespace {

// How long any one wait on the server may take before the step counts as failed.
constexpr pa_usec_t kWaitLimit = 5 * PA_USEC_PER_SEC;
constexpr uint32_t kSampleRate = 16'000;

// One connection to the server: a threaded mainloop owned by this object and a
// context on it. Every pa_* call on the context or its streams is made with the
// mainloop lock held (Locked), except creating, stopping and freeing the loop.
class Pulse {
public:
    // Null when the loop or context cannot be made or the connection does not
    // become ready.
    static std::unique_ptr<Pulse> Connect(const char* server);
    ~Pulse();
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    class Locked {
    public:
        explicit Locked(Pulse& pulse) : loop_(pulse.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Locked() { pa_threaded_mainloop_unlock(loop_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    // With the lock held: waits until done() holds, giving up when the context (or
    // the stream, when given) leaves its good states or the wait limit passes.
    template <class Done>
    bool Wait(Done done, pa_stream* stream = nullptr);
    // With the lock held: waits for an operation to finish (false when it could
    // not start or the wait gave up; it is cancelled then, so its callback and the
    // caller's data it points at are never touched again).
    bool Finish(pa_operation* op, pa_stream* stream = nullptr);
    // The server's error code for the last failure, never 0.
    int Errno() const;

    static void Signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

private:
    Pulse() = default;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool timed_out_ = false;
};

std::unique_ptr<Pulse> Pulse::Connect(const char* server) {
    std::unique_ptr<Pulse> pulse(new (std::nothrow) Pulse());
    if (!pulse) return nullptr;
    pulse->loop_ = pa_threaded_mainloop_new();
    if (pulse->loop_ == nullptr) return nullptr;
    pulse->context_ = pa_context_new(pa_threaded_mainloop_get_api(pulse->loop_), "Orvane");
    if (pulse->context_ == nullptr) return nullptr;
    pa_context_set_state_callback(
        pulse->context_, [](pa_context*, void* loop) { Signal(static_cast<pa_threaded_mainloop*>(loop)); },
        pulse->loop_);
    // No autospawn: a missing server is an error to report, not something to start.
    if (pa_context_connect(pulse->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(pulse->loop_) < 0) return nullptr;
    Locked lock(*pulse);
    pa_context* context = pulse->context_;
    if (!pulse->Wait([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; })) return nullptr;
    return pulse;
}

Pulse::~Pulse() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
        Locked lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    // Stopping joins the loop thread; it must not hold the lock.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

template <class Done>
bool Pulse::Wait(Done done, pa_stream* stream) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), kWaitLimit);
    timed_out_ = false;
    pa_time_event* timer = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
            auto* pulse = static_cast<Pulse*>(self);
            pulse->timed_out_ = true;
            Signal(pulse->loop_);
        },
        this);
    bool ok = false;
    while (true) {
        if (done()) {
            ok = true;
            break;
        }
        if (timed_out_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
        if (stream != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) break;
        pa_threaded_mainloop_wait(loop_);
    }
    if (timer != nullptr) api->time_free(timer);
    return ok;
}

bool Pulse::Finish(pa_operation* op, pa_stream* stream) {
    if (op == nullptr) return false;
    bool ok = Wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, stream);
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

int Pulse::Errno() const {
    int code = pa_context_errno(context_);
    return code != PA_OK ? code : (timed_out_ ? PA_ERR_TIMEOUT : PA_ERR_UNKNOWN);
}

// With the lock held: every source of the server, in its order.
bool listSources(Pulse& pulse, std::vector<SourceEntry>& out) {
    struct Request {
        std::vector<SourceEntry>* out;
        pa_threaded_mainloop* loop;
    } request{&out, pulse.loop()};
    pa_operation* op = pa_context_get_source_info_list(
        pulse.context(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* r = static_cast<Request*>(data);
            if (eol != 0 || info == nullptr) {
                Pulse::Signal(r->loop);
                return;
            }
            r->out->push_back(SourceEntry{info->name != nullptr ? info->name : "",
                                          info->description != nullptr ? info->description : "",
                                          info->monitor_of_sink != PA_INVALID_INDEX});
        },
        &request);
    return pulse.Finish(op);
}

// With the lock held: the name of the server's default source ("" when unknown).
bool defaultSourceName(Pulse& pulse, std::string& out) {
    struct Request {
        std::string* out;
        pa_threaded_mainloop* loop;
    } request{&out, pulse.loop()};
    pa_operation* op = pa_context_get_server_info(
        pulse.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* r = static_cast<Request*>(data);
            if (info != nullptr && info->default_source_name != nullptr) *r->out = info->default_source_name;
            Pulse::Signal(r->loop);
        },
        &request);
    return pulse.Finish(op);
}

void writeMessage(char* message, size_t length, const std::string& text) {
    if (message == nullptr || length == 0) return;
    size_t n = std::min(text.size(), length - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

}  // namespace

extern "C" {

struct ov_audio_recorder {
    std::unique_ptr<Pulse> pulse;
    pa_stream* stream = nullptr;
    CaptureState capture;
};

}  // extern "C"

namespace {

// The read callback, on the loop thread with the lock held: copies and meters
// whatever fragments are ready. Holes in the stream carry no samples.
void onReadable(pa_stream* stream, size_t, void* data) {
    auto* recorder = static_cast<ov_audio_recorder*>(data);
    while (pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
        if (bytes != nullptr) {
            // Fragments are whole float frames; copy through an aligned block in
            // case the server's memory block is not float-aligned.
            const auto* in = static_cast<const unsigned char*>(bytes);
            size_t frames = length / sizeof(float);
            float block[1024];
            for (size_t done = 0; done < frames;) {
                size_t n = std::min(frames - done, std::size(block));
                std::memcpy(block, in + done * sizeof(float), n * sizeof(float));
                captureSamples(recorder->capture, block, n);
                done += n;
            }
        }
        pa_stream_drop(stream);
    }
}

// With the lock held: closes and forgets the recorder's stream.
void closeStream(ov_audio_recorder* recorder) {
    if (recorder->stream == nullptr) return;
    pa_stream_set_read_callback(recorder->stream, nullptr, nullptr);
    pa_stream_set_state_callback(recorder->stream, nullptr, nullptr);
    pa_stream_disconnect(recorder->stream);
    pa_stream_unref(recorder->stream);
    recorder->stream = nullptr;
}

// With the lock held: opens a corked record stream on the source (null: the
// default). Returns 0 or the server's error code.
int openStream(ov_audio_recorder* recorder, const char* source) {
    Pulse& pulse = *recorder->pulse;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
    pa_stream* stream = pa_stream_new(pulse.context(), "Dictation", &spec, nullptr);
    if (stream == nullptr) return pulse.Errno();
    recorder->stream = stream;
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* loop) { Pulse::Signal(static_cast<pa_threaded_mainloop*>(loop)); }, pulse.loop());
    pa_stream_set_read_callback(stream, onReadable, recorder);
    // 10 ms fragments; the rest at the server's choice.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(kWindowSamples * sizeof(float));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream, source, &attr, flags) == 0 &&
        pulse.Wait([stream] { return pa_stream_get_state(stream) == PA_STREAM_READY; }, stream)) {
        return 0;
    }
    int code = pulse.Errno();
    closeStream(recorder);
    return code;
}

// With the lock held: uncorks the stream. Returns 0 or the server's error code.
int startStream(ov_audio_recorder* recorder) {
    Pulse& pulse = *recorder->pulse;
    struct Request {
        int success = 0;
        pa_threaded_mainloop* loop;
    } request{0, pulse.loop()};
    pa_operation* op = pa_stream_cork(
        recorder->stream, 0,
        [](pa_stream*, int success, void* data) {
            auto* r = static_cast<Request*>(data);
            r->success = success;
            Pulse::Signal(r->loop);
        },
        &request);
    if (pulse.Finish(op, recorder->stream) && request.success != 0) return 0;
    return pulse.Errno();
}

// With the lock held: the full name of the source whose identifier is id_hex,
// or "" for the default source (no, malformed or unknown identifier).
std::string chooseSource(Pulse& pulse, const char* id_hex) {
    if (id_hex == nullptr || *id_hex == '\0') return {};
    auto id = decodeDeviceId(id_hex);
    if (!id) return {};
    std::vector<SourceEntry> sources;
    if (!listSources(pulse, sources)) return {};
    for (const auto& s : sources) {
        if (deviceIdOf(s.name) == *id) return s.name;
    }
    return {};
}

// Frees a record whose stream is closed (or never opened).
void freeRecorder(ov_audio_recorder* recorder) {
    std::free(recorder->capture.samples);
    delete recorder;
}

}  // namespace

extern "C" {

ov_audio_recorder* ov_audio_start(const char* server, const char* device_id_hex, LevelCallback callback, uintptr_t user,
                                  char* message, size_t message_len) {
    auto* recorder = new (std::nothrow) ov_audio_recorder();
    if (recorder == nullptr) {
        writeMessage(message, message_len, "out of memory");
        return nullptr;
    }
    recorder->capture.capacity = kInitialCapacity;
    recorder->capture.samples = static_cast<float*>(std::malloc(kInitialCapacity * sizeof(float)));
    if (recorder->capture.samples == nullptr) {
        delete recorder;
        writeMessage(message, message_len, "failed to allocate audio buffer");
        return nullptr;
    }
    recorder->capture.callback = callback;
    recorder->capture.user = user;

    recorder->pulse = Pulse::Connect(server);
    if (!recorder->pulse) {
        freeRecorder(recorder);
        writeMessage(message, message_len, "failed to initialize audio context");
        return nullptr;
    }

    std::string failure;
    {
        Pulse::Locked lock(*recorder->pulse);
        std::string source = chooseSource(*recorder->pulse, device_id_hex);
        int code = openStream(recorder, source.empty() ? nullptr : source.c_str());
        // A chosen source that fails to open gets one more try as the default.
        if (code != 0 && !source.empty()) code = openStream(recorder, nullptr);
        if (code != 0) {
            failure = base::Sprintf("failed to open microphone capture device (err=%d)", code);
        } else if ((code = startStream(recorder)) != 0) {
            failure = base::Sprintf("failed to start audio capture (err=%d)", code);
            closeStream(recorder);
        }
    }
    if (!failure.empty()) {
        recorder->pulse.reset();
        freeRecorder(recorder);
        writeMessage(message, message_len, failure);
        return nullptr;
    }
    return recorder;
}

int ov_audio_stop(ov_audio_recorder* recorder, float** samples, uint64_t* count) {
    if (recorder == nullptr) return -1;
    {
        Pulse::Locked lock(*recorder->pulse);
        closeStream(recorder);
    }
    // Joins the loop thread: no callback runs after this.
    recorder->pulse.reset();
    if (samples != nullptr && count != nullptr) {
        *samples = recorder->capture.samples;
        *count = recorder->capture.written;
        recorder->capture.samples = nullptr;
    }
    freeRecorder(recorder);
    return 0;
}

uint64_t ov_audio_copy_since(ov_audio_recorder* recorder, uint64_t from, float** samples) {
    *samples = nullptr;
    if (recorder == nullptr) return 0;
    // The audio thread appends under this lock, and may move the buffer as it grows.
    Pulse::Locked lock(*recorder->pulse);
    const CaptureState& capture = recorder->capture;
    if (capture.samples == nullptr || capture.written <= from) return 0;
    const uint64_t count = capture.written - from;
    *samples = static_cast<float*>(std::malloc(count * sizeof(float)));
    if (*samples == nullptr) return 0;
    std::memcpy(*samples, capture.samples + from, count * sizeof(float));
    return count;
}

void ov_audio_free_buffer(float* samples) {
    std::free(samples);
}

int ov_audio_list_devices(const char* server, ov_audio_device* devices, int length) {
    if (devices == nullptr || length <= 0) return 0;
    auto pulse = Pulse::Connect(server);
    if (!pulse) return -1;
    std::vector<SourceEntry> sources;
    std::string default_name;
    {
        Pulse::Locked lock(*pulse);
        if (!listSources(*pulse, sources)) return -1;
        // Without the server's answer no device is marked as the default.
        if (!defaultSourceName(*pulse, default_name)) default_name.clear();
    }
    auto inputs = inputSources(sources);
    int written = 0;
    for (const auto& source : inputs) {
        if (written == length) break;
        ov_audio_device& device = devices[written++];
        std::memset(&device, 0, sizeof(device));
        copyTruncated(encodeDeviceId(deviceIdOf(source.name)), device.id_hex, sizeof(device.id_hex));
        copyTruncated(source.description, device.name, sizeof(device.name));
        device.is_default = !default_name.empty() && source.name == default_name ? 1 : 0;
    }
    return written;
}

}  // extern "C"

}  // namespace orvane::audio
