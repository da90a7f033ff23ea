// The CLIPBOARD selection, held through GTK. Before a dictation is pasted, every
// target the current owner offers (text, rich text, images, file lists, anything)
// is read into a snapshot; the dictated text is then offered with a marker target
// that clipboard managers honour to leave it out of their history; after the paste
// the snapshot is offered again, unless another program took the clipboard since.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

typedef struct _GtkClipboard GtkClipboard;
typedef struct _GObject GObject;
typedef struct _GtkSelectionData GtkSelectionData;

namespace orvane::platform::desktop {

// What another program offered on the clipboard: each target with its data.
struct ClipboardSnapshot {
    struct Item {
        std::string target;  // the target's name, such as "image/png"
        std::string type;    // the data's type as the owner answered it
        int format = 8;      // bits per item: 8, 16 or 32
        std::vector<unsigned char> data;
    };
    std::vector<Item> items;  // empty: the clipboard was empty
};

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
    Clipboard();
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    // Reads every target of the current owner; done gets the snapshot once all have
    // answered (targets whose data cannot be read are left out). done is called
    // through the main loop, also when the owner never answers (after the toolkit's
    // own timeout), so a caller that cannot wait that long must stop caring.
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

private:
    static void getFunc(GtkClipboard*, GtkSelectionData* data, unsigned info, void* owner);
    static void clearFunc(GtkClipboard*, void* owner);
    uint64_t offer(const std::vector<std::string>& targets, std::variant<ClipboardText, ClipboardSnapshot> content,
                   bool textTargets);

    GtkClipboard* clipboard_;
    GObject* owner_;  // the GObject GTK knows our offers by
    std::variant<ClipboardText, ClipboardSnapshot> content_;
    uint64_t ownership_ = 0;
    bool owned_ = false;
};

}  // namespace orvane::platform::desktop
