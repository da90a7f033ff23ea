#include "audio/recorder.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace orvane::audio {
namespace {

constexpr size_t kMessageBuffer = 256;
constexpr int kMaxDevices = 64;

// The live level handlers. A report runs its handler outside the table's lock;
// the shared pointer keeps the handler alive for that call.
struct HandlerTable {
    std::mutex mu;
    uintptr_t next = 1;
    std::unordered_map<uintptr_t, std::shared_ptr<const LevelHandler>> handlers;
};

HandlerTable& handlerTable() {
    static HandlerTable table;
    return table;
}

const char* cStringOrNull(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

}  // namespace

void to_json(nlohmann::json& j, const Levels& levels) {
    j = nlohmann::json{{"bands", levels.Bands}, {"rms", levels.RMS}};
}

void to_json(nlohmann::json& j, const DeviceInfo& device) {
    j = nlohmann::json{{"id", device.ID}, {"name", device.Name}, {"is_default", device.IsDefault}};
}

uintptr_t registerLevelHandler(LevelHandler handler) {
    auto shared = std::make_shared<const LevelHandler>(std::move(handler));
    auto& table = handlerTable();
    std::lock_guard lock(table.mu);
    uintptr_t id = table.next++;
    table.handlers.emplace(id, std::move(shared));
    return id;
}

void dropLevelHandler(uintptr_t registration) {
    auto& table = handlerTable();
    std::shared_ptr<const LevelHandler> dropped;
    {
        std::lock_guard lock(table.mu);
        auto it = table.handlers.find(registration);
        if (it == table.handlers.end()) return;
        dropped = std::move(it->second);
        table.handlers.erase(it);
    }
    // The handler (and whatever it captured) is destroyed outside the lock.
}

void orvaneLevelsCallback(uintptr_t registration, const float* bands, int32_t count, float rms) {
    std::shared_ptr<const LevelHandler> handler;
    {
        auto& table = handlerTable();
        std::lock_guard lock(table.mu);
        auto it = table.handlers.find(registration);
        if (it == table.handlers.end()) return;
        handler = it->second;
    }
    Levels levels;
    int n = bands == nullptr ? 0 : std::clamp(count, 0, kLevelBands);
    std::copy_n(bands, n, levels.Bands.begin());
    levels.RMS = rms;
    (*handler)(levels);
}

std::unique_ptr<Recorder> NewRecorder(std::string server) {
    return std::unique_ptr<Recorder>(new Recorder(std::move(server)));
}

Recorder::~Recorder() {
    Stop();
}

base::Expected<void> Recorder::Start(const std::string& deviceID, LevelHandler handler) {
    std::lock_guard lock(mu_);
    if (native_ != nullptr) return base::Fail("recorder already active");
    if (!handler) handler = [](const Levels&) {};
    uintptr_t registration = registerLevelHandler(std::move(handler));
    char message[kMessageBuffer] = {};
    ov_audio_recorder* native = ov_audio_start(cStringOrNull(server_), cStringOrNull(deviceID), orvaneLevelsCallback,
                                               registration, message, sizeof(message));
    if (native == nullptr) {
        dropLevelHandler(registration);
        return base::Fail(message);
    }
    native_ = native;
    registration_ = registration;
    started_ = std::chrono::steady_clock::now();
    return base::Ok();
}

Recording Recorder::Stop() {
    ov_audio_recorder* native;
    uintptr_t registration;
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(mu_);
        native = std::exchange(native_, nullptr);
        registration = std::exchange(registration_, 0);
        started = started_;
    }
    Recording recording;
    if (native == nullptr) return recording;

    float* samples = nullptr;
    uint64_t count = 0;
    ov_audio_stop(native, &samples, &count);
    recording.Duration = std::chrono::steady_clock::now() - started;
    if (samples != nullptr && count > 0) recording.Samples.assign(samples, samples + count);
    ov_audio_free_buffer(samples);
    // Only now can no report be in flight for this handler.
    dropLevelHandler(registration);
    return recording;
}

std::vector<float> Recorder::SamplesSince(size_t from) const {
    // Held through the copy, so that Stop cannot free the capture meanwhile.
    std::lock_guard lock(mu_);
    float* samples = nullptr;
    const uint64_t count = ov_audio_copy_since(native_, from, &samples);
    std::vector<float> copied(samples, samples + count);
    ov_audio_free_buffer(samples);
    return copied;
}

bool Recorder::IsActive() const {
    std::lock_guard lock(mu_);
    return native_ != nullptr;
}

base::Expected<std::vector<DeviceInfo>> ListInputDevices(const std::string& server) {
    std::vector<ov_audio_device> records(kMaxDevices);
    int count = ov_audio_list_devices(cStringOrNull(server), records.data(), kMaxDevices);
    if (count < 0) return base::Fail("failed to enumerate audio input devices");
    std::vector<DeviceInfo> devices;
    devices.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        devices.push_back(DeviceInfo{records[i].id_hex, records[i].name, records[i].is_default != 0});
    }
    return devices;
}

}  // namespace orvane::audio
