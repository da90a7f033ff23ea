#include "app/press_capture.h"

#include <utility>

namespace orvane::app {

// Where one press's level reports go: nowhere until its recording keeps it.
struct PressCapture::Sink {
    std::mutex mu;
    std::shared_ptr<const audio::LevelHandler> handler;

    void Deliver(const audio::Levels& levels) {
        std::shared_ptr<const audio::LevelHandler> target;
        {
            std::lock_guard lock(mu);
            target = handler;
        }
        if (target) (*target)(levels);
    }
};

PressCapture::~PressCapture() {
    Close();
}

bool PressCapture::Open(std::uint64_t press, std::string deviceID) {
    std::lock_guard lock(mu_);
    if (closed_ || press <= newest_) return false;
    newest_ = press;
    wanted_ = press;
    device_ = std::move(deviceID);
    sink_ = std::make_shared<Sink>();
    return true;
}

bool PressCapture::Discard(std::uint64_t press) {
    std::lock_guard lock(mu_);
    // A press given up before its news arrived must not open anything when the news does.
    if (press > newest_) newest_ = press;
    if (wanted_ != press || keeping_ == press) return false;
    wanted_.reset();
    // An open under way closes again in the Settle that runs it.
    return held_.has_value();
}

bool PressCapture::DiscardPending() {
    std::lock_guard lock(mu_);
    if (!wanted_ || keeping_ == wanted_) return false;
    wanted_.reset();
    return held_.has_value();
}

void PressCapture::Settle() {
    std::lock_guard op(opMu_);
    settleLocked();
}

void PressCapture::settleLocked() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (held_ && held_ != wanted_) {
            held_.reset();
            lock.unlock();
            (void)mic_.Stop();  // the audio of a press given up goes with its stream
            lock.lock();
            continue;
        }
        if (wanted_ && tried_ != wanted_) {
            const std::uint64_t press = *wanted_;
            tried_ = press;
            failure_.reset();
            const std::string device = device_;
            auto sink = sink_;
            lock.unlock();
            auto started = mic_.Start(device, [sink](const audio::Levels& levels) { sink->Deliver(levels); });
            lock.lock();
            if (started) {
                held_ = press;
            } else {
                failure_ = started.error();
            }
            // The press may have been given up, or a newer one come, while the stream opened.
            continue;
        }
        return;
    }
}

base::Expected<bool> PressCapture::Keep(audio::LevelHandler handler) {
    std::uint64_t press;
    {
        std::lock_guard lock(mu_);
        if (!wanted_) return false;
        press = *wanted_;
        keeping_ = press;
        std::lock_guard sinkLock(sink_->mu);
        sink_->handler = std::make_shared<const audio::LevelHandler>(std::move(handler));
    }
    std::lock_guard op(opMu_);
    settleLocked();
    std::unique_lock lock(mu_);
    keeping_.reset();
    if (wanted_ != press) return false;  // a newer press or Close took its place
    wanted_.reset();
    if (held_ == press) {
        held_.reset();
        lock.unlock();
        // A cancel may have stopped the microphone directly while the stream opened.
        return mic_.IsActive();
    }
    if (tried_ == press && failure_) return base::Fail(*failure_);
    return false;
}

void PressCapture::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        wanted_.reset();
    }
    std::lock_guard op(opMu_);
    settleLocked();
}

}  // namespace orvane::app
