#include "helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace orvane::models {

void PrintTo(const ProgressEvent& event, std::ostream* os) {
    *os << ToJSON(event).dump();
}

}  // namespace orvane::models

namespace orvane::testing {

void MakeSparseFile(const std::filesystem::path& path, int64_t size, const std::string& magic) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    size_t head = std::min<size_t>(magic.size(), static_cast<size_t>(size));
    bool ok = ::write(fd, magic.data(), head) == static_cast<ssize_t>(head) && ::ftruncate(fd, size) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot size " + path.string());
}

std::string GeneratedBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string Sha256Hex(const std::string& data) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), sum, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char kHex[] = "0123456789abcdef";
        hex += kHex[sum[i] >> 4];
        hex += kHex[sum[i] & 0xf];
    }
    return hex;
}

models::ProgressCallback EventLog::Callback() {
    return [this](const models::ProgressEvent& event) {
        {
            std::lock_guard lock(mu_);
            events_.push_back(event);
        }
        cv_.notify_all();
    };
}

std::vector<models::ProgressEvent> EventLog::All() const {
    std::lock_guard lock(mu_);
    return events_;
}

models::ProgressEvent EventLog::WaitDone(const std::string& id) {
    std::unique_lock lock(mu_);
    models::ProgressEvent found;
    bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
        size_t seen = 0;
        for (const auto& event : events_) {
            if (!event.Done || event.ModelID != id) continue;
            if (seen++ == done_seen_[id]) {
                found = event;
                return true;
            }
        }
        return false;
    });
    if (!ok) {
        ADD_FAILURE() << "no final event for " << id;
        return found;
    }
    ++done_seen_[id];
    return found;
}

models::PauseFunc PauseLog::Func() {
    return [this](const base::ContextPtr& ctx, std::chrono::nanoseconds pause) {
        std::lock_guard lock(mu_);
        pauses_.push_back(pause);
        return ctx->Done();
    };
}

std::vector<std::chrono::nanoseconds> PauseLog::All() const {
    std::lock_guard lock(mu_);
    return pauses_;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace orvane::testing
