// The focused text field through AT-SPI 2: the text before the caret, the
// selection, whether it is a password field, and the name of the application in
// front. The AT-SPI protocol is spoken over a D-Bus connection of our own to the
// accessibility bus: the toolkit's accessibility bridge in this process has its
// connection, and sharing it across threads loses replies. Every call runs on the
// accessibility object's own thread, with a timeout of 80 ms per call; callers wait
// for a whole answer at most 250 ms, and work is abandoned once its caller has
// stopped waiting, so a hung or absent accessibility bus never holds up the main
// loop or a dictation for longer than that. Offsets are returned in UTF-16 units.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/focused_app.h"
#include "platform/linux/insertion_rules.h"
#include "platform/platform.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace orvane::platform::desktop {

// How long AT-SPI may take. The program keeps the defaults; the desktop tests,
// which share a loaded machine, lengthen them so that a slow answer is not lost.
struct AccessibilityBounds {
    std::chrono::milliseconds call{80};    // each AT-SPI call
    std::chrono::milliseconds query{250};  // a whole answer, as its caller waits for it
};

// Whether the accessibility bus answers: not there at all (said at once), or taking
// connections and calls without ever answering them (a hung bus), which holds up
// whoever waits for it without a bound, as the toolkit's accessibility bridge does.
enum class BusProbe { Answers, Absent, Silent };

// Looks for the accessibility bus (busAddress, else AT_SPI_BUS_ADDRESS, else the
// session bus's launcher), connects to it and asks its registry, all within timeout.
// Runs on the caller's thread.
BusProbe ProbeAccessibilityBus(std::chrono::milliseconds timeout, const std::string& busAddress = {});

// The line said when the program starts without the toolkit's accessibility bridge.
inline constexpr std::string_view kNoBridgeLine =
    "Orvane: the accessibility bus does not answer; starting without the toolkit's accessibility bridge\n";

// The text before the caret as the core wants it: the last 128 UTF-16 units of
// beforeCaret, never starting inside a surrogate pair, then at most 1023 bytes of
// UTF-8, cut forward to the start of a character.
std::string BeforeCaretWindow(std::string_view beforeCaret);

// What a text field holds around the caret: enough to tell whether a paste arrived.
struct FieldState {
    int64_t characters = 0;
    int64_t caret = 0;
    std::string beforeCaret;  // up to 64 characters

    bool operator==(const FieldState&) const = default;
};

// The focused object: its text when it is a readable text field, and its role.
struct FocusedField {
    std::optional<FieldState> state;
    FocusRole role = FocusRole::Unknown;
};

// An answer the accessibility thread gives later. Thread-safe.
template <class R>
class Later {
public:
    void Set(R value) {
        {
            std::lock_guard lock(mu_);
            value_ = std::move(value);
        }
        cv_.notify_all();
    }
    // The answer, or nullopt when it has not come by the deadline.
    std::optional<R> Wait(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [&] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<R> value_;
};

// Thread-safe; the object owns the accessibility thread and joins it on destruction.
// The accessibility bus is connected on first use, and again after it went away.
class Accessibility {
public:
    // focus: the back end's word on the focused window, which names the focused
    // application's process (null: the application with an active window counts).
    // busAddress: the accessibility bus to use; empty for the session's.
    explicit Accessibility(AccessibilityBounds bounds = {}, std::unique_ptr<FocusSource> focus = nullptr,
                           std::string busAddress = {});
    ~Accessibility();
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // The focused field's context: not available for password fields, fields
    // without text, or no answer in time; AppName is filled whenever it is known.
    platform::CursorContext CursorContext();
    // The AT-SPI name of the focused window's application, else its class name.
    std::string ActiveAppName();

    // Finds the focused object, and remembers it for ReadWatchedField when it is a
    // readable text field (password fields count as unreadable). The caller waits
    // for the answer until the deadline at most.
    std::shared_ptr<Later<FocusedField>> WatchFocusedField(std::chrono::steady_clock::time_point deadline);
    // Reads the remembered field again; nullopt when it cannot be read in time.
    std::optional<FieldState> ReadWatchedField();

private:
    struct Worker;
    // Runs work on the accessibility thread; work that only starts after its
    // caller's deadline is skipped (the caller has its neutral answer by then).
    template <class R>
    std::shared_ptr<Later<R>> post(std::chrono::steady_clock::time_point deadline, std::function<R(Worker&)> work);
    template <class R>
    R ask(std::function<R(Worker&)> work);

    const AccessibilityBounds bounds_;
    std::unique_ptr<Worker> worker_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::jthread thread_;
};

}  // namespace orvane::platform::desktop
