// The portal back end's insertion against a RemoteDesktop portal played on a private
// bus: no key until the user allows the session, a new session when the user asks
// again after declining, and the other clipboard's offers carried through.
#include "platform/linux/portal/portal_insertion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/portal/played_portal.h"
#include "support/temp_dir.h"

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;
using testing::kRemoteDesktopIntrospection;
using testing::PlayedPortal;

// The desktop's dialog, declined the first times it shows.
class Dialog {
public:
    explicit Dialog(int declines) : declines_(declines) {}

    PlayedPortal::Answer answer(const std::string& method, GVariant*) {
        PlayedPortal::Answer answer;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (method == "CreateSession") {
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string("/org/freedesktop/portal/desktop/session/test/one"));
        } else if (method == "Start") {
            if (shown_++ < declines_) {
                answer.response = 1;
            } else {
                g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
            }
        } else if (method == "NotifyKeyboardKeysym") {
            ++keys_;
            answer.request = false;
        }
        answer.results = g_variant_builder_end(&results);
        return answer;
    }

    int Keys() const { return keys_; }

private:
    const int declines_;
    int shown_ = 0;  // on the portal's thread
    std::atomic<int> keys_{0};
};

// The clipboard beside the session's: its offers numbered from 1.
class OtherClipboard final : public InsertionClipboard {
public:
    void SetListener(Listener listener) override {
        std::lock_guard lock(mu_);
        listener_ = std::move(listener);
    }
    ClipboardOwner Owner() override { return {.owner = 7, .since = 1}; }
    void TakeSnapshot(std::function<void(ClipboardOwner, ClipboardSnapshot)> done) override {
        done(Owner(), ClipboardSnapshot{});
    }
    uint64_t SetText(const std::string& text, bool) override {
        std::lock_guard lock(mu_);
        texts_.push_back(text);
        return texts_.size();
    }
    bool Restore(uint64_t ownership, ClipboardSnapshot) override {
        std::lock_guard lock(mu_);
        restored_.push_back(ownership);
        return true;
    }
    void HandOver() override {}

    void Lose(uint64_t ownership) {
        Listener listener;
        {
            std::lock_guard lock(mu_);
            listener = listener_;
        }
        if (listener.lost) listener.lost(ownership);
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(mu_);
        return texts_;
    }
    std::vector<uint64_t> Restored() {
        std::lock_guard lock(mu_);
        return restored_;
    }

private:
    std::mutex mu_;
    Listener listener_;
    std::vector<std::string> texts_;
    std::vector<uint64_t> restored_;
};

TEST(PortalInsertion, NoKeyUntilAllowedAndAskingAgainOpensANewSession) {
    Dialog dialog(1);
    PlayedPortal portal(
        kRemoteDesktopIntrospection,
        [&](const std::string& method, GVariant* parameters) { return dialog.answer(method, parameters); },
        std::map<std::string, guint32>{{"org.freedesktop.portal.RemoteDesktop", 1}});
    const orvane::testing::TempDir data;
    OtherClipboard other;
    PortalInsertion insertion({.busAddress = portal.Address(), .tokenFile = data / "token", .libei = ""}, other);
    EXPECT_EQ(insertion.WaitStarted(5s).state, RemoteDesktopState::Refused);
    EXPECT_FALSE(insertion.Keys().Available());
    EXPECT_FALSE(insertion.Keys().CanType());
    insertion.Keys().Paste(PasteMethod::CtrlV);
    EXPECT_EQ(dialog.Keys(), 0);

    // Asked again, the user allows it: the new session's keys reach the desktop.
    EXPECT_TRUE(insertion.AskAgain());
    EXPECT_EQ(insertion.WaitStarted(5s).state, RemoteDesktopState::Running);
    EXPECT_TRUE(insertion.Keys().Available());
    const int waking = dialog.Keys();  // the session wakes the seat's keyboard with a key
    insertion.Keys().Paste(PasteMethod::CtrlV);
    EXPECT_EQ(dialog.Keys() - waking, 4);  // Control and V, down and up
    // A running session is not asked for again.
    EXPECT_FALSE(insertion.AskAgain());
    std::vector<std::string> calls = portal.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("Start")), 2);
}

TEST(PortalInsertion, TheOtherClipboardsOffersComeBackToIt) {
    Dialog dialog(0);
    PlayedPortal portal(
        kRemoteDesktopIntrospection,
        [&](const std::string& method, GVariant* parameters) { return dialog.answer(method, parameters); },
        std::map<std::string, guint32>{{"org.freedesktop.portal.RemoteDesktop", 1}});
    const orvane::testing::TempDir data;
    OtherClipboard other;
    PortalInsertion insertion({.busAddress = portal.Address(), .tokenFile = data / "token", .libei = ""}, other);
    ASSERT_EQ(insertion.WaitStarted(5s).state, RemoteDesktopState::Running);
    std::vector<uint64_t> lost;
    insertion.Clipboard().SetListener({.fetched = {}, .lost = [&](uint64_t ownership) { lost.push_back(ownership); }});
    // The session lends no clipboard of its own: every offer is the other one's.
    const uint64_t first = insertion.Clipboard().SetText("one", true);
    const uint64_t second = insertion.Clipboard().SetText("two", true);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(other.Texts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(insertion.Clipboard().Restore(second, {}));
    EXPECT_EQ(other.Restored(), (std::vector<uint64_t>{2}));
    other.Lose(1);
    EXPECT_EQ(lost, (std::vector<uint64_t>{first}));
    EXPECT_EQ(insertion.Clipboard().Owner(), insertion.Clipboard().Owner());
    insertion.Clipboard().SetListener({});
}

}  // namespace
}  // namespace orvane::platform::desktop
