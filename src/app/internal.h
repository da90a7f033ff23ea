// Small pieces the controller's parts share: the entry gate that lets the object
// end while callbacks are still being delivered, the one-slot mailbox of the
// focused-field context, a stoppable wait on the injected clock, and text helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hotkey/clock.h"
#include "platform/platform.h"

namespace orvane::app {

// Admits calls from other threads (desktop events, trigger-machine commands, timer
// callbacks) until it is closed; Close waits for the calls already admitted. Entries
// nest on one thread; Close must not run inside an entry. Thread-safe.
class Gate {
public:
    // Holds the gate open for one call; false when the gate was already closed.
    class Entry {
    public:
        explicit Entry(Gate& gate) : gate_(gate), admitted_(gate.enter()) {}
        ~Entry() {
            if (admitted_) gate_.leave();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return admitted_; }

    private:
        Gate& gate_;
        const bool admitted_;
    };

    void Close();

private:
    bool enter();
    void leave();

    std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    int running_ = 0;
};

// The focused-field context captured while the user speaks: written once by the
// capture worker, read with a time limit by the transcription job. Thread-safe.
class CursorSlot {
public:
    // Keeps the first value put.
    void Put(platform::CursorContext context);
    // The value, waiting at most timeout for it.
    std::optional<platform::CursorContext> WaitFor(std::chrono::nanoseconds timeout);

private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::optional<platform::CursorContext> value_;
};

// Waits on `clock` until `deadline`, or until any of `stops` is requested. True when
// the deadline came first (a stop wins a tie). The clock's timer is stopped on return.
bool sleepUntil(hotkey::Clock& clock, hotkey::TimePoint deadline, std::initializer_list<std::stop_token> stops);

// Trimmed and lower-cased (Unicode case mapping).
std::string lowerTrimmed(std::string_view text);

// The JSON text of a payload; invalid UTF-8 in strings is replaced, never thrown on.
std::string jsonText(const nlohmann::ordered_json& value);
std::string jsonText(const nlohmann::json& value);

}  // namespace orvane::app
