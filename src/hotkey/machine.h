// Trigger state machine: turns the trigger key's presses and releases, other keys, mouse buttons
// and its own hold and watchdog timers into three commands for the dictation controller: start a
// recording (held or hands-free), stop and transcribe, or cancel with a reason. It also tells the
// controller when a press may become a recording and when such a press was given up, so that the
// microphone can open as the trigger goes down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "hotkey/clock.h"

namespace orvane::hotkey {

enum class State : int {
    Idle = 0,             // nothing pending
    HoldPending = 1,      // trigger pressed, hold delay not yet elapsed
    Recording = 2,        // held recording in progress
    LockedRecording = 3,  // hands-free recording in progress; the trigger may be up
};

// "idle", "hold_pending", "recording", "locked_recording"; "unknown" for any other value.
const char* String(State state);

// How the trigger behaves. A zero or negative duration stands for its default:
// HoldDelay 150 ms, MinRecord 250 ms, MaxRecord 300 s.
struct Settings {
    std::chrono::nanoseconds HoldDelay{0};  // hold this long before a recording starts
    std::chrono::nanoseconds MinRecord{0};  // shorter held recordings are discarded
    std::chrono::nanoseconds MaxRecord{0};  // watchdog limit for any recording
    bool DoubleTapHandsFree = false;        // a double tap starts a hands-free recording
    bool SmartChordCancel = false;          // another key or a mouse button while the trigger is held cancels
};

// Receiver of the machine's commands. Each is called at most once per event, on the thread that
// delivered the event (a timer thread for the hold and watchdog timers) and never under the
// machine's lock, so a handler may call back into the machine.
class Handler {
public:
    virtual ~Handler() = default;
    // The trigger went down with nothing pending: the press may become a recording, so the handler
    // may get ready for one (the microphone takes a moment to open). `press` names the press in
    // OnPressAbandoned; later presses have larger numbers. Delivered before the hold delay starts,
    // so a recording of this press never starts before this call has returned; it should return
    // quickly, as the hold delay waits for it.
    virtual void OnPressPending(std::uint64_t /*press*/) {}
    // The pending press ended without a recording: a tap (also the first of a double tap), a
    // chord, Escape or ForceCancel. A press that becomes a recording ends with OnStartRecording.
    virtual void OnPressAbandoned(std::uint64_t /*press*/) {}
    virtual void OnStartRecording(bool locked) = 0;
    virtual void OnStopAndTranscribe() = 0;
    // reason: "too_short", "restart_locked", "chord", "mouse_chord", "escape", or the reason given to ForceCancel.
    virtual void OnCancelRecording(std::string reason) = 0;
};

// The trigger state machine. Thread safety: every method may be called from any thread; events
// take effect one at a time. The handler (may be null) is not owned and must outlive the machine.
// Destroying the machine waits for a timer callback that is running, so it must not be destroyed
// from inside a handler call.
class Machine {
public:
    // A null clock means the real clock.
    Machine(std::shared_ptr<Clock> clock, Handler* handler, Settings settings);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    void TriggerDown();
    void TriggerUp();
    // Returns true when the key ended an active recording, so the caller swallows the key press.
    bool OtherKeyDown(bool isEscape);
    // What a key press means, decided at once: whether it is swallowed, and the handler
    // call it sets off (empty when none), left to the caller to make, on another thread
    // if it likes, while the machine lives. For callers that must answer before any work.
    struct KeyAnswer {
        bool swallow = false;
        std::function<void()> followUp;
    };
    KeyAnswer AnswerOtherKey(bool isEscape);
    void MouseDown();
    // External cancellation; the handler hears `reason` when a recording was active.
    void ForceCancel(std::string reason);
    // Finishes a hands-free recording; does nothing in any other state.
    void StopLocked();
    // True while recording, held or hands-free.
    bool IsActive() const;
    // Armed timers keep their durations; the new values apply from the next arming.
    void UpdateSettings(Settings settings);
    std::uint64_t Epoch() const;
    State CurrentState() const;

private:
    // A handler call decided under the lock and made after it is released.
    struct Command {
        enum class Kind { None, Start, Stop, Cancel, Abandon };
        Kind kind = Kind::None;
        bool locked = false;
        std::string reason;
        std::uint64_t press = 0;  // the abandoned press
    };
    enum class Input { Key, Escape, Mouse };
    class CallbackGate;

    // These run with mu_ held.
    Command release();
    std::pair<Command, bool> otherInput(Input input);
    void stopTimers();
    void armHoldTimer(std::uint64_t epoch, std::chrono::nanoseconds delay);
    void armWatchdog(std::uint64_t epoch);
    void endPending();
    Command abandonPress();
    void enterLocked(TimePoint now);
    bool active() const;

    // Timer callbacks; they take mu_ themselves.
    void holdThreshold(std::uint64_t epoch);
    void watchdog(std::uint64_t epoch);
    std::function<void()> guarded(std::function<void()> callback);

    void deliver(const Command& command);

    mutable std::mutex mu_;  // guards every field below
    std::shared_ptr<Clock> clock_;
    Handler* handler_;
    Settings settings_;
    State state_ = State::Idle;
    // Moves on whenever a press starts a pending hold and whenever a pending hold or a recording
    // ends; timers carry the epoch they were armed at and do nothing when it has moved on.
    std::uint64_t epoch_ = 0;
    bool triggerHeld_ = false;
    bool dirtyCombo_ = false;  // another key, Escape or a mouse button during this press of the trigger
    TimePoint downAt_{};
    TimePoint recordStartAt_{};
    std::optional<TimePoint> lastTapAt_;  // release of the last short tap; empty when no tap is pending
    std::unique_ptr<Timer> holdTimer_;
    std::unique_ptr<Timer> watchdogTimer_;
    std::shared_ptr<CallbackGate> gate_;  // not guarded by mu_; synchronises with itself
};

}  // namespace orvane::hotkey
