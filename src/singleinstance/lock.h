// Single-instance lock: one running instance per data folder. The holder keeps an
// exclusive advisory lock on "orvane.lock" in the data folder and listens on a
// Unix-domain socket; a later start finds the lock taken and asks the holder, over
// that socket, to show its dashboard.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::singleinstance {

// Called on a connection worker when another start asks for the dashboard; it runs
// outside every lock of this module and may take as long as it needs.
using FocusHandler = std::function<void()>;

// Longest socket path kept in the data folder; longer ones move to the temporary folder.
inline constexpr size_t kMaxSocketPathLength = 98;

// The one request of the hand-off protocol: sent without terminator, then the
// connection is closed. There is no reply.
inline constexpr std::string_view kOpenDashboardRequest = "open_dashboard";

// The socket of dataDir (taken exactly as passed in): dataDir joined with "ov.sock"
// when that is at most kMaxSocketPathLength bytes, else "ov-" + 12 hex digits of the
// SHA-256 of dataDir + ".sock" in the user's runtime folder (base::RuntimeDir), never
// in a folder shared with other users.
std::string socketPath(std::string_view dataDir);

struct Acquired;

// A held instance lock, or an absent one (default-constructed or moved from), on
// which every method does nothing. Owns the lock file, the listener and the worker
// threads that serve hand-off requests; all of them end in Release, which the
// destructor (and a move assignment over a held lock) runs. SetFocusHandler and
// Release may be called from any thread; Release waits for a focus handler that is
// running, so the handler itself must not release the lock.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Replaces the focus handler; a request served afterwards calls the new one.
    void SetFocusHandler(FocusHandler onFocus);

    // Idempotent: stops the listener and joins its workers (a request being served
    // finishes first), removes the socket file, unlocks and closes the lock file. The
    // lock file stays on disk.
    void Release();

private:
    struct State;
    explicit Lock(std::unique_ptr<State> state);
    friend base::Expected<Acquired> Acquire(const std::string& dataDir, FocusHandler onFocus);

    std::unique_ptr<State> state_;
};

// What Acquire found: the lock and acquired == true, or an absent lock and
// acquired == false when another holder has it.
struct Acquired {
    Lock lock;
    bool acquired = false;
};

// Takes the lock of dataDir, creating the folder (0700) and the lock file (0600) as
// needed, writes this process's id into the lock file, replaces a socket file left by
// an instance that ended without Release and starts listening for hand-off requests
// (served with a 1 s read deadline each, from this user's processes only). A socket
// that cannot be listened on leaves the lock held without hand-off. A data folder of
// another user, or one that others may write to, is refused, and a symbolic link in
// place of the lock file is never followed. Errors: "empty dataDir" for a blank
// dataDir, "unsafe data folder: <reason>" (base::CheckPrivateFolder), else "mkdir
// <path>: ...", "open <path>: ..." or "flock <path>: ..." with the system's text.
base::Expected<Acquired> Acquire(const std::string& dataDir, FocusHandler onFocus);

// Asks the holder of dataDir's lock to show its dashboard. Errors:
// "dial unix <path>: ..." when no connection is made within 1 s or the socket
// belongs to another user, or "write unix <path>: ..." when the request cannot be sent.
base::Expected<void> NotifyRunning(const std::string& dataDir);

}  // namespace orvane::singleinstance
