#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace orvane::testing {

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
    Stop();
}

void LoopbackServer::Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void LoopbackServer::Start(const std::string& host) {
    host_ = host;
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port on " + host);
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server whose accept loop has begun; waiting here keeps a
    // quickly destroyed server from being left listening with its thread unjoinable.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(const std::string& path) const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + host + ":" + std::to_string(port_) + path;
}

std::string UnusedPortURL(const std::string& path) {
    // Binding port 0 and closing again yields a port the system just handed out
    // and nothing listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot reserve a loopback port");
    }
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
}

}  // namespace orvane::testing
