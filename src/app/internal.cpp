/*
 * Small tools for the App's threads and texts. Gate counts the work inside it and lets Close wait
 * for that work, while CursorSlot hands one value from one thread to another. sleepUntil blocks a
 * worker until a clock timer or a stop token wakes it. The rest lower-cases text and writes JSON.
 */
#include "app/internal.h"

#include <utf8proc.h>

#include <deque>
#include <memory>
#include <utility>

#include "base/utf8.h"

namespace orvane::app {

void Gate::Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    // closed_ is set first, so running_ can only fall during this wait. A thread still inside the
    // gate must not call Close, as it would wait for itself.
    idle_.wait(lock, [this] { return running_ == 0; });
}

bool Gate::enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++running_;
    return true;
}

void Gate::leave() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
}

void CursorSlot::Put(platform::CursorContext context) {
    {
        std::lock_guard lock(mu_);
        // The first value wins; later ones are dropped.
        if (value_) return;
        value_ = std::move(context);
    }
    ready_.notify_all();
}

std::optional<platform::CursorContext> CursorSlot::WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, timeout, [this] { return value_.has_value(); });
    return value_;
}

namespace {

// What a sleeping worker waits for; shared with the timer and the stop callbacks,
// which may outlive the wait.
struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    bool stopped = false;
};

struct OnStop {
    std::shared_ptr<Wake> wake;
    void operator()() const {
        {
            std::lock_guard lock(wake->mu);
            wake->stopped = true;
        }
        wake->cv.notify_all();
    }
};

}  // namespace

bool sleepUntil(hotkey::Clock& clock, hotkey::TimePoint deadline, std::initializer_list<std::stop_token> stops) {
    auto wake = std::make_shared<Wake>();
    std::deque<std::stop_callback<OnStop>> callbacks;
    // A token already stopped runs its callback right here, so the wait below returns at once. A
    // stop_callback cannot be moved, hence a deque built in place.
    for (const auto& token : stops) callbacks.emplace_back(token, OnStop{wake});
    auto timer = clock.AfterFunc(deadline - clock.Now(), [wake] {
        {
            std::lock_guard lock(wake->mu);
            wake->fired = true;
        }
        wake->cv.notify_all();
    });
    bool fired;
    {
        std::unique_lock lock(wake->mu);
        wake->cv.wait(lock, [&] { return wake->fired || wake->stopped; });
        // A stop wins when both have happened.
        fired = !wake->stopped;
    }
    timer->Stop();
    return fired;
}

std::string lowerTrimmed(std::string_view text) {
    std::u32string cps = base::ToCodePoints(base::TrimSpace(text));
    for (auto& cp : cps) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    return base::FromCodePoints(cps);
}

std::string jsonText(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 is replaced instead of making dump throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvane::app
