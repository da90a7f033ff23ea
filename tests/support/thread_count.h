// Counts the threads that ran a test's work and the ones of them that have ended,
// for the tests of code that owns worker threads: a thread's thread-local note is
// destroyed as the thread ends, before a join of it returns. Note() is called from
// the workers; the counts are read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane::testing {

struct ThreadCount {
    // Destroyed as its thread ends.
    struct Mark {
        ThreadCount* count = nullptr;
        ~Mark() {
            if (count != nullptr) ++count->ended;
        }
    };

    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    // Called from the work: counts the calling thread once.
    void Note() {
        thread_local Mark mark;
        if (mark.count != nullptr) return;
        mark.count = this;
        ++started;
    }

    // True once `n` threads have ended, within `patience`.
    bool WaitEnded(int n, std::chrono::steady_clock::duration patience) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (ended.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

}  // namespace orvane::testing
