#include "base/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::base {

namespace {

constexpr time_t kDialTimeoutSeconds = 1;

UniqueFd openReserve() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

std::optional<sockaddr_un> UnixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

Expected<void> SendToOwnSocket(const std::string& path, std::string_view bytes) {
    auto addr = UnixAddress(path);
    if (!addr) return Fail(OSError("dial unix", path, ENAMETOOLONG));
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return Fail(OSError("dial unix", path, errno));
    // On a Unix-domain socket the send timeout also bounds a connect that waits for
    // room in a full accept queue.
    timeval timeout{kDialTimeoutSeconds, 0};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        return Fail(OSError("dial unix", path, errno));
    }
    // A socket that another user made in a shared folder must not receive anything.
    auto peer = PeerUID(sock.get());
    if (!peer) return Fail(Errorf("dial unix %s: %s", path.c_str(), peer.error().Message().c_str()));
    if (*peer != ::geteuid()) {
        return Fail(Errorf("dial unix %s: the socket belongs to another user (uid %u), not sent", path.c_str(),
                           static_cast<unsigned>(*peer)));
    }
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a listener that has just closed must not end this process.
        const ssize_t n = ::send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(OSError("write unix", path, errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
}

OwnUserAcceptor::OwnUserAcceptor(int listener) : listener_(listener), reserve_(openReserve()) {}

OwnUserAcceptor::Outcome OwnUserAcceptor::Accept(UniqueFd& conn) {
    // Taken back once the connection it made room for is gone.
    if (!reserve_) reserve_ = openReserve();
    conn = UniqueFd(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn && (errno == EMFILE || errno == ENFILE) && reserve_) {
        reserve_.reset();
        conn = UniqueFd(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    }
    if (!conn) {
        const int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return Outcome::kExhausted;
        // Nothing waiting, the client went away first, or a signal interrupted the call.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) {
            return Outcome::kNone;
        }
        return Outcome::kBroken;
    }
    if (auto peer = PeerUID(conn.get()); !peer || *peer != ::geteuid()) {
        conn.reset();
        return Outcome::kRefused;
    }
    return Outcome::kAccepted;
}

}  // namespace orvane::base
