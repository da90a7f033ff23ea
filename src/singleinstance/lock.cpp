#include "singleinstance/lock.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/paths.h"
#include "base/unix_socket.h"
#include "base/utf8.h"

namespace orvane::singleinstance {

namespace {

constexpr auto kReadDeadline = std::chrono::seconds(1);
constexpr size_t kReadBufferSize = 64;
// Pause after an accept failure caused by exhausted resources (descriptors, memory),
// so that a listener that stays readable does not spin.
constexpr int kAcceptRetryMs = 100;

using Fd = base::UniqueFd;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The socket path rule needs 6 bytes of the digest; a failed digest (out of memory)
// leaves zeros, which still gives a usable name.
std::string shortDigestHex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    ::EVP_Digest(data.data(), data.size(), digest, &length, ::EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 6; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace

std::string socketPath(std::string_view dataDir) {
    std::string candidate = base::JoinPath(dataDir, "ov.sock");
    if (candidate.size() <= kMaxSocketPathLength) return candidate;
    return base::JoinPath(base::RuntimeDir(), "ov-" + shortDigestHex(dataDir) + ".sock");
}

// The shared state of a held lock. It stays at one address for its whole life, so the
// listener's threads refer to it directly; they are all joined in release().
struct Lock::State {
    State(Fd lockFile, std::string lock, std::string sock, FocusHandler handler)
        : file(std::move(lockFile)),
          lockPath(std::move(lock)),
          sockPath(std::move(sock)),
          onFocus(std::move(handler)) {}
    ~State() { release(); }

    // Binds and listens on sockPath and starts the accept loop; on any failure the
    // instance goes on without a listener.
    void listen();
    void acceptLoop();
    void serve(Fd conn);
    void release();

    Fd file;
    const std::string lockPath;
    const std::string sockPath;
    Fd ln;
    std::shared_mutex mu;  // guards onFocus and closed
    FocusHandler onFocus;
    bool closed = false;

    // Readable once release() begins: wakes the accept loop and every connection worker.
    Fd stop;
    std::jthread acceptThread;
};

void Lock::State::listen() {
    auto addr = base::UnixAddress(sockPath);
    if (!addr) return;
    // The data folder, or the runtime folder for a long one: either way a folder that
    // no other user can put a socket of their own in.
    if (!base::MakePrivateFolder(std::filesystem::path(sockPath).parent_path())) return;
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return;
    // The socket file takes its mode from the socket at bind time, so it is never
    // reachable by others, not even before the chmod below.
    if (::fchmod(sock.get(), 0600) != 0) return;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return;
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (::listen(sock.get(), SOMAXCONN) != 0 || ::chmod(sockPath.c_str(), 0600) != 0 || !wake) {
        ::unlink(sockPath.c_str());
        return;
    }
    ln = std::move(sock);
    stop = std::move(wake);
    try {
        acceptThread = std::jthread([this] { acceptLoop(); });
    } catch (const std::system_error&) {
        ln.reset();
        stop.reset();
        ::unlink(sockPath.c_str());
    }
}

void Lock::State::acceptLoop() {
    // Each connection has a worker of its own, so a slow client never holds up the
    // next one. The list's nodes stay put, so a worker can mark its own node done.
    struct Worker {
        std::atomic<bool> done{false};
        std::jthread thread;
    };
    std::list<Worker> workers;

    // Even when every descriptor is taken elsewhere, a later start still reaches this instance.
    base::OwnUserAcceptor acceptor(ln.get());
    for (;;) {
        pollfd fds[2] = {{ln.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents & (POLLERR | POLLNVAL)) break;
        if (!(fds[0].revents & POLLIN)) continue;

        Fd conn;
        const auto outcome = acceptor.Accept(conn);
        if (outcome == base::OwnUserAcceptor::Outcome::kBroken) break;
        if (outcome == base::OwnUserAcceptor::Outcome::kExhausted) {
            pollfd wait = {stop.get(), POLLIN, 0};
            ::poll(&wait, 1, kAcceptRetryMs);
            continue;
        }
        // Only this user's own programs may ask for the dashboard.
        if (outcome != base::OwnUserAcceptor::Outcome::kAccepted) continue;
        workers.remove_if([](const Worker& w) { return w.done.load(); });
        Worker& worker = workers.emplace_back();
        const int fd = conn.get();
        try {
            worker.thread = std::jthread([this, &worker, fd] {
                serve(Fd(fd));
                worker.done = true;
            });
            conn.release();
        } catch (const std::system_error&) {
            // No thread to be had: serve on this one; the read deadline bounds the wait.
            workers.pop_back();
            serve(std::move(conn));
        }
    }
    // The workers are joined as the list goes out of scope.
}

void Lock::State::serve(Fd conn) {
    const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
    char buf[kReadBufferSize];
    ssize_t n = -1;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd fds[2] = {{conn.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents != 0) return;
        n = ::read(conn.get(), buf, sizeof(buf));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        break;
    }
    if (n <= 0) return;
    if (base::TrimSpace(std::string_view(buf, static_cast<size_t>(n))) != kOpenDashboardRequest) return;

    FocusHandler handler;
    {
        std::shared_lock lock(mu);
        handler = onFocus;
    }
    if (handler) handler();
}

void Lock::State::release() {
    {
        std::unique_lock lock(mu);
        if (closed) return;
        closed = true;
    }
    // Only the call that set closed gets here, so the fields below are no longer shared.
    if (stop) ::eventfd_write(stop.get(), 1);
    if (acceptThread.joinable()) acceptThread.join();
    ln.reset();
    if (!sockPath.empty()) ::unlink(sockPath.c_str());
    if (file) ::flock(file.get(), LOCK_UN);
    file.reset();
    stop.reset();
}

Lock::Lock() = default;
Lock::Lock(std::unique_ptr<State> state) : state_(std::move(state)) {}
Lock::~Lock() = default;
Lock::Lock(Lock&& other) noexcept = default;
Lock& Lock::operator=(Lock&& other) noexcept = default;

void Lock::SetFocusHandler(FocusHandler onFocus) {
    if (!state_) return;
    {
        std::unique_lock lock(state_->mu);
        std::swap(state_->onFocus, onFocus);
    }
    // The replaced handler is destroyed here, outside the lock.
}

void Lock::Release() {
    if (state_) state_->release();
}

base::Expected<Acquired> Acquire(const std::string& dataDir, FocusHandler onFocus) {
    if (base::TrimSpace(dataDir).empty()) return base::Fail("empty dataDir");
    if (auto made = base::MakeFolders(dataDir, 0700); !made) return base::Fail(made.error());
    // Another user who can write to the folder could plant links to this user's files
    // under the names the program writes, or take its socket's name.
    if (auto safe = base::CheckPrivateFolder(dataDir); !safe) {
        return base::Fail("unsafe data folder: " + safe.error().Message());
    }

    std::string lockPath = base::JoinPath(dataDir, "orvane.lock");
    Fd file(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return base::Fail(base::OSError("open", lockPath, errno));
    int locked;
    do {
        locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) return Acquired{};
        return base::Fail(base::OSError("flock", lockPath, errno));
    }

    // The process id is informational only; the lock does not depend on it.
    if (::ftruncate(file.get(), 0) == 0 && ::lseek(file.get(), 0, SEEK_SET) == 0) {
        writeAll(file.get(), std::to_string(::getpid()) + "\n");
    }

    std::string sockPath = socketPath(dataDir);
    // Whatever is there was left by an instance that ended without Release: the lock
    // just taken proves that no running instance owns it.
    ::unlink(sockPath.c_str());

    auto state =
        std::make_unique<Lock::State>(std::move(file), std::move(lockPath), std::move(sockPath), std::move(onFocus));
    state->listen();
    return Acquired{Lock(std::move(state)), true};
}

base::Expected<void> NotifyRunning(const std::string& dataDir) {
    return base::SendToOwnSocket(socketPath(dataDir), kOpenDashboardRequest);
}

}  // namespace orvane::singleinstance
