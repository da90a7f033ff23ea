#include "base/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace orvane::base {

Expected<void> writeFileAtomic(const std::filesystem::path& path, const std::string& bytes) {
    if (auto r = MakeFolders(path.parent_path(), 0700); !r) return r;

    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(OSError("open", tmp, errno));
    // An existing ".tmp" keeps its old mode through O_CREAT; the file must be private.
    ::fchmod(fd, 0600);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Fail(OSError("write", tmp, err));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Fail(OSError("close", tmp, errno));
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
        return Fail(OSError("open", path, errno));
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
            return Fail(OSError("read", path, err));
        }
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace orvane::base
