// Cancellation context: a deadline and a cancel signal that long operations
// (network calls, recognition, downloads, waits) take and check between steps.
// Contexts form a tree: cancelling a parent cancels every context derived from it,
// and a derived deadline is never later than its parent's.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace orvane::base {

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
public:
    using Clock = std::chrono::steady_clock;

    // A context that is never cancelled and has no deadline.
    static ContextPtr Background();
    // A child that is cancelled by the returned function or with its parent.
    static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
    // A child that also expires at the deadline (or earlier with its parent).
    static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
    static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

    // Empty while the context is live; otherwise "context canceled" or
    // "context deadline exceeded", whichever happened first.
    std::optional<Error> Err() const;
    bool Done() const { return Err().has_value(); }
    std::optional<Clock::time_point> Deadline() const { return deadline_; }

    // Blocks until the context ends or the timeout passes; true when it ended.
    bool WaitFor(Clock::duration timeout) const;
    // Blocks until the context ends; a context without deadline or cancel
    // function waits forever, so only call it where something will end it.
    void Wait() const;

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() = default;

private:
    Context() = default;
    void cancel(const char* reason);
    static std::pair<ContextPtr, CancelFunc> derive(const ContextPtr& parent,
                                                    std::optional<Clock::time_point> deadline);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<Clock::time_point> deadline_;
    const char* reason_ = nullptr;  // set once when cancelled
    std::vector<std::weak_ptr<Context>> children_;
};

}  // namespace orvane::base
