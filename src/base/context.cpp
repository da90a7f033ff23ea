/*
 * Builds the tree of contexts and carries cancellation down it. derive links each child weakly
 * into its parent, and cancel records a reason, wakes the waiters and moves on to the children. No
 * timer runs for deadlines: Err, WaitFor and Wait compare the clock themselves, so reason_ stays
 * null when a deadline merely passes.
 */
#include "base/context.h"

#include <algorithm>

namespace orvane::base {

ContextPtr Context::Background() {
    static const ContextPtr background(new Context());
    return background;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
    return derive(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
    return derive(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
    return derive(parent, Clock::now() + timeout);
}

std::pair<ContextPtr, CancelFunc> Context::derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
    ContextPtr parent_ctx = parent ? parent : Background();
    ContextPtr child(new Context());
    auto parent_deadline = parent_ctx->Deadline();
    // The earlier deadline wins: a child asking for 10 s under a parent with 5 s left gets 5 s. A
    // parent's expiry therefore needs no signal to its children.
    if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
    child->deadline_ = deadline;

    bool parent_done = false;
    const char* parent_reason = nullptr;
    {
        // Checking the reason and adding the child under one lock means a concurrent cancel of the
        // parent is either seen here or finds the child in the list.
        std::lock_guard lock(parent_ctx->mu_);
        if (parent_ctx->reason_) {
            parent_done = true;
            parent_reason = parent_ctx->reason_;
        } else {
            auto& kids = parent_ctx->children_;
            // Without this, a long-lived parent such as Background would gather dead entries with
            // every derived context.
            std::erase_if(kids, [](const std::weak_ptr<Context>& w) { return w.expired(); });
            kids.push_back(child);
        }
    }
    if (parent_done) child->cancel(parent_reason);

    // The cancel function does not keep the context alive; calling it after the context is gone
    // does nothing.
    std::weak_ptr<Context> weak = child;
    CancelFunc cancel = [weak] {
        if (auto c = weak.lock()) c->cancel(kContextCanceled);
    };
    return {child, cancel};
}

void Context::cancel(const char* reason) {
    std::vector<std::weak_ptr<Context>> children;
    {
        std::lock_guard lock(mu_);
        if (reason_) return;
        // A deadline that passed before the cancel stays the reason.
        reason_ = deadline_ && Clock::now() >= *deadline_ ? kDeadlineExceeded : reason;
        // The children are taken out under the lock but cancelled after it is released, so no
        // parent's lock is held while a child's is taken.
        children.swap(children_);
    }
    cv_.notify_all();
    for (auto& weak : children)
        if (auto c = weak.lock()) c->cancel(reason);
}

std::optional<Error> Context::Err() const {
    {
        std::lock_guard lock(mu_);
        if (reason_) return Error(reason_);
    }
    if (deadline_ && Clock::now() >= *deadline_) return Error(kDeadlineExceeded);
    return std::nullopt;
}

bool Context::WaitFor(Clock::duration timeout) const {
    auto until = Clock::now() + timeout;
    // deadline_ is read without the lock because derive sets it before the child is shared and
    // nothing changes it later.
    bool hits_deadline = deadline_ && *deadline_ <= until;
    if (hits_deadline) until = *deadline_;
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return reason_ != nullptr; });
    if (reason_) return true;
    // With 1 s left and a timeout of 2 s this returns true after 1 s; with the two swapped it
    // returns false.
    return hits_deadline && Clock::now() >= *deadline_;
}

void Context::Wait() const {
    std::unique_lock lock(mu_);
    if (deadline_) {
        cv_.wait_until(lock, *deadline_, [&] { return reason_ != nullptr; });
    } else {
        cv_.wait(lock, [&] { return reason_ != nullptr; });
    }
}

}  // namespace orvane::base
