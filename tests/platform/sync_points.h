// Timed synchronisation for the delivery tests: a gate that holds actions until the
// test opens it, and a counter a test can wait on. Every wait has a timeout so that a
// fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane::platform::testing {

inline constexpr std::chrono::seconds kWait{10};

class Gate {
public:
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool Wait(std::chrono::nanoseconds timeout = kWait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Counter {
public:
    void Add() {
        std::lock_guard lock(mu_);
        ++count_;
        cv_.notify_all();
    }
    int Get() {
        std::lock_guard lock(mu_);
        return count_;
    }
    bool WaitFor(int atLeast, std::chrono::nanoseconds timeout = kWait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return count_ >= atLeast; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace orvane::platform::testing
