/*
 * Asks the policy address what the running version may do and keeps the answer for readers on
 * other threads. NewEnforcer settles the address; Check then goes through fetch, which hands the
 * body to DecodePolicy and Evaluate or falls back to failOpen. The result replaces status_ under
 * the exclusive lock, while Status and IsBlocked read it under a shared one. Until a first Check
 * finishes, readers see "ok" with no check time.
 */
#include "versioncheck/enforcer.h"

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/http_client.h"
#include "base/utf8.h"

namespace orvane::versioncheck {
namespace {

// RFC 3339 in local time with seconds: "2025-03-14T09:26:53+01:00", or "...Z" in UTC.
std::string checkedAt(std::chrono::system_clock::time_point when) {
    const time_t seconds = std::chrono::system_clock::to_time_t(when);
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return "";
    char stamp[32];
    if (strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local) == 0) return "";
    long offset = local.tm_gmtoff;
    if (offset == 0) return std::string(stamp) + "Z";
    // The sign is taken before the offset is made positive, so that hours and minutes both divide
    // out as positive numbers: -12600 seconds gives "-", 3 and 30, written "-03:30".
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return std::string(stamp) + base::Sprintf("%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace

Enforcer::Enforcer(std::string currentVersion, std::string policyURL, ChangeFunc onChange,
                   std::chrono::milliseconds timeout)
    : currentVersion_(std::move(currentVersion)),
      policyURL_(std::move(policyURL)),
      timeout_(timeout),
      onChange_(std::move(onChange)) {
    status_.CurrentVersion = currentVersion_;
    status_.Mode = kModeOK;
}

std::unique_ptr<Enforcer> NewEnforcer(std::string currentVersion, std::string policyURL, Enforcer::ChangeFunc onChange,
                                      std::chrono::milliseconds timeout) {
    const char* env = std::getenv(kPolicyURLEnv);
    // Trimming comes before the test for emptiness, so a variable holding only white space counts
    // as unset.
    std::string fromEnv = env ? base::TrimSpace(env) : std::string();
    std::string url = !fromEnv.empty()     ? std::move(fromEnv)
                      : !policyURL.empty() ? std::move(policyURL)
                                           : std::string(kDefaultPolicyURL);
    return std::make_unique<Enforcer>(std::move(currentVersion), std::move(url), std::move(onChange), timeout);
}

versioncheck::Status Enforcer::Status() const {
    std::shared_lock lock(mu_);
    return status_;
}

bool Enforcer::IsBlocked() const {
    std::shared_lock lock(mu_);
    return status_.Blocking;
}

versioncheck::Status Enforcer::failOpen() const {
    versioncheck::Status status;
    status.CurrentVersion = currentVersion_;
    status.Mode = kModeOK;
    status.FailOpen = true;
    status.CheckedAt = checkedAt(std::chrono::system_clock::now());
    return status;
}

versioncheck::Status Enforcer::fetch(const base::ContextPtr& ctx) const {
    auto [fetchCtx, cancel] = base::Context::WithTimeout(ctx, timeout_);
    base::HttpRequest request;
    request.url = policyURL_;
    request.timeout = timeout_;
    request.max_redirects = 10;
    request.max_body_bytes = kMaxPolicyBytes;
    const auto sent = base::HttpDo(fetchCtx, request);
    cancel();
    // A body cut off at the size limit is refused before parsing, and a final status other than
    // 200 counts as no policy even if it is another success code.
    if (!sent.response || sent.response->status != 200 || sent.response->body_truncated) return failOpen();

    const auto policy = DecodePolicy(sent.response->body);
    if (!policy) return failOpen();
    versioncheck::Status status = Evaluate(currentVersion_, *policy);
    status.CheckedAt = checkedAt(std::chrono::system_clock::now());
    return status;
}

// The fetch runs before the lock is taken, so readers never wait for the network. A failed check
// also replaces an earlier block: "hard_update" becomes "ok", and the callback is told.
versioncheck::Status Enforcer::Check(const base::ContextPtr& ctx) {
    versioncheck::Status next = fetch(ctx);
    bool changed = false;
    {
        std::unique_lock lock(mu_);
        // A failed check carries no message, and neither does any "ok" status it could
        // follow, so the same comparison serves both.
        changed = next.Mode != status_.Mode || next.Blocking != status_.Blocking || next.Message != status_.Message;
        status_ = next;
    }
    // The callback gets this call's own copy with the lock released, so it can call Status without
    // deadlock.
    if (changed && onChange_) onChange_(next);
    return next;
}

}  // namespace orvane::versioncheck
