/*
 * Keeps one mutex-guarded queue of announced key events: Expect appends, and Consume first drops
 * stale entries, then looks for the oldest match.
 */
#include "platform/linux/x11/synthetic_events.h"

#include <algorithm>

namespace orvane::platform::desktop {

namespace {
constexpr auto kForgetAfter = std::chrono::seconds(2);
}

void SyntheticEvents::Expect(uint32_t keycode, bool press) {
    std::lock_guard lock(mu_);
    // Stamped under the lock, so entries stand in time order and expiry need only look at the
    // front.
    expected_.push_back({keycode, press, std::chrono::steady_clock::now()});
}

bool SyntheticEvents::Consume(uint32_t keycode, bool press) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    while (!expected_.empty() && now - expected_.front().at > kForgetAfter) expected_.pop_front();
    auto it = std::find_if(expected_.begin(), expected_.end(),
                           [&](const Entry& e) { return e.keycode == keycode && e.press == press; });
    if (it == expected_.end()) return false;
    // One event uses up one entry: a key announced twice must come back twice.
    expected_.erase(it);
    return true;
}

}  // namespace orvane::platform::desktop
