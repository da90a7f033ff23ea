#include "base/worker_group.h"

#include <system_error>
#include <utility>

namespace orvane::base {

WorkerGroup::~WorkerGroup() {
    Stop();
}

std::vector<std::jthread> WorkerGroup::takeEndedLocked() {
    std::vector<std::jthread> ended;
    for (uint64_t id : ended_) {
        if (auto node = threads_.extract(id)) ended.push_back(std::move(node.mapped()));
    }
    ended_.clear();
    return ended;
}

void WorkerGroup::Spawn(std::function<void()> work) {
    std::vector<std::jthread> ended;  // joined as it goes out of scope, after the lock
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        ended = takeEndedLocked();
        handed_.push_back(std::move(work));
        ++running_;
        // Every waiting worker takes at most one function: a waiting one is free for it.
        if (handed_.size() <= waiting_) {
            wake_.notify_one();
            return;
        }
        const uint64_t id = nextId_++;
        try {
            threads_.emplace(id, std::jthread([this, id] { serve(id); }));
            // The new thread counts as waiting until it takes the function; it cannot
            // before this lock is released.
            ++waiting_;
            ++alive_;
            return;
        } catch (const std::system_error&) {
            work = std::move(handed_.back());
            handed_.pop_back();
            --running_;
        }
    }
    work();
}

void WorkerGroup::serve(uint64_t id) {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return stopped_ || !handed_.empty(); });
        --waiting_;
        // Work handed over before Stop still runs: its Spawn had accepted it.
        if (handed_.empty()) break;
        std::function<void()> work = std::move(handed_.front());
        handed_.pop_front();
        lock.unlock();
        work();
        // Captures are released before the group can count as idle.
        work = nullptr;
        lock.lock();
        if (--running_ == 0) idle_.notify_all();
        // Waiting workers that no handed function is meant for are the idle ones.
        if (stopped_ || waiting_ - handed_.size() >= keepIdle_) break;
        ++waiting_;
    }
    ended_.push_back(id);
    --alive_;
    idle_.notify_all();
}

bool WorkerGroup::WaitIdle(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

void WorkerGroup::Stop() {
    std::map<uint64_t, std::jthread> all;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        all.swap(threads_);
        wake_.notify_all();
    }
    // Joined without the lock: the workers take it as they finish.
    all.clear();
    // A Stop running at the same time may hold some of the threads: wait for them too.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0 && alive_ == 0; });
    ended_.clear();
}

}  // namespace orvane::base
