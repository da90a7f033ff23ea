// Fetches the maker's version policy and keeps what it means for the running
// version: ok, an update notice, or a blocking state that stops dictation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "versioncheck/policy.h"

namespace orvane::versioncheck {

// Where the policy lives unless ORVANE_VERSION_POLICY_URL or the caller names another address.
inline constexpr const char* kDefaultPolicyURL = "https://orvane.app/api/versions/orvane.json";
inline constexpr const char* kPolicyURLEnv = "ORVANE_VERSION_POLICY_URL";
inline constexpr std::chrono::milliseconds kCheckTimeout{3'000};
// A policy is a few hundred bytes; a larger answer is not one.
inline constexpr size_t kMaxPolicyBytes = 1 << 20;

// Lives for the whole run. Status and IsBlocked may be called from any thread at
// any rate; Check may run on several threads at once (the last to finish wins).
// Check never fails: when the policy cannot be fetched or read the status fails
// open (mode "ok", not blocking, fail_open set). The change callback runs on the
// thread that ran Check, after the lock is released.
class Enforcer {
public:
    using ChangeFunc = std::function<void(const versioncheck::Status&)>;

    // policyURL is used as given; NewEnforcer chooses it.
    Enforcer(std::string currentVersion, std::string policyURL, ChangeFunc onChange, std::chrono::milliseconds timeout);

    // A copy of the current status.
    versioncheck::Status Status() const;
    bool IsBlocked() const;
    // Fetches and evaluates the policy within the timeout (and the caller's
    // context), stores the new status, calls the callback when the mode, the
    // blocking flag or the message changed, and returns the new status.
    versioncheck::Status Check(const base::ContextPtr& ctx);

    const std::string& PolicyURL() const { return policyURL_; }

private:
    versioncheck::Status fetch(const base::ContextPtr& ctx) const;
    versioncheck::Status failOpen() const;

    const std::string currentVersion_;
    const std::string policyURL_;
    const std::chrono::milliseconds timeout_;
    const ChangeFunc onChange_;  // may be empty

    mutable std::shared_mutex mu_;
    versioncheck::Status status_;
};

// The policy address is ORVANE_VERSION_POLICY_URL (trimmed) when set, else
// policyURL when not empty, else kDefaultPolicyURL. The status starts as "ok".
// onChange may be empty; tests shorten the timeout.
std::unique_ptr<Enforcer> NewEnforcer(std::string currentVersion, std::string policyURL, Enforcer::ChangeFunc onChange,
                                      std::chrono::milliseconds timeout = kCheckTimeout);

}  // namespace orvane::versioncheck
