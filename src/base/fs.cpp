#include "base/fs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"

namespace orvane::base {

std::string OSError(const char* op, const std::filesystem::path& path, int err) {
    return Sprintf("%s %s: %s", op, path.c_str(), std::strerror(err));
}

Expected<void> MakeFolders(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return Ok();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Ok();
        return Fail(OSError("mkdir", dir, ENOTDIR));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = MakeFolders(dir.parent_path(), mode); !r) return r;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        if (errno == EEXIST) return Ok();
        return Fail(OSError("mkdir", dir, errno));
    }
    if (::chmod(dir.c_str(), mode) != 0) return Fail(OSError("chmod", dir, errno));
    return Ok();
}

Expected<void> CheckPrivateFolder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Fail(OSError("stat", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(OSError("stat", dir, ENOTDIR));
    if (st.st_uid != ::geteuid()) {
        return Fail(Sprintf("%s is owned by uid %u, not by this user (uid %u)", dir.c_str(),
                            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid())));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Fail(Sprintf("%s is writable by other users (mode 0%03o)", dir.c_str(),
                            static_cast<unsigned>(st.st_mode & 0777)));
    }
    return Ok();
}

std::string RuntimeDir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
    const char* tmp = std::getenv("TMPDIR");
    return JoinPath(tmp && *tmp ? tmp : "/tmp", Sprintf("orvane-%u", static_cast<unsigned>(::geteuid())));
}

Expected<void> MakePrivateFolder(const std::filesystem::path& dir) {
    if (auto made = MakeFolders(dir, 0700); !made) return made;
    return CheckPrivateFolder(dir);
}

Expected<uid_t> PeerUID(int fd) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return Fail(std::strerror(errno));
    return cred.uid;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace orvane::base
