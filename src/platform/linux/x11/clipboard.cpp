#include "platform/linux/x11/clipboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/linux/main_thread.h"
#include "platform/linux/x11/x11.h"

namespace orvane::platform::desktop {

namespace {

// The info numbers of the text offer: the text targets share one, the hint has its own.
constexpr unsigned kTextInfo = 0;
constexpr unsigned kHintInfo = 1;

// The snapshot's text is kept as UTF-8 under this target, and offered again as
// every text target.
constexpr std::string_view kTextTarget = "UTF8_STRING";
// Rich text, most to least preferred; each is offered only as itself.
constexpr std::array<std::string_view, 4> kRichTargets{"text/html", "text/rtf", "application/rtf", "text/richtext"};
// The two forms of a file list: GNOME's names the operation ("copy" or "cut") on
// its first line, the URI list has one URI per CRLF-ended line.
constexpr std::string_view kCopiedFiles = "x-special/gnome-copied-files";
constexpr std::string_view kUriList = "text/uri-list";
// Requests whose answer is awaited, at most; older ones were not ours to answer.
constexpr size_t kRememberedRequests = 64;

std::string atomName(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

bool isImage(std::string_view target) {
    return target.starts_with("image/");
}

bool isFileList(std::string_view target) {
    return target == kCopiedFiles || target == kUriList;
}

// A file list in the other form: the operation and the URIs of either.
std::string convertFileList(const ClipboardSnapshot::Item& item, std::string_view wanted) {
    std::string operation = "copy";
    std::vector<std::string> uris;
    std::istringstream lines(std::string(item.data.begin(), item.data.end()));
    std::string line;
    bool first = item.target == kCopiedFiles;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            operation = line;
            first = false;
        } else if (!line.empty() && line.front() != '#') {
            uris.push_back(line);
        }
    }
    std::string out;
    if (wanted == kCopiedFiles) {
        out = operation;
        for (const auto& uri : uris) out += "\n" + uri;
    } else {
        for (const auto& uri : uris) out += uri + "\r\n";
    }
    return out;
}

GdkPixbuf* decodeImage(const std::vector<unsigned char>& data) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, data.data(), data.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image != nullptr) g_object_ref(image);
    } else {
        (void)gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return image;
}

// A snapshot being read: one slot per family, in a fixed order.
struct SnapshotJob {
    std::function<void(ClipboardSnapshot)> done;
    std::array<std::optional<ClipboardSnapshot::Item>, 4> items;
    size_t waiting = 0;

    void finish() {
        ClipboardSnapshot snapshot;
        for (auto& item : items) {
            if (item) snapshot.items.push_back(std::move(*item));
        }
        done(std::move(snapshot));
        delete this;
    }
    void answered() {
        if (--waiting == 0) finish();
    }
};

struct ContentRequest {
    SnapshotJob* job;
    size_t slot;
};

void readContents(GtkClipboard* clipboard, GdkAtom target, SnapshotJob* job, size_t slot) {
    gtk_clipboard_request_contents(
        clipboard, target,
        [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
            auto* request = static_cast<ContentRequest*>(data);
            const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
            if (length >= 0) {
                const guchar* bytes = gtk_selection_data_get_data(selection);
                request->job->items[request->slot] = ClipboardSnapshot::Item{
                    atomName(gtk_selection_data_get_target(selection)),
                    atomName(gtk_selection_data_get_data_type(selection)),
                    gtk_selection_data_get_format(selection),
                    std::vector<unsigned char>(bytes, bytes + length),
                };
            }
            SnapshotJob* job = request->job;
            delete request;
            job->answered();
        },
        new ContentRequest{job, slot});
}

ClipboardSnapshot::Item textItem(const std::string& text) {
    return {std::string(kTextTarget), std::string(kTextTarget), 8,
            std::vector<unsigned char>(text.begin(), text.end())};
}

}  // namespace

// The toolkit tells of a new owner (the selection-change events of XFixes) when it
// handles the event; seen here as it reads it, the time is known sooner. Requests
// for our offer are seen here too, with the requestor the toolkit keeps to itself.
struct ClipboardEvents {
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<Clipboard*>(data);
        const auto* event = static_cast<const XEvent*>(xevent);
        if (event->type == SelectionRequest && event->xselectionrequest.selection == self->clipboardAtom_) {
            // The toolkit answers it later, without saying who asked.
            const XSelectionRequestEvent& request = event->xselectionrequest;
            GdkDisplay* display = self->display_;
            gdk_x11_display_error_trap_push(display);
            const int64_t process = WindowProcess(request.display, request.requestor);
            gdk_x11_display_error_trap_pop_ignored(display);
            self->requests_.emplace_back(request.target, process);
            if (self->requests_.size() > kRememberedRequests) self->requests_.pop_front();
        }
        if (event->type == self->fixesEvent_) {
            const auto* change = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
            if (change->selection == self->clipboardAtom_) self->ownerSince_ = change->selection_timestamp;
        }
        return GDK_FILTER_CONTINUE;
    }
};

Clipboard::Clipboard(GdkDisplay* display)
    : display_(display != nullptr ? display : gdk_display_get_default()),
      clipboard_(gtk_clipboard_get_for_display(display_, GDK_SELECTION_CLIPBOARD)),
      owner_(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
    g_object_set_data(owner_, "orvane-clipboard", this);
    clipboardAtom_ = gdk_x11_get_xatom_by_name_for_display(display_, "CLIPBOARD");
    int fixesError = 0;
    if (XFixesQueryExtension(GDK_DISPLAY_XDISPLAY(display_), &fixesEvent_, &fixesError)) {
        fixesEvent_ += XFixesSelectionNotify;
    } else {
        fixesEvent_ = -1;
    }
    gdk_window_add_filter(nullptr, &ClipboardEvents::filter, this);
    // The toolkit creates its hidden clipboard window on first use, and with it (the
    // process's first widget) loads its style: a second or more on a loaded machine.
    // Done now, that cost never eats into the bounded wait of the first snapshot,
    // which would otherwise give up and lose the clipboard a dictation replaces.
    gtk_clipboard_request_targets(
        clipboard_, [](GtkClipboard*, GdkAtom*, gint, gpointer) {}, nullptr);
}

Clipboard::~Clipboard() {
    gdk_window_remove_filter(nullptr, &ClipboardEvents::filter, this);
    g_object_set_data(owner_, "orvane-clipboard", nullptr);
    g_object_unref(owner_);
    if (image_ != nullptr) g_object_unref(image_);
}

ClipboardOwner Clipboard::Owner() {
    Display* x = GDK_DISPLAY_XDISPLAY(display_);
    // A round trip: every event the server sent before its reply is queued once it returns.
    const Window owner = XGetSelectionOwner(x, clipboardAtom_);
    // Changes of owner still waiting in the queue count as well; the scan leaves them there.
    struct Scan {
        int type;
        unsigned long selection;
        uint64_t since;
    } scan{fixesEvent_, clipboardAtom_, ownerSince_};
    XEvent none;
    (void)XCheckIfEvent(
        x, &none,
        [](Display*, XEvent* event, XPointer data) -> Bool {
            auto* scan = reinterpret_cast<Scan*>(data);
            if (event->type == scan->type) {
                const auto* change = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
                if (change->selection == scan->selection) scan->since = change->selection_timestamp;
            }
            return False;
        },
        reinterpret_cast<XPointer>(&scan));
    // Our own offers are told apart by their number, before the server's event comes back.
    return {static_cast<uint64_t>(owner), owned_ ? ownership_ : scan.since};
}

void Clipboard::TakeSnapshot(std::function<void(ClipboardSnapshot)> done) {
    if (owned_) {
        // Our own offer: the user's content we gave back, or text of ours.
        if (const auto* snapshot = std::get_if<ClipboardSnapshot>(&content_)) {
            done(*snapshot);
        } else {
            done(ClipboardSnapshot{{textItem(std::get<ClipboardText>(content_).text)}});
        }
        return;
    }
    auto* job = new SnapshotJob{std::move(done), {}, 0};
    gtk_clipboard_request_targets(
        clipboard_,
        [](GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
            auto* job = static_cast<SnapshotJob*>(data);
            std::vector<std::string> names;
            for (gint i = 0; i < count; ++i) names.push_back(atomName(atoms[i]));
            auto offered = [&](std::string_view name) {
                return std::find(names.begin(), names.end(), name) != names.end();
            };
            // One target per family; the first answer must not finish the job early.
            job->waiting = 1;
            if (count > 0 && gtk_targets_include_text(atoms, count)) {
                ++job->waiting;
                gtk_clipboard_request_text(
                    clipboard,
                    [](GtkClipboard*, const gchar* text, gpointer data) {
                        auto* job = static_cast<SnapshotJob*>(data);
                        if (text != nullptr) job->items[0] = textItem(text);
                        job->answered();
                    },
                    job);
            }
            for (std::string_view rich : kRichTargets) {
                if (!offered(rich)) continue;
                ++job->waiting;
                readContents(clipboard, gdk_atom_intern(std::string(rich).c_str(), FALSE), job, 1);
                break;
            }
            // PNG, the lossless format every toolkit reads, else whichever image comes first.
            std::string imageTarget = "image/png";
            if (!offered(imageTarget)) {
                const auto image = std::find_if(names.begin(), names.end(), isImage);
                imageTarget = image != names.end() ? *image : "";
            }
            if (!imageTarget.empty()) {
                ++job->waiting;
                readContents(clipboard, gdk_atom_intern(imageTarget.c_str(), FALSE), job, 2);
            }
            const std::string_view files = offered(kCopiedFiles) ? kCopiedFiles : offered(kUriList) ? kUriList : "";
            if (!files.empty()) {
                ++job->waiting;
                readContents(clipboard, gdk_atom_intern(std::string(files).c_str(), FALSE), job, 3);
            }
            job->answered();
        },
        job);
}

void Clipboard::getFunc(GtkClipboard*, GtkSelectionData* data, unsigned info, void* owner) {
    auto* self = static_cast<Clipboard*>(g_object_get_data(G_OBJECT(owner), "orvane-clipboard"));
    if (self != nullptr) self->answer(data, info);
}

void Clipboard::answer(GtkSelectionData* data, unsigned info) {
    if (const auto* text = std::get_if<ClipboardText>(&content_)) {
        if (info == kHintInfo) {
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(kPasswordManagerSecret),
                                   static_cast<gint>(std::string_view(kPasswordManagerSecret).size()));
            return;
        }
        gtk_selection_data_set_text(data, text->text.c_str(), static_cast<gint>(text->text.size()));
        // The oldest request for this target is the one being answered; the toolkit
        // answered those before it (TARGETS and the like) itself.
        const unsigned long target = gdk_x11_atom_to_xatom_for_display(display_, gtk_selection_data_get_target(data));
        int64_t requestor = 0;
        const auto asked = std::find_if(requests_.begin(), requests_.end(),
                                        [&](const auto& request) { return request.first == target; });
        if (asked != requests_.end()) {
            requestor = asked->second;
            requests_.erase(requests_.begin(), asked + 1);
        }
        if (listener_.fetched) listener_.fetched(ownership_, requestor);
        return;
    }
    const auto& snapshot = std::get<ClipboardSnapshot>(content_);
    if (info >= snapshot.items.size()) return;
    const auto& item = snapshot.items[info];
    const std::string wanted = atomName(gtk_selection_data_get_target(data));
    if (item.target == kTextTarget) {
        gtk_selection_data_set_text(data, reinterpret_cast<const gchar*>(item.data.data()),
                                    static_cast<gint>(item.data.size()));
    } else if (wanted != item.target && isImage(item.target)) {
        if (image_ != nullptr) gtk_selection_data_set_pixbuf(data, image_);
    } else if (wanted != item.target && isFileList(item.target)) {
        const std::string converted = convertFileList(item, wanted);
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(converted.data()), static_cast<gint>(converted.size()));
    } else {
        gtk_selection_data_set(data, gdk_atom_intern(item.type.c_str(), FALSE), item.format, item.data.data(),
                               static_cast<gint>(item.data.size()));
    }
}

void Clipboard::clearFunc(GtkClipboard*, void* owner) {
    auto* self = static_cast<Clipboard*>(g_object_get_data(G_OBJECT(owner), "orvane-clipboard"));
    if (self == nullptr) return;
    self->owned_ = false;
    if (self->listener_.lost) self->listener_.lost(self->ownership_);
}

uint64_t Clipboard::offer(GtkTargetList* list, std::variant<ClipboardText, ClipboardSnapshot> content) {
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // The toolkit calls no clear function when we replace an offer of our own.
    const uint64_t replaced = owned_ ? ownership_ : 0;
    // The content is in place before the toolkit may ask for it.
    if (image_ != nullptr) {
        g_object_unref(image_);
        image_ = nullptr;
    }
    content_ = std::move(content);
    const bool taken = gtk_clipboard_set_with_owner(clipboard_, entries, static_cast<guint>(count), &Clipboard::getFunc,
                                                    &Clipboard::clearFunc, owner_) != FALSE;
    gtk_target_table_free(entries, count);
    owned_ = taken;
    ++ownership_;
    if (replaced != 0 && listener_.lost) listener_.lost(replaced);
    return taken ? ownership_ : 0;
}

uint64_t Clipboard::SetText(const std::string& text, bool secret) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kTextInfo);
    if (secret) gtk_target_list_add(list, gdk_atom_intern(kPasswordManagerHint, FALSE), 0, kHintInfo);
    return offer(list, ClipboardText{text, secret});
}

bool Clipboard::Holds(uint64_t ownership) {
    if (ownership == 0 || ownership != ownership_ || !owned_) return false;
    // The toolkit hears of a new owner only when its event arrives; the server knows now.
    return gdk_selection_owner_get_for_display(display_, GDK_SELECTION_CLIPBOARD) != nullptr;
}

uint64_t Clipboard::Restore(ClipboardSnapshot snapshot) {
    if (snapshot.items.empty()) {
        const uint64_t replaced = owned_ ? ownership_ : 0;
        gtk_clipboard_clear(clipboard_);
        owned_ = false;
        ++ownership_;
        if (replaced != 0 && listener_.lost) listener_.lost(replaced);
        return 0;
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    GdkPixbuf* image = nullptr;
    for (size_t i = 0; i < snapshot.items.size(); ++i) {
        const auto& item = snapshot.items[i];
        const auto info = static_cast<guint>(i);
        if (item.target == kTextTarget) {
            gtk_target_list_add_text_targets(list, info);
            continue;
        }
        if (isImage(item.target)) {
            // Every format the toolkit writes, when the image can be decoded at all.
            image = decodeImage(item.data);
            if (image != nullptr) gtk_target_list_add_image_targets(list, info, TRUE);
        } else if (isFileList(item.target)) {
            gtk_target_list_add(list, gdk_atom_intern(std::string(kCopiedFiles).c_str(), FALSE), 0, info);
            gtk_target_list_add(list, gdk_atom_intern(std::string(kUriList).c_str(), FALSE), 0, info);
            continue;
        }
        const GdkAtom atom = gdk_atom_intern(item.target.c_str(), FALSE);
        if (!gtk_target_list_find(list, atom, nullptr)) gtk_target_list_add(list, atom, 0, info);
    }
    const uint64_t ownership = offer(list, std::move(snapshot));
    image_ = image;  // for the conversions
    return ownership;
}

void Clipboard::HandOver() {
    if (!owned_) return;
    gtk_clipboard_set_can_store(clipboard_, nullptr, 0);
    gtk_clipboard_store(clipboard_);
}

X11Clipboard::X11Clipboard(MainThread& main, GdkDisplay* display)
    : main_(main), clipboard_(std::make_unique<Clipboard>(display)) {}

X11Clipboard::~X11Clipboard() = default;

void X11Clipboard::SetListener(Listener listener) {
    main_.Call([&] { clipboard_->SetListener(std::move(listener)); });
}

ClipboardOwner X11Clipboard::Owner() {
    return main_.Call([this] { return clipboard_->Owner(); });
}

void X11Clipboard::TakeSnapshot(std::function<void(ClipboardOwner, ClipboardSnapshot)> done) {
    main_.Post([this, done = std::move(done)] {
        const ClipboardOwner owner = clipboard_->Owner();
        clipboard_->TakeSnapshot([owner, done](ClipboardSnapshot snapshot) { done(owner, std::move(snapshot)); });
    });
}

uint64_t X11Clipboard::SetText(const std::string& text, bool secret) {
    return main_.Call([&] { return clipboard_->SetText(text, secret); });
}

bool X11Clipboard::Restore(uint64_t ownership, ClipboardSnapshot snapshot) {
    return main_.Call([&] {
        // Another program's clipboard, taken since, wins over the snapshot.
        if (!clipboard_->Holds(ownership)) return false;
        (void)clipboard_->Restore(std::move(snapshot));
        return true;
    });
}

void X11Clipboard::HandOver() {
    main_.Call([this] { clipboard_->HandOver(); });
}

}  // namespace orvane::platform::desktop
