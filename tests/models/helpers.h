// Shared pieces of the model tests: sparse model files, generated contents, a
// record of progress events and of retry pauses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "models/manager.h"

namespace orvane::models {

// Failure messages show events as their JSON.
void PrintTo(const ProgressEvent& event, std::ostream* os);

}  // namespace orvane::models

namespace orvane::testing {

// A file of exactly `size` bytes that starts with `magic`; the rest is a hole, so even
// the largest catalogue sizes cost no disk space or time.
void MakeSparseFile(const std::filesystem::path& path, int64_t size, const std::string& magic = "lmgg");

// `size` bytes of a fixed pseudo-random sequence.
std::string GeneratedBytes(size_t size, unsigned seed = 1);

std::string Sha256Hex(const std::string& data);

// Every progress event of a manager, in delivery order.
class EventLog {
public:
    models::ProgressCallback Callback();
    std::vector<models::ProgressEvent> All() const;
    // Waits for the next final event of `id` not returned before; fails the test on timeout.
    models::ProgressEvent WaitDone(const std::string& id);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<models::ProgressEvent> events_;
    std::map<std::string, size_t> done_seen_;  // final events already returned, per model
};

// Records the pauses between download attempts instead of waiting them out.
class PauseLog {
public:
    models::PauseFunc Func();
    std::vector<std::chrono::nanoseconds> All() const;

private:
    mutable std::mutex mu_;
    std::vector<std::chrono::nanoseconds> pauses_;
};

// Polls `done` every few milliseconds until it holds; false after `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace orvane::testing
