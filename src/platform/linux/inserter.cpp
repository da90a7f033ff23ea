#include "platform/linux/inserter.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto kArrivalPoll = 10ms;

}  // namespace

std::chrono::milliseconds RestoreDelay(int64_t restoreDelayMs) {
    return restoreDelayMs <= 50 ? 160ms : std::chrono::milliseconds(restoreDelayMs);
}

// The user's clipboard as read when the recording started, and who owned it then.
struct Inserter::Prepared {
    Clock::time_point started;
    std::shared_ptr<Later<std::pair<ClipboardOwner, ClipboardSnapshot>>> read =
        std::make_shared<Later<std::pair<ClipboardOwner, ClipboardSnapshot>>>();
};

// The user's clipboard waiting to come back while the dictation is on it.
struct Inserter::Pending {
    uint64_t ownership;
    ClipboardSnapshot snapshot;
    Clock::time_point pasted;    // fetches before it are not the paste's
    Clock::time_point earliest;  // the user's delay
    // When it comes back if nothing fetches; none while the dictation waits for
    // the user to paste it by hand.
    std::optional<Clock::time_point> fallback;
    std::optional<Clock::time_point> fetched;  // the first fetch since the paste
    int64_t from;                              // whose fetch counts: the target's process, 0 for anyone's

    Clock::time_point due() const {
        if (fetched) return std::max(earliest, *fetched + kFetchGrace);
        if (fallback) return std::max(earliest, *fallback);
        return Clock::time_point::max();
    }
};

Inserter::Inserter(InsertionClipboard& clipboard, KeySender* keys, FieldInput* field, Accessibility& accessibility,
                   InsertionBounds bounds)
    : clipboard_(clipboard), keys_(keys), field_(field), accessibility_(accessibility), bounds_(bounds) {
    clipboard_.SetListener(
        {.fetched = [this](uint64_t ownership, int64_t requestor) { onFetched(ownership, requestor); },
         .lost = [this](uint64_t ownership) { onLost(ownership); }});
    worker_ = std::jthread([this](std::stop_token stop) { restoreWhenDue(stop); });
}

Inserter::~Inserter() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    // The clipboard outlives us; its notifications must not reach a dead inserter.
    clipboard_.SetListener({});
}

void Inserter::RecordingStarted() {
    auto prepared = std::make_shared<Prepared>();
    prepared->started = Clock::now();
    clipboard_.TakeSnapshot([read = prepared->read](ClipboardOwner owner, ClipboardSnapshot snapshot) {
        read->Set({owner, std::move(snapshot)});
    });
    std::lock_guard lock(mu_);
    prepared_ = std::move(prepared);
}

std::optional<ClipboardSnapshot> Inserter::userContent() {
    std::optional<ClipboardSnapshot> waiting;
    std::shared_ptr<Prepared> prepared;
    {
        std::lock_guard lock(mu_);
        // The last dictation is still on the clipboard: the user's content is the
        // one it waits to give back.
        if (!pending_.empty()) {
            waiting = std::move(pending_.back().snapshot);
            pending_.clear();
            ++generation_;
        }
        prepared = std::move(prepared_);
    }
    if (waiting) return waiting;
    if (prepared) {
        auto read = prepared->read->Wait(prepared->started + bounds_.snapshot);
        // An owner too slow for the bound is not asked again.
        if (!read) return std::nullopt;
        if (read->first == clipboard_.Owner()) return std::move(read->second);
    }
    // Changed since the recording started (or none was read): read it now.
    Prepared fresh;
    fresh.started = Clock::now();
    clipboard_.TakeSnapshot([read = fresh.read](ClipboardOwner owner, ClipboardSnapshot snapshot) {
        read->Set({owner, std::move(snapshot)});
    });
    auto read = fresh.read->Wait(fresh.started + bounds_.snapshot);
    if (!read) return std::nullopt;
    return std::move(read->second);
}

bool Inserter::confirmArrival(const std::optional<FieldState>& before, Clock::time_point pasted) {
    // Without the field's text from before the paste only a fetch could tell, and
    // it is waited for by the restore: the paste counts as arrived.
    if (!before) return true;
    const auto deadline = pasted + bounds_.arrival;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (changed_.wait_for(lock, kArrivalPoll, [&] { return watchedFetched_; })) return true;
        }
        const std::optional<FieldState> now = accessibility_.ReadWatchedField();
        if (now && *now != *before) return true;
        // Only a field read unchanged at the end shows that nothing arrived; one that
        // cannot be read (an application too busy to answer) leaves it unsure.
        if (Clock::now() >= deadline) {
            std::lock_guard lock(mu_);
            return watchedFetched_ || !now;
        }
    }
}

InjectResult Inserter::type(const std::string& text) {
    const size_t typed = keys_->Type(text);
    if (typed == text.size()) return InjectTyped;
    // The application stopped answering half way: the rest waits on the clipboard
    // for the user to paste once it is back.
    const uint64_t ownership = clipboard_.SetText(text.substr(typed), true);
    return ownership != 0 ? InjectCopiedOnly : InjectFailed;
}

InjectResult Inserter::leaveForTheUser(const std::string& text, bool restoreClipboard, int64_t restoreDelayMs) {
    std::optional<ClipboardSnapshot> snapshot;
    if (restoreClipboard) {
        snapshot = userContent();
    } else {
        std::lock_guard lock(mu_);
        prepared_.reset();
    }
    const uint64_t ownership = clipboard_.SetText(text, true);
    if (ownership == 0) return InjectFailed;
    const auto now = Clock::now();
    {
        std::lock_guard lock(mu_);
        // The user's own content comes back after they paste the text by hand.
        if (snapshot && !finished_) {
            pending_.push_back({ownership, std::move(*snapshot), now, now + RestoreDelay(restoreDelayMs), std::nullopt,
                                std::nullopt, 0});
            ++generation_;
        }
    }
    changed_.notify_all();
    return InjectCopiedOnly;
}

InjectResult Inserter::Insert(const std::string& text, bool autoPaste, bool restoreClipboard, int64_t restoreDelayMs,
                              bool keystrokeFallback, bool viaKeys) {
    if (text.empty() || !base::IsValidUTF8(text)) return InjectFailed;
    // Wherever keys would deliver the text, the field's own input takes it exactly
    // and leaves the clipboard alone.
    if (field_ && !viaKeys && (autoPaste || keystrokeFallback)) {
        switch (field_->Commit(text)) {
            case FieldInput::Outcome::Arrived: {
                std::lock_guard lock(mu_);
                prepared_.reset();
                return InjectTyped;
            }
            case FieldInput::Outcome::Unconfirmed:
                // As with a paste that verifiably did not arrive: the text waits on the
                // clipboard for the user (sending it again could insert it twice).
                return leaveForTheUser(text, restoreClipboard, restoreDelayMs);
            case FieldInput::Outcome::NotTaken:
                break;
        }
    }
    const bool trusted = keys_ != nullptr && keys_->Available();
    // Without typing the paste is the one way in, also where typing was asked for.
    const bool typing = trusted && keys_->CanType();
    if (keystrokeFallback && typing) return type(text);
    const bool paste = autoPaste && trusted;
    FocusedApp app;
    PasteMethod byName = PasteMethod::CtrlV;
    // The focused object is looked at while the clipboard is prepared.
    std::shared_ptr<Later<FocusedField>> watch;
    const auto probeDeadline = Clock::now() + bounds_.fieldProbe;
    if (paste) {
        app = keys_->Focused();
        byName = PasteMethodFor(app.instance, app.className);
        // A terminal without a paste key gets the text typed; the clipboard stays as it is.
        if (byName == PasteMethod::TypeText && typing) return type(text);
        watch = accessibility_.WatchFocusedField(probeDeadline);
    }

    std::optional<ClipboardSnapshot> snapshot;
    if (autoPaste && restoreClipboard) {
        snapshot = userContent();
    } else {
        std::lock_guard lock(mu_);
        prepared_.reset();
    }
    const uint64_t ownership = clipboard_.SetText(text, true);
    const auto written = Clock::now();
    if (ownership == 0) return InjectFailed;
    if (!paste) return InjectCopiedOnly;

    FocusedField focus;
    if (auto answer = watch->Wait(probeDeadline)) focus = std::move(*answer);
    // The process table is read only when neither the name nor the role tells.
    const bool terminalChild =
        byName == PasteMethod::CtrlV && focus.role == FocusRole::Unknown && HasTerminalChild(app.pid);
    const PasteMethod method = PasteMethodFor(app.instance, app.className, focus.role, terminalChild);

    std::this_thread::sleep_until(written + kPasteWait);
    const auto pasted = Clock::now();
    {
        std::lock_guard lock(mu_);
        // Only the target's own fetch tells of the paste: a clipboard manager that
        // copies every new clipboard fetches it too.
        watched_ = ownership;
        watchedSince_ = pasted;
        watchedFrom_ = app.pid;
        watchedFetched_ = false;
        // In place before the paste, so that no fetch goes unseen.
        if (restoreClipboard && snapshot && !finished_) {
            pending_.push_back({ownership, std::move(*snapshot), pasted, pasted + RestoreDelay(restoreDelayMs),
                                pasted + kRestoreFallback, std::nullopt, app.pid});
            ++generation_;
        }
    }
    changed_.notify_all();
    // No key pastes there and nothing can type: the text waits for the user.
    const bool pastes = method != PasteMethod::TypeText;
    if (pastes) keys_->Paste(method);

    const bool arrived = pastes && confirmArrival(focus.state, pasted);
    {
        std::lock_guard lock(mu_);
        watched_ = 0;
        if (!arrived) {
            // Verifiably not arrived: the text stays on the clipboard for the user to
            // paste by hand, and the user's own content comes back after that paste.
            for (auto& restore : pending_) {
                if (restore.ownership != ownership) continue;
                restore.fallback.reset();
                restore.from = 0;  // wherever the user pastes it
            }
            ++generation_;
        }
    }
    changed_.notify_all();
    return arrived ? InjectPasted : InjectCopiedOnly;
}

bool Inserter::Copy(const std::string& text) {
    return clipboard_.SetText(text, false) != 0;
}

void Inserter::onFetched(uint64_t ownership, int64_t requestor) {
    const auto now = Clock::now();
    auto counts = [&](int64_t from) { return from == 0 || requestor == 0 || requestor == from; };
    {
        std::lock_guard lock(mu_);
        if (ownership == watched_ && now >= watchedSince_ && counts(watchedFrom_)) watchedFetched_ = true;
        for (auto& restore : pending_) {
            if (restore.ownership == ownership && !restore.fetched && now >= restore.pasted && counts(restore.from))
                restore.fetched = now;
        }
        ++generation_;
    }
    changed_.notify_all();
}

void Inserter::onLost(uint64_t ownership) {
    {
        std::lock_guard lock(mu_);
        // Another clipboard, taken since, wins over the user's older content.
        pending_.remove_if([&](const Pending& restore) { return restore.ownership == ownership; });
        ++generation_;
    }
    changed_.notify_all();
}

void Inserter::restoreWhenDue(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        auto next = std::min_element(pending_.begin(), pending_.end(),
                                     [](const Pending& a, const Pending& b) { return a.due() < b.due(); });
        const uint64_t seen = generation_;
        if (next == pending_.end() || next->due() == Clock::time_point::max()) {
            changed_.wait(lock, stop, [&] { return generation_ != seen; });
            continue;
        }
        if (Clock::now() < next->due()) {
            changed_.wait_until(lock, stop, next->due(), [&] { return generation_ != seen; });
            continue;
        }
        Pending due = std::move(*next);
        pending_.erase(next);
        ++restoring_;
        lock.unlock();
        (void)clipboard_.Restore(due.ownership, std::move(due.snapshot));
        lock.lock();
        --restoring_;
    }
}

void Inserter::Finish() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    std::list<Pending> waiting;
    {
        std::lock_guard lock(mu_);
        finished_ = true;
        waiting.swap(pending_);
    }
    // Only the last can still be on the clipboard; the others' offers are gone.
    for (auto& restore : waiting) (void)clipboard_.Restore(restore.ownership, std::move(restore.snapshot));
    clipboard_.HandOver();
}

size_t Inserter::PendingRestores() {
    std::lock_guard lock(mu_);
    return pending_.size() + restoring_;
}

}  // namespace orvane::platform::desktop
