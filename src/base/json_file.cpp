#include "base/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::base {

namespace {

std::string osError(const char* op, const std::filesystem::path& path, int err) {
    return Sprintf("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// Creates path and its missing parents with mode 0700; existing folders are left as they are.
Expected<void> makeFolders(const std::filesystem::path& dir) {
    if (dir.empty()) return Ok();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Ok();
        return Fail(osError("mkdir", dir, ENOTDIR));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = makeFolders(dir.parent_path()); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(osError("mkdir", dir, errno));
    return Ok();
}

}  // namespace

Expected<void> writeFileAtomic(const std::filesystem::path& path, const std::string& bytes) {
    if (auto r = makeFolders(path.parent_path()); !r) return r;

    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(osError("open", tmp, errno));
    // An existing ".tmp" keeps its old mode through O_CREAT; the file must be private.
    ::fchmod(fd, 0600);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Fail(osError("write", tmp, err));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Fail(osError("close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        return Fail(Sprintf("rename %s %s: %s", tmp.c_str(), path.c_str(), std::strerror(err)));
    }
    return Ok();
}

Expected<FileRead> readFileIfExists(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return FileRead{};
        return Fail(osError("open", path, errno));
    }
    FileRead out;
    out.found = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Fail(osError("read", path, err));
        }
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace orvane::base
