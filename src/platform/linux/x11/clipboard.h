// The CLIPBOARD selection, held through GTK: the clipboard of insertion on X11.
// A snapshot reads one target of each family the current owner offers (text, rich
// text, an image, a file list): an owner that encodes on demand takes its time
// for every target, and the family's other targets are offered again by
// conversion (every text target from the text, every image format the toolkit
// writes from the image, both file-list forms from either). The dictated text is
// offered with a marker target that clipboard managers honour to leave it out of
// their history. Requests for our text targets are reported as fetches, with the
// requestor's process: the paste arrived at its target.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/inserter.h"

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GtkClipboard GtkClipboard;
typedef struct _GObject GObject;
typedef struct _GtkSelectionData GtkSelectionData;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkTargetList GtkTargetList;

namespace orvane::platform::desktop {

class MainThread;

// Dictated or copied text as the clipboard offers it.
struct ClipboardText {
    std::string text;
    bool secret = false;  // offered with the password-manager hint
};

// The target that tells clipboard managers to skip an entry, and its value.
inline constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";
inline constexpr const char* kPasswordManagerSecret = "secret";

// Lives on the main thread (after the toolkit is initialised); every call is made
// there, and every callback runs there.
class Clipboard {
public:
    // The CLIPBOARD of display (an X11 one, not owned), or of the toolkit's own
    // display when null.
    explicit Clipboard(GdkDisplay* display = nullptr);
    // Leaves the clipboard as it is: what we offer is the user's, or theirs to paste.
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    // Called on fetches of our text and when an offer of ours is replaced.
    void SetListener(InsertionClipboard::Listener listener) { listener_ = std::move(listener); }

    // The owner's window and the time it took the clipboard.
    ClipboardOwner Owner();

    // Reads one target per family of the current owner; done gets the snapshot
    // once all have answered (targets whose data cannot be read are left out). Our
    // own offer is copied at once. Otherwise done is called through the main loop,
    // also when the owner never answers (after the toolkit's own timeout), so a
    // caller that cannot wait that long must stop caring.
    void TakeSnapshot(std::function<void(ClipboardSnapshot)> done);

    // Offers text as the clipboard's content, with the password-manager hint when
    // secret. Returns a positive ownership number, or 0 when the selection could not
    // be taken.
    uint64_t SetText(const std::string& text, bool secret);

    // Whether the clipboard still holds what the SetText or Restore that returned
    // ownership put there: no other program has taken it since.
    bool Holds(uint64_t ownership);

    // Offers the snapshot again, or empties the clipboard for an empty snapshot.
    // Returns the new ownership number (0 when emptied or refused).
    uint64_t Restore(ClipboardSnapshot snapshot);

    // Asks the clipboard manager (the CLIPBOARD_MANAGER protocol), if one runs, to
    // take over what we offer; returns once it has, or has given up.
    void HandOver();

private:
    static void getFunc(GtkClipboard*, GtkSelectionData* data, unsigned info, void* owner);
    static void clearFunc(GtkClipboard*, void* owner);
    friend struct ClipboardEvents;
    void answer(GtkSelectionData* data, unsigned info);
    uint64_t offer(GtkTargetList* list, std::variant<ClipboardText, ClipboardSnapshot> content);

    GdkDisplay* const display_;
    GtkClipboard* clipboard_;
    GObject* owner_;  // the GObject GTK knows our offers by
    std::variant<ClipboardText, ClipboardSnapshot> content_;
    GdkPixbuf* image_ = nullptr;  // the offered snapshot's image, decoded for its other formats
    InsertionClipboard::Listener listener_;
    uint64_t ownership_ = 0;
    // The targets asked for by the requests the toolkit has yet to answer, and the
    // requestors' processes.
    std::deque<std::pair<unsigned long, int64_t>> requests_;
    unsigned long clipboardAtom_ = 0;
    int fixesEvent_ = -1;      // the XFixes selection-change event type, -1 without XFixes
    uint64_t ownerSince_ = 0;  // the server time of the last change of owner seen
    bool owned_ = false;
};

// The clipboard seam of insertion on X11: a Clipboard reached through the main thread.
class X11Clipboard final : public InsertionClipboard {
public:
    // Made on the main thread; display as for Clipboard.
    explicit X11Clipboard(MainThread& main, GdkDisplay* display = nullptr);
    ~X11Clipboard() override;

    void SetListener(Listener listener) override;
    ClipboardOwner Owner() override;
    void TakeSnapshot(std::function<void(ClipboardOwner, ClipboardSnapshot)> done) override;
    uint64_t SetText(const std::string& text, bool secret) override;
    bool Restore(uint64_t ownership, ClipboardSnapshot snapshot) override;
    void HandOver() override;

private:
    MainThread& main_;
    std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace orvane::platform::desktop
