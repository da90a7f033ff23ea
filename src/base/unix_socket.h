// Unix-domain stream sockets between the programs of one user: the control socket
// and the single-instance socket share their client side and their accept step.
// Plain functions and one small type; any thread.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace orvane::base {

// The socket address of path; none when the path does not fit (with its terminator).
std::optional<sockaddr_un> UnixAddress(const std::string& path);

// Connects to the socket at path (waiting at most 1 s, a full accept queue
// included), refuses one that another user made, and writes bytes. Errors:
// "dial unix <path>: <reason>", "dial unix <path>: the socket belongs to another user
// (uid <n>), not sent", or "write unix <path>: <reason>".
Expected<void> SendToOwnSocket(const std::string& path, std::string_view bytes);

// Accepts, on a listening socket, the connections of this user's own programs;
// others are closed unread. It keeps one spare descriptor, given up for the moment
// every descriptor is taken elsewhere, so that one waiting connection still gets in.
// Used by the one thread that serves the listener.
class OwnUserAcceptor {
public:
    // listener stays the caller's and must be non-blocking.
    explicit OwnUserAcceptor(int listener);

    enum class Outcome {
        kAccepted,   // conn holds a connection of this user, non-blocking
        kRefused,    // another user's connection, closed
        kNone,       // nothing waiting, or a failure that passes: wait for the listener again
        kExhausted,  // out of descriptors or memory: pause before waiting again
        kBroken,     // the listener itself failed
    };
    Outcome Accept(UniqueFd& conn);

private:
    const int listener_;
    UniqueFd reserve_;
};

}  // namespace orvane::base
