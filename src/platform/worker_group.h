// Short-lived worker threads owned by one object: each Spawn runs one function on a
// thread of its own; finished threads are joined as new ones start, and Stop (or
// the destructor) joins every thread still running. Nothing is ever detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::platform {

// Thread-safe: Spawn and WaitIdle may be called from any thread, including from a
// worker of the group; Stop and the destructor must not be called from one of its
// workers (a thread cannot join itself).
class WorkerGroup {
public:
    WorkerGroup() = default;
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Runs work on a new thread. After Stop the work is dropped. If the system
    // refuses a new thread, the work runs on the calling thread instead, so that
    // nothing is lost.
    void Spawn(std::function<void()> work);

    // Blocks until no worker is running or the timeout passes; true when idle.
    bool WaitIdle(std::chrono::nanoseconds timeout);

    // Refuses new work and joins every worker; also when another Stop runs at the same
    // time, it returns only once every worker has ended.
    void Stop();

private:
    std::vector<std::jthread> takeFinishedLocked();

    std::mutex mu_;
    std::condition_variable idle_;
    bool stopped_ = false;
    size_t running_ = 0;
    uint64_t nextId_ = 0;
    std::map<uint64_t, std::jthread> threads_;
    std::vector<uint64_t> finished_;
};

}  // namespace orvane::platform
