#include "server/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/unix_socket.h"
#include "server/ipc_command.h"

namespace orvane::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadDeadline = std::chrono::seconds(1);
// Connections still sending at once; beyond this the oldest is dropped, so that a
// flood of silent clients cannot exhaust descriptors.
constexpr size_t kMaxOpenConnections = 64;
constexpr int kAcceptRetryMs = 100;

using Fd = base::UniqueFd;

// Whether something accepts connections on the socket at addr.
bool answers(const sockaddr_un& addr) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
    // A full accept queue still means a live listener.
    return errno == EAGAIN;
}

}  // namespace

std::string IPCSocketPath() {
    return base::JoinPath(base::RuntimeDir(), kIPCSocketName);
}

base::Expected<void> SendIPC(const std::string& path, std::string_view command) {
    return base::SendToOwnSocket(path, command);
}

struct IPCListener::State {
    State(std::string socketPath, platform::Dispatcher& dispatcher) : path(std::move(socketPath)), events(dispatcher) {}
    ~State() { close(); }

    void serve();
    void deliver(IPCCommand command);
    void close();

    const std::string path;
    platform::Dispatcher& events;
    Fd listener;
    Fd wake;        // readable once close() begins
    ino_t inode{};  // of the socket file this listener made
    std::once_flag closed;
    std::jthread thread;
};

void IPCListener::State::deliver(IPCCommand command) {
    switch (command) {
        case IPCCommand::kDown:
            events.RaiseTriggerDown();
            break;
        case IPCCommand::kUp:
            events.RaiseTriggerUp();
            break;
        case IPCCommand::kCancel:
            events.RaiseForceCancel(kIPCCancelReason);
            break;
        case IPCCommand::kNone:
            break;
    }
}

void IPCListener::State::serve() {
    struct Conn {
        Fd fd;
        Clock::time_point deadline;
        IPCCommandReader command;
    };
    std::deque<Conn> conns;
    std::vector<pollfd> fds;
    // Even when every descriptor is taken elsewhere, a trigger command still gets through.
    base::OwnUserAcceptor acceptor(listener.get());
    for (;;) {
        fds.assign({{wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}});
        for (const Conn& conn : conns) fds.push_back({conn.fd.get(), POLLIN, 0});
        int timeoutMs = -1;
        if (!conns.empty()) {
            // The oldest connection has the nearest deadline: they all get the same wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(conns.front().deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;

        const auto now = Clock::now();
        std::deque<Conn> open;
        for (size_t i = 0; i < conns.size(); ++i) {
            Conn& conn = conns[i];
            bool finished = false;
            bool broken = false;
            // Everything already there is read now, so that commands whose clients
            // have finished are delivered in the order the clients connected.
            while (fds[i + 2].revents != 0 && !finished && !broken) {
                char buf[IPCCommandReader::kMaxBytes];
                const ssize_t n = ::read(conn.fd.get(), buf, conn.command.Room());
                if (n > 0) {
                    finished = conn.command.Add(std::string_view(buf, static_cast<size_t>(n)));
                } else if (n == 0) {
                    finished = true;
                } else if (errno == EAGAIN) {
                    break;
                } else if (errno != EINTR) {
                    broken = true;
                }
            }
            if (broken) continue;  // dropped without effect
            if (finished) {
                deliver(conn.command.Command());
                continue;
            }
            if (now >= conn.deadline) continue;  // too slow: dropped without effect
            open.push_back(std::move(conn));
        }
        conns.swap(open);

        if (fds[1].revents & (POLLERR | POLLNVAL)) return;
        if (!(fds[1].revents & POLLIN)) continue;
        for (;;) {
            Fd conn;
            const auto outcome = acceptor.Accept(conn);
            if (outcome == base::OwnUserAcceptor::Outcome::kRefused) continue;  // only this user may drive the trigger
            if (outcome == base::OwnUserAcceptor::Outcome::kBroken) return;
            if (outcome == base::OwnUserAcceptor::Outcome::kExhausted) {
                // Out of resources: pause rather than spin on a listener that stays readable.
                pollfd pause = {wake.get(), POLLIN, 0};
                ::poll(&pause, 1, kAcceptRetryMs);
            }
            if (outcome != base::OwnUserAcceptor::Outcome::kAccepted) break;  // poll again
            if (conns.size() >= kMaxOpenConnections) conns.pop_front();
            conns.push_back({std::move(conn), now + kReadDeadline, {}});
        }
    }
}

void IPCListener::State::close() {
    std::call_once(closed, [this] {
        if (wake) ::eventfd_write(wake.get(), 1);
        if (thread.joinable()) thread.join();
        listener.reset();
        // Another instance may have replaced the file since; only this one's goes.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) ::unlink(path.c_str());
    });
}

IPCListener::IPCListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

IPCListener::~IPCListener() {
    Close();
}

const std::string& IPCListener::Path() const {
    return state_->path;
}

void IPCListener::Close() {
    state_->close();
}

base::Expected<std::unique_ptr<IPCListener>> ListenIPC(const std::string& path, platform::Dispatcher& events) {
    auto addr = base::UnixAddress(path);
    if (!addr) return base::Fail(base::OSError("listen unix", path, ENAMETOOLONG));
    // In a folder others can write to, another user could take the name first.
    if (auto folder = base::MakePrivateFolder(std::filesystem::path(path).parent_path()); !folder) {
        return base::Fail(base::Errorf("listen unix %s: %s", path.c_str(), folder.error().Message().c_str()));
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || answers(*addr)) return base::Fail(base::OSError("listen unix", path, EADDRINUSE));
        // Left by an instance that ended without cleaning up: nobody answers on it.
        ::unlink(path.c_str());
    }

    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return base::Fail(base::OSError("listen unix", path, errno));
    // The socket file takes its mode from the socket at bind time, so it is never
    // reachable by others, not even before the chmod below.
    if (::fchmod(sock.get(), 0600) != 0) return base::Fail(base::OSError("chmod unix", path, errno));
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        return base::Fail(base::OSError("listen unix", path, errno));
    }
    auto state = std::make_unique<IPCListener::State>(path, events);
    if (::listen(sock.get(), SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return base::Fail(base::OSError("listen unix", path, err));
    }
    state->inode = st.st_ino;
    state->listener = std::move(sock);
    state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake) {
        const int err = errno;
        ::unlink(path.c_str());
        return base::Fail(base::OSError("listen unix", path, err));
    }
    try {
        state->thread = std::jthread([raw = state.get()] { raw->serve(); });
    } catch (const std::system_error& e) {
        ::unlink(path.c_str());
        return base::Fail(base::Errorf("listen unix %s: %s", path.c_str(), e.what()));
    }
    return std::unique_ptr<IPCListener>(new IPCListener(std::move(state)));
}

}  // namespace orvane::server
