// Keys (and, on GNOME, the clipboard) on desktops that keep them to themselves:
// a keyboard-only session of the desktop portal's RemoteDesktop interface, opened
// once and kept for the object's life. The user consents once: the session asks to
// persist, and the restore token the desktop gives back is kept in a private file of
// the data folder, so later starts (and later objects) reuse it without a dialog.
// Keys are named by keysym. They go through libei (ConnectToEIS) where that library
// can be loaded, else through the portal's Notify calls; one path per session, as
// the desktop refuses Notify calls once EIS is connected.
//
// What a session cannot do: type text. The desktops drop keysyms their layout
// lacks, so text goes by the clipboard and one paste chord.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/linux/portal/portal_call.h"

namespace orvane::platform::desktop {

struct RemoteDesktopOptions {
    // The session bus's address; empty for the session's own.
    std::string busAddress{};
    // Registered with the portal first; a desktop file of that name must exist.
    std::string appId{"org.brenwick.orvane"};
    // The file that keeps the restore token (in the program's data folder).
    std::filesystem::path tokenFile{};
    // Asks for the desktop's clipboard with the session (GNOME's Clipboard portal).
    bool clipboard = false;
    // The libei library tried for ConnectToEIS; empty: the Notify calls only.
    std::string libei{"libei.so.1"};
};

// Where the session stands. The texts of the failed states are the user's.
enum class RemoteDesktopState {
    Starting,     // waiting for the desktop, or for the user's answer in its dialog
    Running,      // keys can be sent
    Refused,      // the user did not allow it ("consent missing")
    Unavailable,  // no portal, no remote desktop in it, or it failed
    Closed,       // the desktop ended the running session ("consent withdrawn"), or its portal stopped
};

struct RemoteDesktopStatus {
    RemoteDesktopState state = RemoteDesktopState::Starting;
    std::string message;     // why, for every state but Starting and Running
    std::string tokenError;  // the restore token could not be kept: consent is asked again next time
    bool eis = false;        // keys go through libei
    bool clipboard = false;  // the desktop enabled its clipboard for the session
};

// One key going down or up, by keysym.
struct KeysymEvent {
    uint32_t keysym = 0;
    bool press = false;
};

// The session's status texts.
inline constexpr const char* kRemoteDesktopRefused =
    "The desktop's permission to paste was not given: dictations are copied, to paste by hand.";
inline constexpr const char* kRemoteDesktopClosed =
    "The desktop withdrew the permission to paste: dictations are copied, to paste by hand.";
inline constexpr const char* kRemoteDesktopMissing = "This desktop offers no remote desktop portal for pasting.";
inline constexpr const char* kRemoteDesktopPortalStopped =
    "The desktop portal stopped: dictations are copied, to paste by hand, until Orvane starts again.";

// Owns a thread with a GLib main context and a private bus connection. Thread-safe.
class RemoteDesktop {
public:
    explicit RemoteDesktop(RemoteDesktopOptions options);
    ~RemoteDesktop();
    RemoteDesktop(const RemoteDesktop&) = delete;
    RemoteDesktop& operator=(const RemoteDesktop&) = delete;

    // Waits until the session runs (or failed, or the timeout passed); the status then.
    RemoteDesktopStatus WaitStarted(std::chrono::milliseconds timeout);
    RemoteDesktopStatus Status() const;

    // Sends the keys in order and returns once the desktop has them; false when the
    // session is not running or the desktop refused one.
    bool SendKeys(const std::vector<KeysymEvent>& keys);

    // The clipboard of the session (GNOME). Calls the portal's Clipboard method with
    // the session handle put first; fds receives the descriptors of the answer.
    base::Expected<VariantPtr> CallClipboard(const char* method, GVariant* arguments, GUnixFDList** fds = nullptr);
    // The clipboard's signals for this session (SelectionOwnerChanged and
    // SelectionTransfer, with the session handle first), on the session's thread;
    // once it returns, the signals set before are not called any more.
    // The last change of owner before they are set is passed on at once, from the
    // calling thread: the desktop tells the current owner only as the session starts.
    using ClipboardSignal = std::function<void(const std::string& signal, GVariant* parameters)>;
    void SetClipboardSignals(ClipboardSignal signals);

private:
    struct Worker;
    struct Eis;
    struct Job;
    void update(const std::function<void(RemoteDesktopStatus&)>& change);
    // Runs work on the session's thread and waits for it; false when it had not begun
    // in time (it then never runs).
    bool onSession(std::function<void(Worker&)> work);
    void runJobs();

    mutable std::mutex mu_;
    std::condition_variable changed_;
    RemoteDesktopStatus status_;
    std::string session_;                    // the running session's handle, under mu_
    ClipboardSignal clipboardSignals_;       // under mu_; copied before each call
    VariantPtr unheardOwner_;                // under mu_: the owner's change that came before them
    std::deque<std::shared_ptr<Job>> jobs_;  // under mu_: work for the session's thread
    std::unique_ptr<Worker> worker_;
    std::thread thread_;  // last: it uses everything above
};

// The restore token's file: a UUID on one line. A file with anything else counts
// as none.
std::optional<std::string> ReadRestoreToken(const std::filesystem::path& file);
base::Expected<void> WriteRestoreToken(const std::filesystem::path& file, const std::string& token);

}  // namespace orvane::platform::desktop
