#include "server/connection_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "server/request_head.h"

namespace orvane::server {

namespace {

using Clock = std::chrono::steady_clock;
using Fd = base::UniqueFd;

constexpr size_t kReadChunk = 4096;
// Pause after an accept failure caused by exhausted resources (descriptors, memory),
// so that a listener that stays readable does not spin.
constexpr int kAcceptRetryMs = 100;
// After the answer, what the client still sends is read and dropped for a moment, so
// that closing with unread bytes does not reset the connection before the client has
// read the answer (a body that was refused unread, say).
constexpr auto kLingerTime = std::chrono::milliseconds(200);
constexpr size_t kLingerBytes = size_t{1} << 20;

int pollTimeoutMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Whether fd shows one of events before the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p = {fd, events, 0};
        const int ready = ::poll(&p, 1, pollTimeoutMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & events) != 0;
    }
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    if (got != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text))) ip = text;
    port = ntohs(addr.sin_port);
}

// One connection as the HTTP library reads and writes it: first the bytes the accept
// loop received (the head, and whatever followed it), then the socket itself, with a
// timeout on every wait. A refused head is followed by nothing, so the library
// refuses it without reading on. Used by one connection thread only.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::string received, bool socketAfter, std::chrono::nanoseconds timeout)
        : fd_(fd), received_(std::move(received)), socketAfter_(socketAfter), timeout_(timeout) {}

    bool is_readable() const override {
        return pos_ < received_.size() || (socketAfter_ && waitFor(fd_, POLLIN, Clock::now() + timeout_));
    }

    bool is_writable() const override {
        if (!waitFor(fd_, POLLOUT, Clock::now() + timeout_)) return false;
        // A client that has gone away is noticed here even when nothing is written.
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        if (p.revents & (POLLERR | POLLHUP)) return false;
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && wouldBlock(errno));
    }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < received_.size()) {
            const size_t n = std::min(size, received_.size() - pos_);
            std::memcpy(ptr, received_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!socketAfter_) return 0;
        const auto deadline = Clock::now() + timeout_;
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n >= 0 || !wouldBlock(errno)) return n;
            if (!waitFor(fd_, POLLIN, deadline)) return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = Clock::now() + timeout_;
        for (;;) {
            // MSG_NOSIGNAL: a client that has gone away must not end the program.
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 || !wouldBlock(errno)) return n;
            if (!waitFor(fd_, POLLOUT, deadline)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    const int fd_;
    const std::string received_;
    size_t pos_ = 0;
    const bool socketAfter_;
    const std::chrono::nanoseconds timeout_;
};

void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    char buf[kReadChunk];
    for (size_t drained = 0; drained < kLingerBytes;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            drained += static_cast<size_t>(n);
        } else if (n == 0 || !wouldBlock(errno) || !waitFor(fd, POLLIN, deadline)) {
            return;
        }
    }
}

// The bounds in force: at most a quarter of the descriptors the process may open,
// half of them for connections being served.
ConnectionLimits withinDescriptorLimit(ConnectionLimits limits) {
    limits.MaxServed = std::max<size_t>(limits.MaxServed, 1);
    limits.MaxWaiting = std::max<size_t>(limits.MaxWaiting, 1);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return limits;
    const size_t share = std::max<size_t>(static_cast<size_t>(rl.rlim_cur) / 4, 2);
    if (limits.MaxServed + limits.MaxWaiting <= share) return limits;
    limits.MaxServed = std::clamp<size_t>(share / 2, 1, limits.MaxServed);
    limits.MaxWaiting = std::clamp<size_t>(share - limits.MaxServed, 1, limits.MaxWaiting);
    return limits;
}

}  // namespace

struct ConnectionLoop::Waiting {
    Fd fd;
    Clock::time_point deadline;
    std::string received;
    HeadScanner head;
    HeadScanner::Result result = HeadScanner::Result::kIncomplete;

    // Reads what has arrived; drops the connection when the client has closed it
    // before its head was in, or on an error.
    void receive() {
        while (result == HeadScanner::Result::kIncomplete) {
            const size_t before = received.size();
            received.resize(before + kReadChunk);
            const ssize_t n = ::recv(fd.get(), received.data() + before, kReadChunk, MSG_DONTWAIT);
            const int err = errno;
            received.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                result = head.Scan(received);
            } else if (n < 0 && wouldBlock(err)) {
                if (err != EINTR) return;
            } else {
                fd.reset();
                return;
            }
        }
    }
};

ConnectionLoop::ConnectionLoop(Fd listener, Fd wake, int port, ConnectionLimits limits, ServeConnection serve)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      port_(port),
      limits_(limits),
      serve_(std::move(serve)),
      pool_(limits.MaxServed) {}

ConnectionLoop::~ConnectionLoop() {
    Join();
}

void ConnectionLoop::wakeUp() {
    ::eventfd_write(wake_.get(), 1);
}

void ConnectionLoop::Stop() {
    std::call_once(stopped_, [this] {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wakeUp();
        if (acceptThread_.joinable()) acceptThread_.join();
        listener_.reset();
    });
}

bool ConnectionLoop::WaitServed(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return servedChanged_.wait_for(lock, timeout, [this] { return served_ == 0; });
}

void ConnectionLoop::Join() {
    std::call_once(joined_, [this] {
        Stop();
        pool_.shutdown();
    });
}

void ConnectionLoop::serve(Waiting conn) {
    const bool complete = conn.result == HeadScanner::Result::kComplete;
    if (!complete) conn.received.resize(conn.head.Length());
    auto owned = std::make_shared<Waiting>(std::move(conn));
    pool_.enqueue([this, owned, complete] {
        try {
            ConnectionStream stream(owned->fd.get(), std::move(owned->received), complete, limits_.IOTimeout);
            serve_(stream);
            linger(owned->fd.get());
        } catch (const std::exception&) {
            // Only resource exhaustion gets here; the connection fails alone.
        }
        owned->fd.reset();
        {
            std::lock_guard lock(mu_);
            --served_;
        }
        servedChanged_.notify_all();
        wakeUp();
    });
}

void ConnectionLoop::acceptLoop() {
    // In the order of acceptance, so the oldest has the nearest deadline.
    std::deque<Waiting> waiting;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
        for (const Waiting& conn : waiting) {
            // A head that is in waits for a thread; nothing more is read from it here.
            const bool reading = conn.result == HeadScanner::Result::kIncomplete;
            fds.push_back({reading ? conn.fd.get() : -1, POLLIN, 0});
        }
        const int timeoutMs = waiting.empty() ? -1 : pollTimeoutMs(waiting.front().deadline);
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            eventfd_t ignored;
            ::eventfd_read(wake_.get(), &ignored);
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }

        for (size_t i = 0; i < waiting.size(); ++i) {
            if (fds[i + 2].revents != 0) waiting[i].receive();
        }
        const auto now = Clock::now();
        std::erase_if(waiting, [now](const Waiting& conn) { return !conn.fd || now >= conn.deadline; });
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->result == HeadScanner::Result::kIncomplete) {
                ++it;
                continue;
            }
            {
                std::lock_guard lock(mu_);
                if (stopping_ || served_ >= limits_.MaxServed) break;
                ++served_;
            }
            serve(std::move(*it));
            it = waiting.erase(it);
        }

        if (fds[1].revents & (POLLERR | POLLNVAL)) return;
        if (!(fds[1].revents & POLLIN)) continue;
        for (;;) {
            Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!conn) {
                const int err = errno;
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    pollfd pause = {wake_.get(), POLLIN, 0};
                    ::poll(&pause, 1, kAcceptRetryMs);
                }
                break;  // nothing more waiting, or a passing failure: poll again
            }
            // Headers and body go out in separate writes; without this the body of a
            // small answer waits for the client's delayed acknowledgement of the headers.
            const int on = 1;
            ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            if (waiting.size() >= limits_.MaxWaiting) waiting.pop_front();
            waiting.push_back(
                {.fd = std::move(conn), .deadline = now + limits_.HeadTimeout, .received = {}, .head = {}});
        }
    }
}

base::Expected<std::unique_ptr<ConnectionLoop>> ListenLoopback(ConnectionLimits limits, ServeConnection serve) {
    const auto fail = [](int err) {
        return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: %s", std::strerror(err)));
    };
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return fail(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(sock.get(), SOMAXCONN) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return fail(errno);
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(errno);
    return std::unique_ptr<ConnectionLoop>(new ConnectionLoop(std::move(sock), std::move(wake), ntohs(addr.sin_port),
                                                              withinDescriptorLimit(limits), std::move(serve)));
}

base::Expected<void> ConnectionLoop::Start() {
    try {
        acceptThread_ = std::jthread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: %s", e.what()));
    }
    return base::Ok();
}

}  // namespace orvane::server
