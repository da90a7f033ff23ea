// The control socket: the running instance takes one-word trigger commands on a
// Unix-domain socket, so that a desktop shortcut or a script can drive dictation
// where no global key can be read ("orvane --ipc down", then "orvane --ipc up").
// "down" and "up" are a press and a release of the trigger key, "cancel" a forced
// cancel; they reach the core through the platform's event delivery, exactly as the
// input monitor's events do. Anything else is ignored. There is no reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/dispatcher.h"

namespace orvane::server {

inline constexpr std::string_view kIPCSocketName = "orvane.sock";
// The reason a "cancel" command gives the forced cancel.
inline constexpr const char* kIPCCancelReason = "ipc_cancel";

// "orvane.sock" in the user's runtime folder (base::RuntimeDir: XDG_RUNTIME_DIR, else
// a private "orvane-<uid>" folder in the temporary folder).
std::string IPCSocketPath();

// Connects to path (waiting at most 1 s), writes command byte for byte and closes.
// A socket made by another user is refused before anything is sent. Errors: "dial
// unix <path>: <reason>" (among them "the socket belongs to another user (uid <n>),
// not sent") or "write unix <path>: <reason>".
base::Expected<void> SendIPC(const std::string& path, std::string_view command);

// A listening control socket. One thread serves every connection without blocking:
// a command ends at a newline or when the client closes, is at most 64 bytes, and a
// client that has not finished within 1 s is dropped without effect. Close may be
// called from any thread but a dispatcher callback; the destructor runs it.
class IPCListener {
public:
    ~IPCListener();
    IPCListener(const IPCListener&) = delete;
    IPCListener& operator=(const IPCListener&) = delete;

    const std::string& Path() const;

    // Stops serving, drops open connections and removes the socket file (when it is
    // still this listener's). Idempotent.
    void Close();

    struct State;

private:
    explicit IPCListener(std::unique_ptr<State> state);
    friend base::Expected<std::unique_ptr<IPCListener>> ListenIPC(const std::string& path,
                                                                  platform::Dispatcher& events);

    std::unique_ptr<State> state_;
};

// Listens on path with mode 0600 and delivers commands to events, which must outlive
// the listener. The folder of path is made (0700) where missing and must be private
// to this user (base::MakePrivateFolder); connections of other users are dropped
// unread. A socket file left by an instance that is gone is replaced; one that
// a running instance answers on is left alone. Errors: "listen unix <path>: address
// already in use" for a live socket or a file of another kind, else
// "<op> unix <path>: <reason>" from the system.
base::Expected<std::unique_ptr<IPCListener>> ListenIPC(const std::string& path, platform::Dispatcher& events);

}  // namespace orvane::server
