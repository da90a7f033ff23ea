#include "platform/worker_group.h"

#include <system_error>
#include <utility>

namespace orvane::platform {

WorkerGroup::~WorkerGroup() {
    Stop();
}

std::vector<std::jthread> WorkerGroup::takeFinishedLocked() {
    std::vector<std::jthread> done;
    for (uint64_t id : finished_) {
        if (auto node = threads_.extract(id)) done.push_back(std::move(node.mapped()));
    }
    finished_.clear();
    return done;
}

void WorkerGroup::Spawn(std::function<void()> work) {
    std::vector<std::jthread> done;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        done = takeFinishedLocked();
        const uint64_t id = nextId_++;
        ++running_;
        try {
            threads_.emplace(id, std::jthread([this, id, work]() mutable {
                                 work();
                                 // Captures are released before the group can count as idle.
                                 work = nullptr;
                                 std::lock_guard lock(mu_);
                                 finished_.push_back(id);
                                 --running_;
                                 idle_.notify_all();
                             }));
        } catch (const std::system_error&) {
            --running_;
        }
        if (threads_.contains(id)) return;  // the finished threads are joined as `done` goes out of scope
    }
    work();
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
    }
    // Joined without the lock: the workers take it as they finish.
    all.clear();
    // A Stop running at the same time may hold some of the threads: wait for them too.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
    finished_.clear();
}

}  // namespace orvane::platform
