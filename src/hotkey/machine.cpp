#include "hotkey/machine.h"

#include <condition_variable>
#include <utility>

namespace orvane::hotkey {
namespace {

using namespace std::chrono_literals;

// A press no longer than this is a tap.
constexpr auto kTapLimit = 280ms;
// A tap released no later than this after the previous tap's release completes a double tap.
constexpr auto kDoubleTapWindow = 340ms;
// During a hands-free recording, a press no longer than this ends it.
constexpr auto kLockedStopLimit = 600ms;

Settings withDefaults(Settings settings) {
    if (settings.HoldDelay <= 0ns) settings.HoldDelay = 150ms;
    if (settings.MinRecord <= 0ns) settings.MinRecord = 250ms;
    if (settings.MaxRecord <= 0ns) settings.MaxRecord = 300s;
    return settings;
}

}  // namespace

const char* String(State state) {
    switch (state) {
        case State::Idle:
            return "idle";
        case State::HoldPending:
            return "hold_pending";
        case State::Recording:
            return "recording";
        case State::LockedRecording:
            return "locked_recording";
    }
    return "unknown";
}

// Timer callbacks may start after the machine stopped their timers, even after it was destroyed.
// They reach the machine only through the gate: once closed, it turns them away, and closing
// waits until callbacks already let in have returned.
class Machine::CallbackGate {
public:
    bool Enter() {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        ++running_;
        return true;
    }

    void Leave() {
        std::lock_guard lock(mu_);
        if (--running_ == 0) idle_.notify_all();
    }

    void Close() {
        std::unique_lock lock(mu_);
        closed_ = true;
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    int running_ = 0;
};

Machine::Machine(std::shared_ptr<Clock> clock, Handler* handler, Settings settings)
    : clock_(clock ? std::move(clock) : NewRealClock()),
      handler_(handler),
      settings_(withDefaults(settings)),
      gate_(std::make_shared<CallbackGate>()) {}

Machine::~Machine() {
    gate_->Close();
    std::lock_guard lock(mu_);
    stopTimers();
}

void Machine::TriggerDown() {
    std::uint64_t press;
    {
        std::lock_guard lock(mu_);
        if (triggerHeld_) return;  // key auto-repeat
        triggerHeld_ = true;
        dirtyCombo_ = false;
        downAt_ = clock_->Now();
        // During a recording the trigger's own presses only note the press time.
        if (state_ != State::Idle) return;
        ++epoch_;
        stopTimers();
        state_ = State::HoldPending;
        press = epoch_;
    }
    if (handler_) handler_->OnPressPending(press);
    // The hold timer is armed only now, so that the start it brings can never reach the handler
    // before the news of its press. An event meanwhile may have ended the press already.
    std::lock_guard lock(mu_);
    if (state_ == State::HoldPending && epoch_ == press) {
        armHoldTimer(press, settings_.HoldDelay - (clock_->Now() - downAt_));
    }
}

void Machine::TriggerUp() {
    Command command;
    {
        std::lock_guard lock(mu_);
        command = release();
    }
    deliver(command);
}

bool Machine::OtherKeyDown(bool isEscape) {
    KeyAnswer answer = AnswerOtherKey(isEscape);
    if (answer.followUp) answer.followUp();
    return answer.swallow;
}

Machine::KeyAnswer Machine::AnswerOtherKey(bool isEscape) {
    std::pair<Command, bool> outcome;
    {
        std::lock_guard lock(mu_);
        outcome = otherInput(isEscape ? Input::Escape : Input::Key);
    }
    KeyAnswer answer;
    answer.swallow = outcome.second;
    if (outcome.first.kind != Command::Kind::None) {
        answer.followUp = [this, command = std::move(outcome.first)] { deliver(command); };
    }
    return answer;
}

void Machine::MouseDown() {
    Command command;
    {
        std::lock_guard lock(mu_);
        command = otherInput(Input::Mouse).first;
    }
    deliver(command);
}

void Machine::ForceCancel(std::string reason) {
    Command command;
    {
        std::lock_guard lock(mu_);
        if (state_ == State::HoldPending) {
            command = abandonPress();
            lastTapAt_.reset();
        } else if (active()) {
            endPending();
            lastTapAt_.reset();
            command = {Command::Kind::Cancel, false, std::move(reason)};
        }
        triggerHeld_ = false;
        dirtyCombo_ = false;
    }
    deliver(command);
}

void Machine::StopLocked() {
    Command command;
    {
        std::lock_guard lock(mu_);
        if (state_ != State::LockedRecording) return;
        endPending();
        triggerHeld_ = false;
        dirtyCombo_ = false;
        lastTapAt_.reset();
        command.kind = Command::Kind::Stop;
    }
    deliver(command);
}

bool Machine::IsActive() const {
    std::lock_guard lock(mu_);
    return active();
}

void Machine::UpdateSettings(Settings settings) {
    std::lock_guard lock(mu_);
    settings_ = withDefaults(settings);
}

std::uint64_t Machine::Epoch() const {
    std::lock_guard lock(mu_);
    return epoch_;
}

State Machine::CurrentState() const {
    std::lock_guard lock(mu_);
    return state_;
}

Machine::Command Machine::release() {
    if (!triggerHeld_) return {};
    triggerHeld_ = false;
    const bool wasDirty = std::exchange(dirtyCombo_, false);
    const TimePoint now = clock_->Now();
    const auto press = now - downAt_;
    const bool shortPress = settings_.DoubleTapHandsFree && press <= kTapLimit;
    const bool tapPending = lastTapAt_ && now - *lastTapAt_ <= kDoubleTapWindow;

    switch (state_) {
        case State::Idle:
            return {};
        case State::HoldPending:
            if (wasDirty || !shortPress) {
                lastTapAt_.reset();
                return abandonPress();
            }
            if (!tapPending) {
                lastTapAt_ = now;  // the first tap of a possible double tap
                return abandonPress();
            }
            endPending();
            lastTapAt_.reset();
            enterLocked(now);
            return {Command::Kind::Start, true, {}};
        case State::Recording: {
            const auto recorded = now - recordStartAt_;
            endPending();
            lastTapAt_.reset();
            if (wasDirty) return {Command::Kind::Cancel, false, "chord"};
            if (recorded >= settings_.MinRecord) return {Command::Kind::Stop, false, {}};
            // A second tap that outlasted the hold delay: the held recording gives way to a hands-free one.
            if (shortPress && tapPending) {
                enterLocked(now);
                return {Command::Kind::Cancel, false, "restart_locked"};
            }
            return {Command::Kind::Cancel, false, "too_short"};
        }
        case State::LockedRecording:
            if (wasDirty || press > kLockedStopLimit) return {};
            endPending();
            lastTapAt_.reset();
            return {Command::Kind::Stop, false, {}};
    }
    return {};
}

std::pair<Machine::Command, bool> Machine::otherInput(Input input) {
    // Escape abandons a pending hold or ends a recording whether or not chords cancel.
    if (input == Input::Escape && state_ != State::Idle) {
        dirtyCombo_ = true;
        lastTapAt_.reset();
        if (!active()) return {abandonPress(), false};
        endPending();
        return {{Command::Kind::Cancel, false, "escape"}, true};
    }
    if (!triggerHeld_ || !settings_.SmartChordCancel) return {{}, false};
    dirtyCombo_ = true;
    lastTapAt_.reset();
    if (state_ == State::HoldPending) {
        return {abandonPress(), false};
    } else if (state_ == State::Recording) {
        endPending();
        return {{Command::Kind::Cancel, false, input == Input::Mouse ? "mouse_chord" : "chord"}, false};
    }
    return {{}, false};
}

void Machine::stopTimers() {
    if (holdTimer_) holdTimer_->Stop();
    if (watchdogTimer_) watchdogTimer_->Stop();
    holdTimer_.reset();
    watchdogTimer_.reset();
}

void Machine::armHoldTimer(std::uint64_t epoch, std::chrono::nanoseconds delay) {
    holdTimer_ = clock_->AfterFunc(delay, guarded([this, epoch] { holdThreshold(epoch); }));
}

void Machine::armWatchdog(std::uint64_t epoch) {
    if (watchdogTimer_) watchdogTimer_->Stop();
    watchdogTimer_ = clock_->AfterFunc(settings_.MaxRecord, guarded([this, epoch] { watchdog(epoch); }));
}

// Leaves a pending hold or a recording for idle: its timers stop and the epoch moves on.
void Machine::endPending() {
    stopTimers();
    ++epoch_;
    state_ = State::Idle;
}

// Leaves a pending hold for idle; the handler hears which press it gave up.
Machine::Command Machine::abandonPress() {
    const std::uint64_t press = epoch_;
    endPending();
    return {Command::Kind::Abandon, false, {}, press};
}

void Machine::enterLocked(TimePoint now) {
    recordStartAt_ = now;
    armWatchdog(epoch_);
    state_ = State::LockedRecording;
}

bool Machine::active() const {
    return state_ == State::Recording || state_ == State::LockedRecording;
}

void Machine::holdThreshold(std::uint64_t epoch) {
    {
        std::lock_guard lock(mu_);
        if (state_ != State::HoldPending || epoch != epoch_ || !triggerHeld_ || dirtyCombo_) return;
        recordStartAt_ = clock_->Now();
        armWatchdog(epoch);
        state_ = State::Recording;
    }
    deliver({Command::Kind::Start, false, {}});
}

void Machine::watchdog(std::uint64_t epoch) {
    {
        std::lock_guard lock(mu_);
        if (!active() || epoch != epoch_) return;
        // The key may still be down; its eventual release finds the machine idle and is ignored.
        endPending();
        triggerHeld_ = false;
    }
    deliver({Command::Kind::Stop, false, {}});
}

std::function<void()> Machine::guarded(std::function<void()> callback) {
    return [gate = std::weak_ptr<CallbackGate>(gate_), callback = std::move(callback)] {
        auto open = gate.lock();
        if (!open || !open->Enter()) return;
        callback();
        open->Leave();
    };
}

void Machine::deliver(const Command& command) {
    if (!handler_) return;
    switch (command.kind) {
        case Command::Kind::None:
            return;
        case Command::Kind::Start:
            handler_->OnStartRecording(command.locked);
            return;
        case Command::Kind::Stop:
            handler_->OnStopAndTranscribe();
            return;
        case Command::Kind::Cancel:
            handler_->OnCancelRecording(command.reason);
            return;
        case Command::Kind::Abandon:
            handler_->OnPressAbandoned(command.press);
            return;
    }
}

}  // namespace orvane::hotkey
