// The key events this program sends itself (pasting and typing):
// the sender announces each one before sending it, and the input monitor, which
// sees them come back as raw events like any other, recognises and skips them, so
// that a synthetic Control or V never reads as the user pressing the trigger or a
// chord. An announcement that has not come back within two seconds is forgotten.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace orvane::platform::desktop {

// Thread-safe: senders on workers, the monitor on the main thread.
class SyntheticEvents {
public:
    void Expect(uint32_t keycode, bool press);
    // True (and the announcement is used up) when this event was announced.
    bool Consume(uint32_t keycode, bool press);

private:
    struct Entry {
        uint32_t keycode;
        bool press;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mu_;
    std::deque<Entry> expected_;
};

}  // namespace orvane::platform::desktop
