#include "app/microphone.h"

#include <utility>

namespace orvane::app {

namespace {

class PulseMicrophone final : public Microphone {
public:
    explicit PulseMicrophone(std::string server) : recorder_(audio::NewRecorder(std::move(server))) {}

    base::Expected<void> Start(const std::string& deviceID, audio::LevelHandler handler) override {
        return recorder_->Start(deviceID, std::move(handler));
    }
    audio::Recording Stop() override { return recorder_->Stop(); }
    bool IsActive() const override { return recorder_->IsActive(); }
    std::vector<float> SamplesSince(size_t from) const override { return recorder_->SamplesSince(from); }

private:
    const std::unique_ptr<audio::Recorder> recorder_;
};

}  // namespace

std::unique_ptr<Microphone> NewPulseMicrophone(std::string server) {
    return std::make_unique<PulseMicrophone>(std::move(server));
}

}  // namespace orvane::app
