#include "support/loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace orvane::testing {

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void LoopbackServer::Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server whose accept loop has begun; waiting here keeps a
    // quickly destroyed server from being left listening with its thread unjoinable.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace orvane::testing
