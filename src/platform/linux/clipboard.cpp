/*
 * Reading and offering the CLIPBOARD selection are two separate paths here. TakeSnapshot asks the
 * owner for its target list, then for each wanted target's data, and gathers the answers in a
 * heap-allocated job that hands the result to its callback and deletes itself. SetText and Restore
 * both go through offer, which stores the content in one member and registers getFunc to serve it
 * when a program pastes. The owned flag and the ownership counter tie an offer to its number, and
 * Holds checks both before it asks the display.
 */
#include "platform/linux/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace orvane::platform::desktop {

namespace {

// Targets that describe the selection rather than hold its content; the toolkit
// answers them itself for whatever we offer.
constexpr std::array<std::string_view, 8> kMetaTargets{
    "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "_GTK_TEXT_BUFFER_CONTENTS"};

// The info numbers of the text offer: the text targets share one, the hint has its own.
constexpr unsigned kTextInfo = 0;
constexpr unsigned kHintInfo = 1;

// gdk_atom_name returns a newly allocated string, so it is copied and freed here; a null name
// becomes an empty string.
std::string atomName(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// One snapshot in progress. Each item keeps the place of its target in the request, whatever order
// the answers arrive in, and a slot left without a value marks a target that could not be read.
struct SnapshotJob {
    std::function<void(ClipboardSnapshot)> done;
    std::vector<std::optional<ClipboardSnapshot::Item>> items;
    size_t waiting = 0;

    void finish() {
        ClipboardSnapshot snapshot;
        for (auto& item : items) {
            if (item) snapshot.items.push_back(std::move(*item));
        }
        done(std::move(snapshot));
        // The job must come from new, and nothing may touch it once finish has been called.
        delete this;
    }
};

// Tells one answer which slot it fills; the content callback deletes it after use.
struct ContentRequest {
    SnapshotJob* job;
    size_t index;
};

}  // namespace

Clipboard::Clipboard()
    : clipboard_(gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD)),
      owner_(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
    // GTK wants a GObject as owner and this class is not one, so the callbacks find their way back
    // to the player of that role through this key.
    g_object_set_data(owner_, "orvane-clipboard", this);
    // The toolkit creates its hidden clipboard window on first use, and with it (the
    // process's first widget) loads its style: a second or more on a loaded machine.
    // Done now, that cost never eats into the bounded wait of the first snapshot,
    // which would otherwise give up and lose the clipboard a dictation replaces.
    gtk_clipboard_request_targets(
        clipboard_, [](GtkClipboard*, GdkAtom*, gint, gpointer) {}, nullptr);
}

Clipboard::~Clipboard() {
    // Clearing comes first, while clearFunc can still look up this object; once the key is null, a
    // late callback finds nothing and returns.
    if (owned_) gtk_clipboard_clear(clipboard_);
    g_object_set_data(owner_, "orvane-clipboard", nullptr);
    g_object_unref(owner_);
}

void Clipboard::TakeSnapshot(std::function<void(ClipboardSnapshot)> done) {
    auto* job = new SnapshotJob{std::move(done), {}, 0};
    gtk_clipboard_request_targets(
        clipboard_,
        [](GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
            auto* job = static_cast<SnapshotJob*>(data);
            std::vector<GdkAtom> wanted;
            for (gint i = 0; i < count; ++i) {
                const std::string name = atomName(atoms[i]);
                if (std::find(kMetaTargets.begin(), kMetaTargets.end(), name) == kMetaTargets.end()) {
                    wanted.push_back(atoms[i]);
                }
            }
            // Also reached when the target request fails, since a count of zero or less skips the
            // loop; the caller then gets an empty snapshot.
            if (wanted.empty()) {
                job->finish();
                return;
            }
            job->items.resize(wanted.size());
            // The full count is set before the first request, so an answer that arrives during the
            // loop cannot bring it to zero early. With three targets it goes 3, 2, 1, 0, and only
            // the last answer finishes the job.
            job->waiting = wanted.size();
            for (size_t i = 0; i < wanted.size(); ++i) {
                gtk_clipboard_request_contents(
                    clipboard, wanted[i],
                    [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
                        auto* request = static_cast<ContentRequest*>(data);
                        SnapshotJob* job = request->job;
                        const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
                        // A negative length means the read failed and the slot stays empty; a
                        // length of zero is a valid item with no bytes.
                        if (length >= 0) {
                            const guchar* bytes = gtk_selection_data_get_data(selection);
                            job->items[request->index] = ClipboardSnapshot::Item{
                                atomName(gtk_selection_data_get_target(selection)),
                                atomName(gtk_selection_data_get_data_type(selection)),
                                gtk_selection_data_get_format(selection),
                                std::vector<unsigned char>(bytes, bytes + length),
                            };
                        }
                        delete request;
                        if (--job->waiting == 0) job->finish();
                    },
                    new ContentRequest{job, i});
            }
        },
        job);
}

void Clipboard::getFunc(GtkClipboard*, GtkSelectionData* data, unsigned info, void* owner) {
    auto* self = static_cast<Clipboard*>(g_object_get_data(G_OBJECT(owner), "orvane-clipboard"));
    if (self == nullptr) return;
    if (const auto* text = std::get_if<ClipboardText>(&self->content_)) {
        // The hint's value is sent as 8-bit data without its terminating null: 6 bytes for
        // "secret".
        if (info == kHintInfo) {
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(kPasswordManagerSecret),
                                   static_cast<gint>(std::string_view(kPasswordManagerSecret).size()));
        } else {
            // GTK encodes the text for whichever text target was requested.
            gtk_selection_data_set_text(data, text->text.c_str(), static_cast<gint>(text->text.size()));
        }
        return;
    }
    const auto& snapshot = std::get<ClipboardSnapshot>(self->content_);
    // For a snapshot, info is the item's index: with text/html and image/png offered, a request
    // for image/png arrives with info 1 and gets items[1].
    if (info >= snapshot.items.size()) return;
    const auto& item = snapshot.items[info];
    // The reply carries the type the first owner gave, which may differ from the target, as when
    // TEXT is answered as UTF8_STRING.
    gtk_selection_data_set(data, gdk_atom_intern(item.type.c_str(), FALSE), item.format, item.data.data(),
                           static_cast<gint>(item.data.size()));
}

void Clipboard::clearFunc(GtkClipboard*, void* owner) {
    auto* self = static_cast<Clipboard*>(g_object_get_data(G_OBJECT(owner), "orvane-clipboard"));
    // The content stays in place; only the flag drops, which is enough for Holds to refuse.
    if (self != nullptr) self->owned_ = false;
}

uint64_t Clipboard::offer(const std::vector<std::string>& targets,
                          std::variant<ClipboardText, ClipboardSnapshot> content, bool textTargets) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (textTargets) gtk_target_list_add_text_targets(list, kTextInfo);
    for (size_t i = 0; i < targets.size(); ++i) {
        // The meaning of info depends on the content: beside text targets each extra one is the
        // hint, otherwise it is the position in targets, so their order must match the snapshot's
        // items.
        gtk_target_list_add(list, gdk_atom_intern(targets[i].c_str(), FALSE), 0,
                            textTargets ? kHintInfo : static_cast<guint>(i));
    }
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // The content is in place before the toolkit may ask for it.
    content_ = std::move(content);
    const bool taken = gtk_clipboard_set_with_owner(clipboard_, entries, static_cast<guint>(count), &Clipboard::getFunc,
                                                    &Clipboard::clearFunc, owner_) != FALSE;
    gtk_target_table_free(entries, count);
    // Written after the call, so its result overrides anything clearFunc stored meanwhile. A
    // refusal leaves the counter alone, yet older numbers fail in Holds because the flag is false.
    owned_ = taken;
    if (!taken) return 0;
    return ++ownership_;
}

uint64_t Clipboard::SetText(const std::string& text, bool secret) {
    std::vector<std::string> extra;
    if (secret) extra.emplace_back(kPasswordManagerHint);
    return offer(extra, ClipboardText{text, secret}, true);
}

bool Clipboard::Holds(uint64_t ownership) {
    // A newer offer of our own also ends an older number: after offers 3 and 4, Holds(3) is false.
    if (ownership == 0 || ownership != ownership_ || !owned_) return false;
    // The toolkit hears of a new owner only when its event arrives; the server knows now.
    return gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD) != nullptr;
}

uint64_t Clipboard::Restore(ClipboardSnapshot snapshot) {
    if (snapshot.items.empty()) {
        gtk_clipboard_clear(clipboard_);
        owned_ = false;
        ++ownership_;
        return 0;
    }
    std::vector<std::string> targets;
    // The names are copied out before the snapshot is moved into the offer, in item order, as
    // getFunc's indexing needs.
    for (const auto& item : snapshot.items) targets.push_back(item.target);
    return offer(targets, std::move(snapshot), false);
}

}  // namespace orvane::platform::desktop
