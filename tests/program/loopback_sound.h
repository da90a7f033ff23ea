// The test command's sound server, reached over loopback TCP by programs of another
// user, who cannot enter the server's private folder: while the object lives, the
// server also listens on a free loopback port (anonymous clients allowed) and
// PULSE_SERVER names that port.
#pragma once

#include <optional>
#include <string>

namespace orvane::program::testing {

class LoopbackSound {
public:
    // PULSE_SERVER names the server; Error() says why it could not listen.
    LoopbackSound();
    // Stops listening and points PULSE_SERVER back at the server's own address.
    ~LoopbackSound();
    LoopbackSound(const LoopbackSound&) = delete;
    LoopbackSound& operator=(const LoopbackSound&) = delete;

    bool Ok() const { return !module_.empty(); }
    const std::string& Error() const { return error_; }

private:
    std::string module_;
    std::optional<std::string> saved_;
    std::string error_;
};

}  // namespace orvane::program::testing
