/*
 * Reads, sets and restores the clipboard through a Wayland data-control protocol, with one
 * template serving both variants. Protocol objects are handled on the connection's thread: methods
 * that need them go there through Connection::Call, and events arrive there. An offer is
 * announced, collects its types and may become the selection, which updates the owner that other
 * threads read under a mutex. Content set here is served from memory by a source until that source
 * is cancelled. Snapshots are read from pipes on separate threads, which the destructor joins
 * before it destroys protocol objects.
 */
#include "platform/linux/wayland/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ext-data-control-v1-client.h"
#include "platform/linux/clipboard_pipe.h"
#include "platform/linux/clipboard_types.h"
#include "platform/linux/wayland/connection.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace orvane::platform::desktop::wayland {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two protocols are the same but for their names.
struct Ext {
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Offer = ext_data_control_offer_v1;
    using Source = ext_data_control_source_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    using SourceListener = ext_data_control_source_v1_listener;
    static Manager* manager(const Globals& g) { return g.extDataControl; }
    static Device* device(Manager* m, wl_seat* s) { return ext_data_control_manager_v1_get_data_device(m, s); }
    static Source* source(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        ext_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        ext_data_control_offer_v1_add_listener(o, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        ext_data_control_source_v1_add_listener(s, l, data);
    }
    static void offer(Source* s, const char* type) { ext_data_control_source_v1_offer(s, type); }
    static void select(Device* d, Source* s) { ext_data_control_device_v1_set_selection(d, s); }
    static void receive(Offer* o, const char* type, int fd) { ext_data_control_offer_v1_receive(o, type, fd); }
    static void destroy(Device* d) { ext_data_control_device_v1_destroy(d); }
    static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
    static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
};

struct Wlr {
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Offer = zwlr_data_control_offer_v1;
    using Source = zwlr_data_control_source_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    using SourceListener = zwlr_data_control_source_v1_listener;
    static Manager* manager(const Globals& g) { return g.wlrDataControl; }
    static Device* device(Manager* m, wl_seat* s) { return zwlr_data_control_manager_v1_get_data_device(m, s); }
    static Source* source(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        zwlr_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        zwlr_data_control_offer_v1_add_listener(o, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        zwlr_data_control_source_v1_add_listener(s, l, data);
    }
    static void offer(Source* s, const char* type) { zwlr_data_control_source_v1_offer(s, type); }
    static void select(Device* d, Source* s) { zwlr_data_control_device_v1_set_selection(d, s); }
    static void receive(Offer* o, const char* type, int fd) { zwlr_data_control_offer_v1_receive(o, type, fd); }
    static void destroy(Device* d) { zwlr_data_control_device_v1_destroy(d); }
    static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
    static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
};

// Keeps a reference to the connection and a manager borrowed from its Globals, so the connection
// must outlive it; the manager is not destroyed here.
template <class Api>
class DataControlClipboard final : public InsertionClipboard {
public:
    DataControlClipboard(Connection& connection, typename Api::Manager* manager)
        : connection_(connection), manager_(manager) {
        connection_.Call([this] {
            device_ = Api::device(manager_, connection_.globals().seat);
            // Listening starts before the roundtrip, so the first selection event already reaches
            // onSelection.
            Api::listen(device_, &deviceListener, this);
            // The current selection arrives before anything asks for it.
            wl_display_roundtrip(connection_.display());
        });
    }

    ~DataControlClipboard() override {
        {
            std::lock_guard lock(mu_);
            // All readers are told to stop before any is joined, so they wind down together rather
            // than one after another.
            for (auto& reader : readers_) reader.thread.request_stop();
        }
        // Done without mu_, because a done callback still running may call Owner(), which takes
        // it.
        readers_.clear();  // joins them: they use nothing of the connection
        connection_.Call([this] {
            // An offer is either in offers_ or is selection_, never both, so nothing is destroyed
            // twice. Destroyed proxies get no more events, which matters because their listeners
            // hold this.
            for (auto& [source, offered] : sources_) Api::destroy(source);
            for (auto& [offer, types] : offers_) Api::destroy(offer);
            if (selection_) Api::destroy(selection_);
            if (device_) Api::destroy(device_);
            wl_display_flush(connection_.display());
        });
    }

    void SetListener(Listener listener) override {
        std::lock_guard lock(mu_);
        listener_ = std::move(listener);
    }

    ClipboardOwner Owner() override {
        std::lock_guard lock(mu_);
        return owner_;
    }

    // done runs on the reader thread, and not at all when a read does not complete. With no
    // selection there are no pipes and done gets an empty snapshot, which Restore later turns into
    // clearing the clipboard.
    void TakeSnapshot(std::function<void(ClipboardOwner, ClipboardSnapshot)> done) override {
        connection_.Call([&] {
            ClipboardOwner owner;
            {
                std::lock_guard lock(mu_);
                // Selection events run on this same thread, so owner and selection_ belong
                // together for the rest of the call.
                owner = owner_;
            }
            // One type of each family the owner offers is asked for at once, and
            // read on a thread of its own: the owner may be this very clipboard,
            // which answers on the connection's thread.
            std::vector<std::pair<std::string, int>> pipes;
            if (selection_) {
                for (const std::string& type : SnapshotTypes(selectionTypes_)) {
                    int fds[2];
                    // Close-on-exec keeps a child process from inheriting the write end, which
                    // would hold the pipe open and delay its end of file.
                    if (pipe2(fds, O_CLOEXEC) != 0) continue;
                    Api::receive(selection_, type.c_str(), fds[1]);
                    // libwayland duplicates the descriptor when it queues the request, so this
                    // copy can go now; while it stayed open, the reader would never see end of
                    // file.
                    close(fds[1]);
                    pipes.emplace_back(type, fds[0]);
                }
                wl_display_flush(connection_.display());
            }
            std::lock_guard lock(mu_);
            // Readers that have ended are joined now; the others run on.
            readers_.remove_if([](const Reader& reader) { return reader.ended->load(); });
            // Shared by the thread and its list entry. It is set after done returns, so joining an
            // ended reader under mu_ cannot wait for a callback that itself wants mu_.
            auto ended = std::make_shared<std::atomic<bool>>(false);
            readers_.push_back(
                {ended, std::jthread([owner, pipes, ended, done = std::move(done)](std::stop_token stop) {
                     ClipboardSnapshot snapshot;
                     // One deadline covers all the pipes together: time spent on the first is
                     // missing for the next.
                     const auto deadline = Clock::now() + kClipboardReadLimit;
                     bool complete = true;
                     for (const auto& [type, fd] : pipes) {
                         ClipboardSnapshot::Item item{.target = type, .type = type, .format = 8, .data = {}};
                         if (complete && ReadAllFromPipe(fd, item.data, deadline, stop)) {
                             snapshot.items.push_back(std::move(item));
                         } else {
                             complete = false;
                         }
                         close(fd);
                     }
                     // A content read in part would come back in part: it is not given.
                     if (complete) done(owner, std::move(snapshot));
                     *ended = true;
                 })});
        });
    }

    // Ownership numbers start at 1, so 0 is free to mean failure. A failed offer still uses up its
    // number: if 3 fails, the next try gets 4.
    uint64_t SetText(const std::string& text, bool secret) override {
        return connection_.Call([&]() -> uint64_t {
            Offered offered{.ownership = ++lastOwnership_, .dictation = true, .data = {}};
            for (const auto& type : kTextTypes) offered.data.emplace_back(type, text);
            if (secret) offered.data.emplace_back(kSecretHintType, kSecretHintValue);
            if (!offer(std::move(offered))) return 0;
            return lastOwnership_;
        });
    }

    bool Restore(uint64_t ownership, ClipboardSnapshot snapshot) override {
        return connection_.Call([&] {
            // Once another client has copied something, onCancelled has set current_ to 0, so a
            // late Restore leaves the newer content alone: after SetText returned 1 and a foreign
            // copy, restoring 1 gives false.
            if (ownership == 0 || current_ != ownership) return false;
            if (snapshot.items.empty()) {
                Api::select(device_, nullptr);
                current_ = 0;
                (void)wl_display_roundtrip(connection_.display());
                return true;
            }
            // Restored content gets a fresh ownership but no dictation mark, so pasting it later
            // is not reported as fetched.
            Offered offered{.ownership = ++lastOwnership_, .dictation = false, .data = {}};
            for (auto& item : snapshot.items) {
                for (const std::string& type : RestoreTypes(item.target))
                    offered.data.emplace_back(type, std::string(item.data.begin(), item.data.end()));
            }
            return offer(std::move(offered));
        });
    }

    void HandOver() override {
        // The compositor keeps no copy of a client's offer: once the program has
        // ended, only a clipboard manager that copied the restored content (they copy
        // every new selection) still has it. There is nothing to hand over here.
    }

private:
    struct Offered {
        uint64_t ownership;
        bool dictation;  // its fetches tell of the paste
        std::vector<std::pair<std::string, std::string>> data;
    };

    // Connection thread: puts a source on the clipboard; the one before is cancelled.
    bool offer(Offered offered) {
        typename Api::Source* source = Api::source(manager_);
        if (!source) return false;
        Api::listen(source, &sourceListener, this);
        // The protocol treats a type offered after set_selection as an error, so all types are
        // announced first.
        for (const auto& [type, data] : offered.data) Api::offer(source, type.c_str());
        Api::select(device_, source);
        // The new state is recorded before the roundtrip, which may already dispatch the new
        // selection, the old source's cancellation and the first fetches. When ownership 2
        // replaces 1, onCancelled for 1 finds current_ at 2 and leaves it.
        current_ = offered.ownership;
        sources_.emplace(source, std::move(offered));
        // Our own selection comes back as the next selection event.
        ++ownSelections_;
        return wl_display_roundtrip(connection_.display()) >= 0;
    }

    // Callbacks run on a copy so that mu_ is not held during them: a listener may then call
    // Owner() or SetListener() without deadlock. A listener just replaced can therefore still be
    // called once.
    Listener listenerCopy() {
        std::lock_guard lock(mu_);
        return listener_;
    }

    // Writes on the connection's thread, so other requests and events wait until SendAllToPipe
    // returns.
    void onSend(typename Api::Source* source, const char* type, int fd) {
        auto found = sources_.find(source);
        uint64_t fetched = 0;
        if (found != sources_.end()) {
            for (const auto& [offeredType, data] : found->second.data) {
                if (offeredType != type) continue;
                SendAllToPipe(fd, data);
                if (found->second.dictation && IsTextType(offeredType)) fetched = found->second.ownership;
                break;
            }
        }
        // Closed also when no type matched, so that the requester sees end of file instead of
        // waiting.
        close(fd);
        // Wayland does not say who asked: any fetch counts.
        if (fetched != 0) {
            if (auto listener = listenerCopy(); listener.fetched) listener.fetched(fetched, 0);
        }
    }

    // Restored content is reported as lost just like dictation, and so is content replaced by this
    // object's own next offer.
    void onCancelled(typename Api::Source* source) {
        auto found = sources_.find(source);
        uint64_t lost = 0;
        if (found != sources_.end()) {
            lost = found->second.ownership;
            if (current_ == lost) current_ = 0;
            sources_.erase(found);
        }
        Api::destroy(source);
        if (lost != 0) {
            if (auto listener = listenerCopy(); listener.lost) listener.lost(lost);
        }
    }

    void onSelection(typename Api::Offer* offer) {
        if (selection_) Api::destroy(selection_);
        selection_ = offer;
        selectionTypes_.clear();
        if (offer) {
            auto found = offers_.find(offer);
            if (found != offers_.end()) {
                selectionTypes_ = std::move(found->second);
                offers_.erase(found);
            }
        }
        // Each own offer accounts for one selection event, so the count tells them from other
        // clients' selections.
        const bool ours = ownSelections_ > 0;
        if (ours) --ownSelections_;
        std::lock_guard lock(mu_);
        ++serial_;
        // The top bit keeps own ownership numbers apart from serials. At the third event, our
        // ownership 2 gives owner 2^63 + 2 and since 3; another client's selection gives 3 and 3;
        // an empty clipboard gives 0 and 3.
        owner_ = {.owner = offer ? (ours ? (uint64_t(1) << 63) | current_ : serial_) : 0, .since = serial_};
    }

    // libwayland stores the pointer to a listener table, not a copy, so the tables are static.
    static constexpr typename Api::OfferListener offerListener = {
        .offer =
            [](void* data, typename Api::Offer* offer, const char* type) {
                auto* self = static_cast<DataControlClipboard*>(data);
                // KWin announces types of an offer after it made it the selection.
                if (offer == self->selection_) {
                    // Going through offers_ here would recreate an entry for the selected offer,
                    // and the destructor would destroy it twice.
                    self->selectionTypes_.push_back(type);
                } else {
                    self->offers_[offer].push_back(type);
                }
            },
    };
    static constexpr typename Api::SourceListener sourceListener = {
        .send = [](void* data, typename Api::Source* source, const char* type,
                   int32_t fd) { static_cast<DataControlClipboard*>(data)->onSend(source, type, fd); },
        .cancelled =
            [](void* data, typename Api::Source* source) {
                static_cast<DataControlClipboard*>(data)->onCancelled(source);
            },
    };
    static constexpr typename Api::DeviceListener deviceListener = {
        .data_offer =
            [](void* data, typename Api::Device*, typename Api::Offer* offer) {
                auto* self = static_cast<DataControlClipboard*>(data);
                // The empty entry is made at once, so an offer that never names a type is still
                // known and destroyed.
                self->offers_[offer];
                Api::listen(offer, &offerListener, self);
            },
        .selection = [](void* data, typename Api::Device*,
                        typename Api::Offer* offer) { static_cast<DataControlClipboard*>(data)->onSelection(offer); },
        .finished = [](void*, typename Api::Device*) {},
        .primary_selection =
            [](void* data, typename Api::Device*, typename Api::Offer* offer) {
                // The primary selection is not ours to keep: its offer is let go.
                auto* self = static_cast<DataControlClipboard*>(data);
                if (!offer) return;
                self->offers_.erase(offer);
                Api::destroy(offer);
            },
    };

    Connection& connection_;
    typename Api::Manager* const manager_;

    // Connection thread only.
    typename Api::Device* device_ = nullptr;
    std::map<typename Api::Offer*, std::vector<std::string>> offers_;  // announced, with their types
    typename Api::Offer* selection_ = nullptr;
    std::vector<std::string> selectionTypes_;
    // A source stays here until its cancelled event, so the old and the new one can both be
    // present during a replacement.
    std::map<typename Api::Source*, Offered> sources_;
    uint64_t lastOwnership_ = 0;
    uint64_t current_ = 0;  // the ownership on the clipboard, 0 when another's
    // Own offers whose selection event has not arrived yet.
    size_t ownSelections_ = 0;

    // Guards the members below; the destructor's join is the one use of readers_ without it.
    std::mutex mu_;
    Listener listener_;
    ClipboardOwner owner_;
    uint64_t serial_ = 0;
    struct Reader {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    std::list<Reader> readers_;
};

}  // namespace

std::unique_ptr<InsertionClipboard> NewDataControlClipboard(Connection& connection) {
    const Globals& globals = connection.globals();
    // A data device belongs to a seat, so without one there is no clipboard. The caller gets null
    // then, as when neither protocol is there; with both, the ext one is used.
    if (!globals.seat) return nullptr;
    if (auto* manager = Ext::manager(globals)) return std::make_unique<DataControlClipboard<Ext>>(connection, manager);
    if (auto* manager = Wlr::manager(globals)) return std::make_unique<DataControlClipboard<Wlr>>(connection, manager);
    return nullptr;
}

}  // namespace orvane::platform::desktop::wayland
