#include "platform/linux/portal/portal_insertion.h"

#include <utility>

#include "platform/linux/portal/clipboard_portal.h"
#include "platform/linux/portal/remote_desktop_keys.h"

namespace orvane::platform::desktop {

namespace {

// The low byte of an offer or owner number marks the clipboard it belongs to: 0 the
// other one, else the session's mark.
constexpr unsigned kMarkBits = 8;
constexpr uint64_t kMarkMask = (uint64_t{1} << kMarkBits) - 1;

uint64_t marked(uint64_t number, uint8_t mark) {
    return number == 0 ? 0 : (number << kMarkBits) | mark;
}

}  // namespace

// One RemoteDesktop session with its keys and, where asked for, its clipboard.
struct PortalInsertion::Session {
    Session(const RemoteDesktopOptions& options, uint8_t mark)
        : desktop(options),
          keys(desktop),
          clipboard(options.clipboard ? NewPortalClipboard(desktop) : nullptr),
          mark(mark) {}

    // Whether the desktop's clipboard is the session's now.
    bool ownClipboard() const {
        if (!clipboard) return false;
        const RemoteDesktopStatus status = desktop.Status();
        return status.state == RemoteDesktopState::Running && status.clipboard;
    }

    RemoteDesktop desktop;
    RemoteDesktopKeys keys;
    std::unique_ptr<InsertionClipboard> clipboard;  // before the session it uses goes
    const uint8_t mark;
};

class PortalInsertion::SessionKeys final : public KeySender {
public:
    explicit SessionKeys(PortalInsertion& owner) : owner_(owner) {}

    FocusedApp Focused() override { return owner_.current()->keys.Focused(); }
    void Paste(PasteMethod method) override { owner_.current()->keys.Paste(method); }
    bool CanType() override { return false; }
    bool Available() override { return owner_.current()->desktop.Status().state == RemoteDesktopState::Running; }
    size_t Type(std::string_view text) override { return owner_.current()->keys.Type(text); }

private:
    PortalInsertion& owner_;
};

class PortalInsertion::SessionClipboard final : public InsertionClipboard {
public:
    SessionClipboard(PortalInsertion& owner, InsertionClipboard& other) : owner_(owner), other_(other) {
        other_.SetListener(forwarding(0));
    }
    ~SessionClipboard() override { other_.SetListener({}); }

    // The listener of a clipboard whose numbers carry mark.
    Listener forwarding(uint8_t mark) {
        return {.fetched =
                    [this, mark](uint64_t ownership, int64_t requestor) {
                        const Listener listener = current();
                        if (listener.fetched) listener.fetched(marked(ownership, mark), requestor);
                    },
                .lost =
                    [this, mark](uint64_t ownership) {
                        const Listener listener = current();
                        if (listener.lost) listener.lost(marked(ownership, mark));
                    }};
    }

    void SetListener(Listener listener) override {
        std::lock_guard lock(mu_);
        listener_ = std::move(listener);
    }

    ClipboardOwner Owner() override {
        const Route to = route();
        ClipboardOwner owner = to.clipboard->Owner();
        owner.owner = (owner.owner << kMarkBits) | to.mark;
        return owner;
    }

    void TakeSnapshot(std::function<void(ClipboardOwner, ClipboardSnapshot)> done) override {
        const Route to = route();
        to.clipboard->TakeSnapshot(
            [done = std::move(done), mark = to.mark](ClipboardOwner owner, ClipboardSnapshot snapshot) {
                owner.owner = (owner.owner << kMarkBits) | mark;
                done(owner, std::move(snapshot));
            });
    }

    uint64_t SetText(const std::string& text, bool secret) override {
        const Route to = route();
        return marked(to.clipboard->SetText(text, secret), to.mark);
    }

    bool Restore(uint64_t ownership, ClipboardSnapshot snapshot) override {
        const uint8_t mark = ownership & kMarkMask;
        if (mark == 0) return other_.Restore(ownership >> kMarkBits, std::move(snapshot));
        // An offer of an earlier session went with it.
        const std::shared_ptr<Session> session = owner_.current();
        if (session->mark != mark || !session->clipboard) return false;
        return session->clipboard->Restore(ownership >> kMarkBits, std::move(snapshot));
    }

    void HandOver() override {
        const std::shared_ptr<Session> session = owner_.current();
        if (session->ownClipboard()) session->clipboard->HandOver();
        other_.HandOver();
    }

private:
    // The clipboard new offers go to, and the session that keeps it alive while a
    // new session replaces it.
    struct Route {
        std::shared_ptr<Session> session;
        InsertionClipboard* clipboard;
        uint8_t mark;
    };
    Route route() {
        std::shared_ptr<Session> session = owner_.current();
        if (!session->ownClipboard()) return {std::move(session), &other_, 0};
        InsertionClipboard* clipboard = session->clipboard.get();
        const uint8_t mark = session->mark;
        return {std::move(session), clipboard, mark};
    }

    Listener current() {
        std::lock_guard lock(mu_);
        return listener_;
    }

    PortalInsertion& owner_;
    InsertionClipboard& other_;
    std::mutex mu_;
    Listener listener_;  // under mu_
};

PortalInsertion::PortalInsertion(RemoteDesktopOptions options, InsertionClipboard& other)
    : options_(std::move(options)),
      keys_(std::make_unique<SessionKeys>(*this)),
      clipboard_(std::make_unique<SessionClipboard>(*this, other)) {
    (void)AskAgain();
}

PortalInsertion::~PortalInsertion() {
    std::shared_ptr<Session> last;
    {
        std::lock_guard lock(mu_);
        last.swap(session_);
    }
    // Its clipboard's notifications end with it, before the clipboard they reach.
    last.reset();
}

std::shared_ptr<PortalInsertion::Session> PortalInsertion::current() {
    std::lock_guard lock(mu_);
    return session_;
}

KeySender& PortalInsertion::Keys() {
    return *keys_;
}

InsertionClipboard& PortalInsertion::Clipboard() {
    return *clipboard_;
}

RemoteDesktopStatus PortalInsertion::Status() {
    return current()->desktop.Status();
}

RemoteDesktopStatus PortalInsertion::WaitStarted(std::chrono::milliseconds timeout) {
    return current()->desktop.WaitStarted(timeout);
}

bool PortalInsertion::AskAgain() {
    // One asking at a time, so that two clicks open one dialog.
    std::lock_guard asking(asking_);
    uint8_t mark = 0;
    {
        std::lock_guard lock(mu_);
        if (session_) {
            const RemoteDesktopState state = session_->desktop.Status().state;
            if (state != RemoteDesktopState::Refused && state != RemoteDesktopState::Closed) return false;
        }
        // Marks 1 to 255 in turn: an offer of a session that many sessions ago is long gone.
        sessions_ = sessions_ == kMarkMask ? 1 : sessions_ + 1;
        mark = sessions_;
    }
    auto made = std::make_shared<Session>(options_, mark);
    if (made->clipboard) made->clipboard->SetListener(clipboard_->forwarding(mark));
    std::shared_ptr<Session> replaced;
    {
        std::lock_guard lock(mu_);
        replaced = std::exchange(session_, std::move(made));
    }
    return true;
}

}  // namespace orvane::platform::desktop
