#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/fs.h"
#include "base/paths.h"

namespace orvane::platform {

namespace {

// Replaces path with bytes (mode 0644) so that a reader sees the old entry or the
// new one. The temporary name is unique, so concurrent writers cannot mix their
// bytes, and it does not end in ".desktop", so no session ever starts it.
base::Expected<void> writeEntryAtomic(const std::filesystem::path& path, const std::string& bytes) {
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::OSError("open", tmpl, errno));
    const std::filesystem::path tmp = tmpl;
    auto fail = [&](const char* op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return base::Fail(base::OSError(op, tmp, err));
    };
    if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return base::Fail(base::OSError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return base::Fail(base::Sprintf("rename %s %s: %s", tmp.c_str(), path.c_str(), std::strerror(err)));
    }
    return base::Ok();
}

bool isReserved(char c) {
    // The characters a launcher would otherwise read as syntax, plus "=", which an
    // unquoted program path may not contain.
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`=").find(c) != std::string_view::npos;
}

}  // namespace

base::Expected<std::filesystem::path> AutostartEntryPath() {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else {
        auto home = base::HomeDir();
        if (!home) return std::unexpected(home.error());
        config = std::filesystem::path(*home) / ".config";
    }
    return config / "autostart" / kAutostartFileName;
}

std::string QuoteExecArgument(std::string_view argument) {
    bool quote = argument.empty();
    for (char c : argument) quote = quote || isReserved(c);

    // Quoting rule: inside double quotes, '"', '`', '$' and '\' take a backslash.
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
        // A single "%" would start a field code.
        if (c == '%') quoted += '%';
    }
    if (quote) quoted += '"';

    // The value's own escapes, which a reader undoes before the quoting rule.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string DesktopEntry(std::string_view executable) {
    std::string entry = "[Desktop Entry]\nType=Application\nName=Orvane\nExec=";
    entry += QuoteExecArgument(executable);
    entry += " --background\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    return entry;
}

std::string CurrentExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

Autostart::Autostart(std::string executable) : executable_(std::move(executable)) {
    if (executable_.empty() || executable_.front() == '/') return;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Without a working directory the relative path cannot be placed anywhere.
    executable_ = ec ? std::string() : base::JoinPath(cwd.string(), executable_);
}

bool Autostart::IsEnabled() const {
    auto path = AutostartEntryPath();
    if (!path) return false;
    struct stat st {};
    return ::lstat(path->c_str(), &st) == 0;
}

base::Expected<void> Autostart::SetEnabled(bool enabled) const {
    auto path = AutostartEntryPath();
    if (!path) return std::unexpected(path.error());
    if (!enabled) {
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Fail(base::OSError("remove", *path, errno));
        return base::Ok();
    }
    if (executable_.empty()) return base::Fail(std::string(kNoExecutablePath));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(executable_, ec);
    const std::string program = ec ? executable_ : resolved.string();
    if (auto r = base::MakeFolders(path->parent_path(), 0755); !r) return r;
    return writeEntryAtomic(*path, DesktopEntry(program));
}

}  // namespace orvane::platform
