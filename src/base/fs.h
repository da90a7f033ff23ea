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

// Refuses a folder in which another user could plant or replace files (as ssh does for
// its own): dir must be a folder owned by this process's user and writable by nobody
// else. Errors: "<dir> is owned by uid <n>, not by this user (uid <m>)", "<dir> is
// writable by other users (mode 0<ooo>)", or "stat <dir>: <reason>".
Expected<void> CheckPrivateFolder(const std::filesystem::path& dir);

// The folder for this user's sockets: $XDG_RUNTIME_DIR when set and not empty, else
// "orvane-<uid>" in $TMPDIR (or "/tmp" when that is empty). Only computes the path.
std::string RuntimeDir();

// Creates dir (0700) where missing, then CheckPrivateFolder: a folder of that name
// made first by someone else is refused, never used.
Expected<void> MakePrivateFolder(const std::filesystem::path& dir);

// The user id of the process at the other end of a connected Unix-domain socket (for
// a client: the one that made the listening socket). Errors: "<reason>" of the system.
Expected<uid_t> PeerUID(int fd);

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
