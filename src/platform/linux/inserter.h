// Text insertion into the focused application: the dictation put on the clipboard
// and pasted with the application's paste key (or typed), and the user's own
// clipboard kept safe around it. The algorithm is the display server's business
// only through two seams, so that each back end plugs in its own clipboard and key
// sender:
// - the user's clipboard is read when a recording starts (the user speaks for
//   seconds, a slow owner has time), and read again before the paste only when it
//   changed meanwhile;
// - the dictation is offered while the paste is on its way, and the user's content
//   comes back once the target has fetched the dictation (the fetch is also the
//   best evidence that the paste arrived), never before the user's delay, and
//   after a fallback when nothing fetches at all;
// - a paste whose arrival cannot be confirmed never costs the user's clipboard;
// - at the end the clipboard is handed to the desktop's clipboard manager rather
//   than emptied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/accessibility.h"
#include "platform/linux/focused_app.h"
#include "platform/linux/insertion_rules.h"
#include "platform/platform.h"

namespace orvane::platform::desktop {

// What another program offered on the clipboard: one target of each family it
// offered (text, rich text, an image, a file list), with its data. The clipboard
// offers the family's other targets again by conversion.
struct ClipboardSnapshot {
    struct Item {
        std::string target;  // the target's name, such as "image/png"
        std::string type;    // the data's type as the owner answered it
        int format = 8;      // bits per item: 8, 16 or 32
        std::vector<unsigned char> data;
    };
    std::vector<Item> items;  // empty: the clipboard was empty
};

// Who holds the clipboard: equal stamps mean the content has not changed.
struct ClipboardOwner {
    uint64_t owner = 0;  // the owner's identity, 0 for none
    uint64_t since = 0;  // when it took the clipboard
    bool operator==(const ClipboardOwner&) const = default;
};

// The clipboard as insertion uses it. Thread-safe: any thread may call; the
// notifications may come on any thread, never while a call is waiting on them.
class InsertionClipboard {
public:
    struct Listener {
        // A requestor fetched a text target of the offer ownership; requestor is its
        // process, 0 when unknown.
        std::function<void(uint64_t ownership, int64_t requestor)> fetched;
        // The offer ownership is no longer the clipboard's content.
        std::function<void(uint64_t ownership)> lost;
    };
    virtual ~InsertionClipboard() = default;

    // Set once, before any other call.
    virtual void SetListener(Listener listener) = 0;
    virtual ClipboardOwner Owner() = 0;
    // Starts reading the current content; done gets the owner as the reading began
    // and the content, once, on any thread. It may never come for an owner that
    // does not answer.
    virtual void TakeSnapshot(std::function<void(ClipboardOwner, ClipboardSnapshot)> done) = 0;
    // Offers text, with the password-manager hint when secret. A positive ownership
    // number, or 0 when the clipboard could not be taken.
    virtual uint64_t SetText(const std::string& text, bool secret) = 0;
    // Offers the snapshot again (or empties the clipboard for an empty one) if the
    // clipboard still holds the offer ownership; false when it did not.
    virtual bool Restore(uint64_t ownership, ClipboardSnapshot snapshot) = 0;
    // Hands what we offer to the clipboard manager, so that it outlives us.
    virtual void HandOver() = 0;
};

// Synthetic keys into the focused application. Thread-safe.
class KeySender {
public:
    virtual ~KeySender() = default;
    virtual FocusedApp Focused() = 0;
    // Sends the paste chord; TypeText sends nothing.
    virtual void Paste(PasteMethod method) = 0;
    // Whether Type can send any text. A sender that cannot (the desktop drops every
    // keysym its layout lacks) only pastes: the text then goes by the clipboard.
    virtual bool CanType() { return true; }
    // Whether keys reach the desktop now. A sender waiting for the user's consent,
    // or refused it, sends none: the dictation is left on the clipboard meanwhile.
    virtual bool Available() { return true; }
    // Types UTF-8 text; returns how many bytes of it were typed (all unless the
    // application stopped answering).
    virtual size_t Type(std::string_view text) = 0;
};

// Text straight into the focused field, through the desktop's input method: exact
// Unicode, no keys, no clipboard. It reaches only a field that takes text this
// way (its application enabled its text input for it). Thread-safe.
class FieldInput {
public:
    enum class Outcome {
        NotTaken,     // nothing was sent: no field takes text this way now
        Arrived,      // the field's text changed (or the field tells nothing of its text)
        Unconfirmed,  // sent, and the field's text did not change in time
    };
    virtual ~FieldInput() = default;
    virtual Outcome Commit(std::string_view text) = 0;
    // The focused field's context from the text it reports around its caret
    // (AppName left empty); nullopt when no field reports one. A password field
    // reports one that is not available.
    virtual std::optional<platform::CursorContext> Context() = 0;
};

// How long an application may take to let the field input reach its field, and to
// show the text arrived there.
struct FieldInputBounds {
    std::chrono::milliseconds activation{50};
    std::chrono::milliseconds arrival{2000};
};

// The program's bounds of insertion.
struct InsertionBounds {
    // How long a paste waits for the focused field's text from before it (the
    // paste is not held up longer); how long a paste into a readable field has to
    // arrive there or fetch the selection before it counts as not arrived; how long
    // the user's clipboard owner may take to hand its content over, from the start
    // of the recording (past that the clipboard is not restored).
    std::chrono::milliseconds fieldProbe{30};
    std::chrono::milliseconds arrival{2000};
    std::chrono::milliseconds snapshot{500};
};

// How long the paste keystroke waits after the clipboard is written.
inline constexpr auto kPasteWait = std::chrono::milliseconds(12);
// After the target's first fetch, how long the dictation stays for its other
// requests; and when nothing fetches, how long it stays at most.
inline constexpr auto kFetchGrace = std::chrono::milliseconds(100);
inline constexpr auto kRestoreFallback = std::chrono::seconds(5);

// The user's restore delay: 160 ms for 50 ms or less. The least time the dictation
// stays on the clipboard after the paste.
std::chrono::milliseconds RestoreDelay(int64_t restoreDelayMs);

// Thread-safe; owns the worker that restores clipboards when they are due.
class Inserter {
public:
    // keys is null when synthetic keys cannot be sent (then nothing is pasted);
    // field is null where the desktop has no input method for the program.
    Inserter(InsertionClipboard& clipboard, KeySender* keys, FieldInput* field, Accessibility& accessibility,
             InsertionBounds bounds);
    ~Inserter();
    Inserter(const Inserter&) = delete;
    Inserter& operator=(const Inserter&) = delete;

    // A recording started: the user's clipboard is read now, while they speak.
    void RecordingStarted();
    // InjectText of the Platform. The field's input method goes first, unless
    // viaKeys (the self-test's paste and typing): a committed text counts as typed.
    InjectResult Insert(const std::string& text, bool autoPaste, bool restoreClipboard, int64_t restoreDelayMs,
                        bool keystrokeFallback, bool viaKeys = false);
    // CopyToClipboard of the Platform: remembered by clipboard managers.
    bool Copy(const std::string& text);
    // The program ends: waiting restores happen now, and the clipboard goes to the
    // clipboard manager. Later restores are not made.
    void Finish();
    // Restores waiting for their time, or being made.
    size_t PendingRestores();

private:
    using Clock = std::chrono::steady_clock;
    struct Prepared;
    struct Pending;

    InjectResult type(const std::string& text);
    InjectResult leaveForTheUser(const std::string& text, bool restoreClipboard, int64_t restoreDelayMs);
    std::optional<ClipboardSnapshot> userContent();
    bool confirmArrival(const std::optional<FieldState>& before, Clock::time_point pasted);
    void onFetched(uint64_t ownership, int64_t requestor);
    void onLost(uint64_t ownership);
    void restoreWhenDue(std::stop_token stop);

    InsertionClipboard& clipboard_;
    KeySender* const keys_;
    FieldInput* const field_;
    Accessibility& accessibility_;
    const InsertionBounds bounds_;

    std::mutex mu_;
    std::condition_variable_any changed_;
    std::shared_ptr<Prepared> prepared_;  // the snapshot of the recording in progress
    std::list<Pending> pending_;
    size_t restoring_ = 0;     // restores taken off pending_ and not yet made
    uint64_t generation_ = 0;  // counts the changes of pending_, for the worker
    // The paste being confirmed: its offer, when it was sent, its target's process
    // (0 for any), and its first fetch.
    uint64_t watched_ = 0;
    Clock::time_point watchedSince_{};
    int64_t watchedFrom_ = 0;
    bool watchedFetched_ = false;
    bool finished_ = false;
    std::jthread worker_;  // last: it uses everything above
};

}  // namespace orvane::platform::desktop
