#include "base/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace orvane::base {

namespace {

// Makes a completed rename survive a power cut: the folder entry is written out too.
Expected<void> syncFolder(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Fail(OSError("open", folder, errno));
    if (::fsync(fd.get()) != 0) return Fail(OSError("sync", folder, errno));
    return Ok();
}

}  // namespace

Expected<void> writeFileAtomic(const std::filesystem::path& path, const std::string& bytes) {
    if (auto r = MakeFolders(path.parent_path(), 0700); !r) return r;

    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // Whatever has the temporary name goes first (unlink never follows a symbolic
    // link), and the file is then made new: a link planted in between is refused,
    // never written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(OSError("remove", tmp, errno));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Fail(OSError("open", tmp, errno));
    auto fail = [&](const char* op, const std::filesystem::path& at, int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return Fail(OSError(op, at, err));
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", tmp, errno);
        }
        written += static_cast<size_t>(n);
    }
    // Without this a power cut after the rename can leave an empty or cut-off file,
    // which stops the program at its next start.
    if (::fsync(fd.get()) != 0) return fail("sync", tmp, errno);
    if (::close(fd.release()) != 0) return fail("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        return Fail(Sprintf("rename %s %s: %s", tmp.c_str(), path.c_str(), std::strerror(err)));
    }
    return syncFolder(path.parent_path());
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
