#include "support/other_user.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::testing {

namespace {

constexpr int kWaitMs = 10000;
constexpr int kFailed = 125;

bool becomeOtherUser() {
    // Groups first: once the user id is dropped, the group ids can no longer change.
    return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherGID) == 0 && ::setuid(kOtherUID) == 0;
}

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kFailed) return -1;
    return WEXITSTATUS(status);
}

// Reads fd until the other side closes; the bytes read (at most 200), or -1 on a
// timeout or an error.
int readToEnd(int fd) {
    int total = 0;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return -1;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0) return total > 200 ? 200 : total;
        if (n < 0 && errno != EINTR) return -1;
        if (n > 0) total += static_cast<int>(n);
    }
}

}  // namespace

bool CanRunAsOtherUser() {
    return ::geteuid() == 0;
}

int RunAsOtherUser(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!becomeOtherUser()) ::_exit(kFailed);
        ::_exit(fn() & 0xff);
    }
    return waitFor(pid);
}

int SendAsOtherUser(const std::string& path, const std::string& bytes) {
    const sockaddr_un addr = unixAddress(path);
    return RunAsOtherUser([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return 2;
        // A listener that drops the connection unread may reset it: that is a hang-up too.
        char byte;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return 3;
        return ::read(fd, &byte, 1) <= 0 ? 0 : 4;
    });
}

OtherUserListener::OtherUserListener(const std::string& path) {
    const sockaddr_un addr = unixAddress(path);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ready[2];
    if (sock < 0 || ::pipe(ready) != 0) return;
    // Bound here, listening in the child: the listening socket carries the
    // credentials of the process that called listen().
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(sock);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        if (!becomeOtherUser() || ::listen(sock, 8) != 0) ::_exit(kFailed);
        if (::write(ready[1], "r", 1) != 1) ::_exit(kFailed);
        pollfd p = {sock, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) ::_exit(kFailed);
        const int conn = ::accept(sock, nullptr, nullptr);
        if (conn < 0) ::_exit(kFailed);
        const int received = readToEnd(conn);
        ::_exit(received < 0 ? kFailed : received);
    }
    ::close(sock);
    ::close(ready[1]);
    char byte;
    pollfd p = {ready[0], POLLIN, 0};
    ready_ = pid_ > 0 && ::poll(&p, 1, kWaitMs) > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
}

OtherUserListener::~OtherUserListener() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_);
    }
}

int OtherUserListener::Received() {
    if (pid_ <= 0) return -1;
    const int result = waitFor(pid_);
    pid_ = -1;
    return result;
}

}  // namespace orvane::testing
