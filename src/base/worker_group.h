// Worker threads owned by one object: each Spawn runs one function on a worker of
// its own, never queued behind another's work. A worker that finishes waits for the
// next function while fewer than `keepIdle` others wait, and ends otherwise; a Spawn
// hands its function to a waiting worker when there is one and starts a thread when
// all are busy. Ended threads are joined as new ones start, and Stop (or the
// destructor) joins every thread, waiting ones included. Nothing is ever detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::base {

// Thread-safe: Spawn and WaitIdle may be called from any thread, including from a
// worker of the group; Stop and the destructor must not be called from one of its
// workers (a thread cannot join itself).
class WorkerGroup {
public:
    // keepIdle: how many finished workers stay to take later work (0: a thread per Spawn).
    explicit WorkerGroup(size_t keepIdle = 0) : keepIdle_(keepIdle) {}
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Runs work on a waiting worker or a new thread. After Stop the work is dropped.
    // If the system refuses a new thread, the work runs on the calling thread instead,
    // so that nothing is lost.
    void Spawn(std::function<void()> work);

    // Blocks until no work is running or the timeout passes; true when idle. Workers
    // waiting for work count as idle.
    bool WaitIdle(std::chrono::nanoseconds timeout);

    // Refuses new work and joins every worker once its work has returned; also when
    // another Stop runs at the same time, it returns only once every worker has ended.
    void Stop();

private:
    void serve(uint64_t id);
    std::vector<std::jthread> takeEndedLocked();

    const size_t keepIdle_;
    std::mutex mu_;
    std::condition_variable idle_;  // running_ fell to 0
    std::condition_variable wake_;  // work was handed over, or Stop began
    bool stopped_ = false;
    size_t running_ = 0;                        // functions handed over and not yet returned
    size_t waiting_ = 0;                        // workers waiting for work
    size_t alive_ = 0;                          // workers whose thread has not yet left serve
    std::deque<std::function<void()>> handed_;  // work for the waiting workers, at most one each
    uint64_t nextId_ = 0;
    std::map<uint64_t, std::jthread> threads_;
    std::vector<uint64_t> ended_;
};

}  // namespace orvane::base
