#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace orvane::base
