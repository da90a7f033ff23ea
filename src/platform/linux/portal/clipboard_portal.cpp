#include "platform/linux/portal/clipboard_portal.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/linux/clipboard_pipe.h"
#include "platform/linux/clipboard_types.h"

namespace orvane::platform::desktop {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The descriptor a Clipboard call answered with, or -1.
int answeredFd(base::Expected<VariantPtr>& reply, GUnixFDList* fds) {
    int fd = -1;
    if (reply && fds != nullptr && g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(h)"))) {
        gint32 index = 0;
        g_variant_get(reply->get(), "(h)", &index);
        fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (fds != nullptr) g_object_unref(fds);
    return fd;
}

class PortalClipboard final : public InsertionClipboard {
public:
    explicit PortalClipboard(RemoteDesktop& session) : session_(session) {
        session_.SetClipboardSignals(
            [this](const std::string& signal, GVariant* parameters) { onSignal(signal, parameters); });
    }

    ~PortalClipboard() override {
        session_.SetClipboardSignals({});
        std::list<Reader> readers;
        {
            std::lock_guard lock(mu_);
            for (auto& reader : readers_) reader.thread.request_stop();
            readers.swap(readers_);
        }
    }

    void SetListener(Listener listener) override {
        std::lock_guard lock(mu_);
        listener_ = std::move(listener);
    }

    ClipboardOwner Owner() override {
        std::lock_guard lock(mu_);
        return owner_;
    }

    void TakeSnapshot(std::function<void(ClipboardOwner, ClipboardSnapshot)> done) override {
        ClipboardOwner owner;
        std::vector<std::string> types;
        {
            std::lock_guard lock(mu_);
            owner = owner_;
            // Our own offer is copied at once: the user's content we gave back, or text of ours.
            if (current_ != 0) {
                ClipboardSnapshot snapshot;
                for (const auto& [type, data] : offered_) {
                    if (type == kSecretHintType || (IsTextType(type) && type != kTextTypes[0])) continue;
                    snapshot.items.push_back({type, type, 8, std::vector<unsigned char>(data.begin(), data.end())});
                }
                done(owner, std::move(snapshot));
                return;
            }
            types = SnapshotTypes(selectionTypes_);
            readers_.remove_if([](const Reader& reader) { return reader.ended->load(); });
        }
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread([this, owner, types, ended, done = std::move(done)](std::stop_token stop) {
            ClipboardSnapshot snapshot;
            const auto deadline = Clock::now() + kClipboardReadLimit;
            bool complete = true;
            for (const std::string& type : types) {
                GUnixFDList* fds = nullptr;
                auto reply = session_.CallClipboard("SelectionRead", g_variant_new("(s)", type.c_str()), &fds);
                const int fd = answeredFd(reply, fds);
                ClipboardSnapshot::Item item{.target = type, .type = type, .format = 8, .data = {}};
                if (fd >= 0 && ReadAllFromPipe(fd, item.data, deadline, stop)) {
                    snapshot.items.push_back(std::move(item));
                } else {
                    complete = false;
                }
                if (fd >= 0) close(fd);
                if (!complete) break;
            }
            // A content read in part would come back in part: it is not given.
            if (complete) done(owner, std::move(snapshot));
            *ended = true;
        });
        std::lock_guard lock(mu_);
        readers_.push_back({ended, std::move(thread)});
    }

    uint64_t SetText(const std::string& text, bool secret) override {
        std::vector<std::pair<std::string, std::string>> data;
        for (const auto& type : kTextTypes) data.emplace_back(type, text);
        if (secret) data.emplace_back(kSecretHintType, kSecretHintValue);
        return offer(std::move(data), true);
    }

    bool Restore(uint64_t ownership, ClipboardSnapshot snapshot) override {
        {
            std::lock_guard lock(mu_);
            if (ownership == 0 || current_ != ownership) return false;
        }
        std::vector<std::pair<std::string, std::string>> data;
        for (const auto& item : snapshot.items) {
            const std::string bytes(item.data.begin(), item.data.end());
            for (const std::string& type : RestoreTypes(item.target)) data.emplace_back(type, bytes);
        }
        // The portal cannot empty the clipboard: an empty one comes back as empty text.
        if (data.empty()) {
            for (const auto& type : kTextTypes) data.emplace_back(type, "");
        }
        return offer(std::move(data), false) != 0;
    }

    void HandOver() override {
        // The desktop keeps no copy of a portal client's offer: once the program has
        // ended only a clipboard manager that copied the restored content still has it.
    }

private:
    struct Reader {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };

    uint64_t offer(std::vector<std::pair<std::string, std::string>> data, bool dictation) {
        GVariantBuilder types;
        g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
        for (const auto& [type, bytes] : data) g_variant_builder_add(&types, "s", type.c_str());
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_builder_end(&types));
        uint64_t ownership = 0;
        uint64_t replaced = 0;
        {
            // In place before the call: the desktop may ask for it at once.
            std::lock_guard lock(mu_);
            replaced = current_;
            ownership = ++lastOwnership_;
            current_ = ownership;
            offered_ = std::move(data);
            dictation_ = dictation;
            ++unconfirmed_;
        }
        auto reply = session_.CallClipboard("SetSelection", g_variant_new("(a{sv})", &options));
        Listener listener;
        {
            std::lock_guard lock(mu_);
            if (!reply && current_ == ownership) current_ = 0;
            if (!reply && unconfirmed_ > 0) --unconfirmed_;
            if (reply) owner_ = {.owner = (uint64_t(1) << 63) | ownership, .since = ++serial_};
            listener = listener_;
        }
        if (replaced != 0 && listener.lost) listener.lost(replaced);
        return reply ? ownership : 0;
    }

    // On the session's thread.
    void onSignal(const std::string& signal, GVariant* parameters) {
        if (signal == "SelectionOwnerChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})"))) {
            GVariant* options = nullptr;
            g_variant_get(parameters, "(o@a{sv})", nullptr, &options);
            VariantPtr owned(options);
            gboolean ours = FALSE;
            g_variant_lookup(options, "session_is_owner", "b", &ours);
            if (ours) {
                std::lock_guard lock(mu_);
                if (unconfirmed_ > 0) --unconfirmed_;
                return;
            }
            std::vector<std::string> types;
            // GNOME sends the list in a tuple of its own.
            VariantPtr list(g_variant_lookup_value(options, "mime_types", nullptr));
            if (list && g_variant_is_of_type(list.get(), G_VARIANT_TYPE("(as)"))) {
                list.reset(g_variant_get_child_value(list.get(), 0));
            }
            if (list && g_variant_is_of_type(list.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
                const char** names = g_variant_get_strv(list.get(), nullptr);
                for (const char** name = names; *name != nullptr; ++name) types.emplace_back(*name);
                g_free(names);
            }
            uint64_t lost = 0;
            Listener listener;
            {
                std::lock_guard lock(mu_);
                // The desktop confirms each offer of ours with a change of owner of its
                // own, in order: another owner before that confirmation took the
                // clipboard before our offer, and does not replace it.
                if (unconfirmed_ == 0) {
                    lost = std::exchange(current_, 0);
                    selectionTypes_ = std::move(types);
                    ++serial_;
                    owner_ = {.owner = selectionTypes_.empty() ? 0 : serial_, .since = serial_};
                }
                listener = listener_;
            }
            if (lost != 0 && listener.lost) listener.lost(lost);
        } else if (signal == "SelectionTransfer" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osu)"))) {
            const char* type = nullptr;
            guint32 serial = 0;
            g_variant_get(parameters, "(o&su)", nullptr, &type, &serial);
            answer(type, serial);
        }
    }

    void answer(const std::string& type, guint32 serial) {
        std::optional<std::string> data;
        uint64_t fetched = 0;
        {
            std::lock_guard lock(mu_);
            // A request that came before the desktop confirmed our latest offer was
            // made of an offer since replaced, and the desktop has cancelled it: it
            // gets no answer (writing to it brought GNOME's portal down, and with it
            // the session).
            if (unconfirmed_ > 0) return;
            for (const auto& [offeredType, bytes] : offered_) {
                if (offeredType != type || current_ == 0) continue;
                data = bytes;
                if (dictation_ && IsTextType(type)) fetched = current_;
                break;
            }
        }
        bool written = false;
        if (data) {
            GUnixFDList* fds = nullptr;
            auto reply = session_.CallClipboard("SelectionWrite", g_variant_new("(u)", serial), &fds);
            const int fd = answeredFd(reply, fds);
            if (fd >= 0) {
                SendAllToPipe(fd, *data);
                close(fd);
                written = true;
            }
        }
        (void)session_.CallClipboard("SelectionWriteDone", g_variant_new("(ub)", serial, written));
        // The desktop does not say who asked: any fetch counts.
        if (written && fetched != 0) {
            Listener listener;
            {
                std::lock_guard lock(mu_);
                listener = listener_;
            }
            if (listener.fetched) listener.fetched(fetched, 0);
        }
    }

    RemoteDesktop& session_;
    std::mutex mu_;
    Listener listener_;
    ClipboardOwner owner_;
    uint64_t serial_ = 0;
    std::vector<std::string> selectionTypes_;  // the other program's offer
    uint64_t lastOwnership_ = 0;
    uint64_t current_ = 0;  // our offer on the clipboard, 0 when another's
    std::vector<std::pair<std::string, std::string>> offered_;
    bool dictation_ = false;
    size_t unconfirmed_ = 0;  // our offers the desktop has yet to confirm
    std::list<Reader> readers_;
};

}  // namespace

std::unique_ptr<InsertionClipboard> NewPortalClipboard(RemoteDesktop& session) {
    return std::make_unique<PortalClipboard>(session);
}

}  // namespace orvane::platform::desktop
