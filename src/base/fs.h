// Small file-system helpers shared by the stores, the lock and launch at login.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.h"

namespace orvane::base {

// "<op> <path>: <system error text>", the shape of every file-system error message.
std::string OSError(const char* op, const std::filesystem::path& path, int err);

// Creates dir and its missing parents with exactly the given permission bits (the
// umask does not apply); folders that already exist are left as they are.
Expected<void> MakeFolders(const std::filesystem::path& dir, mode_t mode);

// An owned file descriptor, closed on destruction; moves transfer ownership.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace orvane::base
