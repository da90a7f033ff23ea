#include "fakes.h"

#include <filesystem>
#include <utility>

namespace orvane::app::testing {

bool FakeMicrophone::Control::Emit(const audio::Levels& levels) {
    // The lock is held through the report, so Stop waits for it as the real recorder does.
    std::lock_guard lock(mu);
    if (!active || !handler) return false;
    handler(levels);
    return true;
}

void FakeMicrophone::Control::Hear(const std::vector<float>& samples) {
    std::lock_guard lock(mu);
    heard.insert(heard.end(), samples.begin(), samples.end());
}

bool FakeMicrophone::Control::WaitForHeldStart() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return startsWaiting > startsReleased; });
}

void FakeMicrophone::Control::ReleaseStart() {
    {
        std::lock_guard lock(mu);
        ++startsReleased;
    }
    changed.notify_all();
}

void FakeMicrophone::Control::StopHoldingStarts() {
    {
        std::lock_guard lock(mu);
        holdStarts = false;
        startsReleased = startsWaiting;
    }
    changed.notify_all();
}

bool FakeMicrophone::Control::IsActive() {
    std::lock_guard lock(mu);
    return active;
}

bool FakeMicrophone::Control::WaitActive(bool wanted) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return active == wanted; });
}

int FakeMicrophone::Control::Stops() {
    std::lock_guard lock(mu);
    return stops;
}

base::Expected<void> FakeMicrophone::Start(const std::string& deviceID, audio::LevelHandler handler) {
    std::unique_lock lock(control_->mu);
    control_->devices.push_back(deviceID);
    // A scripted failure belongs to the call it was set for, however late a held call wakes.
    const std::optional<std::string> failure = std::exchange(control_->failNext, std::nullopt);
    if (control_->holdStarts) {
        const int ticket = ++control_->startsWaiting;
        control_->changed.notify_all();
        control_->changed.wait(lock, [&] { return control_->startsReleased >= ticket; });
    }
    if (failure) return base::Fail(*failure);
    if (control_->active) return base::Fail("recorder already active");
    control_->active = true;
    control_->handler = std::move(handler);
    control_->heard.clear();
    control_->changed.notify_all();
    return base::Ok();
}

audio::Recording FakeMicrophone::Stop() {
    std::lock_guard lock(control_->mu);
    ++control_->stops;
    control_->changed.notify_all();
    if (!control_->active) return {};
    control_->active = false;
    control_->handler = nullptr;
    return audio::Recording{control_->samples, control_->duration};
}

bool FakeMicrophone::IsActive() const {
    std::lock_guard lock(control_->mu);
    return control_->active;
}

std::vector<float> FakeMicrophone::SamplesSince(size_t from) const {
    std::lock_guard lock(control_->mu);
    if (!control_->active || from >= control_->heard.size()) return {};
    return {control_->heard.begin() + static_cast<std::ptrdiff_t>(from), control_->heard.end()};
}

bool FakeEngine::Control::WaitForHeldTranscribe() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return waiting > released; });
}

void FakeEngine::Control::ReleaseTranscribe() {
    {
        std::lock_guard lock(mu);
        ++released;
    }
    changed.notify_all();
}

bool FakeEngine::Control::WaitForCalls(size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return calls.size() >= count; });
}

bool FakeEngine::Control::WaitForWarmups(size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return warmups.size() >= count; });
}

bool FakeEngine::Control::WaitForCloses(int count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return closes >= count; });
}

std::string FakeEngine::Control::Loaded() {
    std::lock_guard lock(mu);
    return loaded;
}

base::Expected<void> FakeEngine::Close() {
    std::lock_guard lock(control_->mu);
    ++control_->closes;
    control_->loaded.clear();
    control_->changed.notify_all();
    return base::Ok();
}

transcribe::EngineStatus FakeEngine::Status() {
    std::lock_guard lock(control_->mu);
    return {.Available = true, .EngineName = control_->name, .Accelerated = "CPU", .ModelLoaded = control_->loaded};
}

base::Expected<transcribe::Result> FakeEngine::Transcribe(const base::ContextPtr& ctx, std::span<const float> samples,
                                                          transcribe::Options options) {
    std::unique_lock lock(control_->mu);
    control_->calls.push_back(options);
    control_->sampleCounts.push_back(samples.size());
    // The result is bound to the call in the order the calls were made: held calls may
    // wake in any order once released.
    base::Expected<transcribe::Result> result = control_->defaultResult;
    if (!control_->results.empty()) {
        result = std::move(control_->results.front());
        control_->results.pop_front();
    }
    control_->changed.notify_all();
    if (control_->holdTranscribe) {
        const int ticket = ++control_->waiting;
        control_->changed.notify_all();
        control_->changed.wait(lock, [&] { return control_->released >= ticket; });
    }
    if (auto err = ctx->Err()) return base::Fail(*err);
    return result;
}

base::Expected<void> FakeEngine::Warmup(const base::ContextPtr&, transcribe::Options options) {
    std::lock_guard lock(control_->mu);
    control_->warmups.push_back(options);
    control_->loaded = std::filesystem::path(options.ModelPath).filename().string();
    control_->changed.notify_all();
    return base::Ok();
}

}  // namespace orvane::app::testing
