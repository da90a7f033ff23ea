#include "program/loopback_sound.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/command.h"

namespace orvane::program::testing {

namespace {

// A port on loopback that nothing listens on right now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

LoopbackSound::LoopbackSound() {
    const char* pulse = std::getenv("PULSE_SERVER");
    if (pulse == nullptr || *pulse == '\0') {
        error_ = "PULSE_SERVER is not set: no sound server to record from";
        return;
    }
    const int port = freePort();
    if (port == 0) {
        error_ = "no free port on loopback";
        return;
    }
    auto loaded = orvane::testing::runCommand(
        "pactl load-module module-native-protocol-tcp auth-anonymous=1 listen=127.0.0.1 port=" + std::to_string(port));
    if (loaded.status != 0) {
        error_ = "the sound server does not listen on loopback: " + loaded.out;
        return;
    }
    module_ = loaded.out.substr(0, loaded.out.find_first_of('\n'));
    saved_ = pulse;
    ::setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

LoopbackSound::~LoopbackSound() {
    // Through the loopback port itself: its anonymous clients may do this too.
    if (!module_.empty())
        (void)orvane::testing::runCommand("pactl unload-module " + orvane::testing::shellQuote(module_));
    if (saved_) ::setenv("PULSE_SERVER", saved_->c_str(), 1);
}

}  // namespace orvane::program::testing
