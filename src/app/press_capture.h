// The microphone from the moment the trigger goes down. A press that may become a
// recording opens the capture at once, so that the recording holds what was said
// during the hold delay instead of starting when the delay has passed. The press then
// either becomes a recording, which keeps the capture and its audio, or is given up
// (a tap, a chord, Escape, a cancel), and the stream closes with its audio.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/microphone.h"
#include "audio/recorder.h"
#include "base/error.h"

namespace orvane::app {

// Opening and closing the stream may wait on the sound server, so that work is done
// only in Settle (and in Keep and Close), which the owner runs on a worker of its
// own; Open, Discard and DiscardPending only note what is wanted and return at once,
// so that they may be called on the thread that delivers trigger events. At most one
// press is waiting at a time: a newer one takes the place of an older one.
// Thread-safe; none of it may be called from a level handler. The microphone must
// outlive the object.
class PressCapture {
public:
    explicit PressCapture(Microphone& microphone) : mic_(microphone) {}
    // Closes a capture that was not kept.
    ~PressCapture();
    PressCapture(const PressCapture&) = delete;
    PressCapture& operator=(const PressCapture&) = delete;

    // Press `press` may become a recording: its capture is to open on `deviceID` ("" for
    // the default input). False when there is nothing to settle: a press at least as new
    // was already heard of (its news came late), or after Close.
    bool Open(std::uint64_t press, std::string deviceID);
    // The press was given up: its capture is to close, its audio dropped. True when
    // Settle must run for that.
    bool Discard(std::uint64_t press);
    // Gives up whichever press is waiting and not being kept: its recording was refused
    // or cancelled before it kept the capture. True when Settle must run for that.
    bool DiscardPending();
    // Opens the capture of the waiting press and closes one that is no longer wanted,
    // until the microphone agrees with what is wanted; blocks as long as the sound
    // server takes.
    void Settle();
    // The waiting press becomes a recording: its capture, holding the audio since the
    // press, now belongs to the caller, who stops it through the microphone, and its
    // level reports go to `handler`. Opens the capture itself when no Settle has done so
    // yet, and waits for an open under way. Ok(false) when there is no capture to keep (no press
    // is waiting, or its stream was stopped meanwhile): the caller opens the microphone
    // itself. Fails with the microphone's error when the capture did not open.
    base::Expected<bool> Keep(audio::LevelHandler handler);
    // Closes a capture that was not kept, for good: later presses open nothing.
    void Close();

private:
    struct Sink;

    // With opMu_ held.
    void settleLocked();

    Microphone& mic_;
    // Orders the microphone calls made here, so that the stream of one press closes
    // before the next one opens. Taken before mu_, never the reverse.
    std::mutex opMu_;
    std::mutex mu_;                         // guards the fields below
    std::uint64_t newest_ = 0;              // the newest press heard of, waiting or given up
    std::optional<std::uint64_t> wanted_;   // the press whose capture should be open
    std::optional<std::uint64_t> keeping_;  // the waiting press whose recording is keeping it
    std::string device_;
    std::shared_ptr<Sink> sink_;          // the waiting press's level reports
    std::optional<std::uint64_t> held_;   // the press whose capture is open and not kept
    std::optional<std::uint64_t> tried_;  // the press whose capture was last opened
    std::optional<base::Error> failure_;  // why that open failed
    bool closed_ = false;
};

}  // namespace orvane::app
