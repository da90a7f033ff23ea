// Escape as the desktop hands it over: under another client's keyboard grab (an
// open menu, a virtual machine's viewer), where the monitor's own grab never fires,
// and on a second keycode (Caps Lock made Escape), which is grabbed like the first.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop_fixture.h"

namespace orvane::platform::desktop::testing {
namespace {

TEST_F(DesktopTest, EscapeUnderAnotherClientsKeyboardGrabStillCancels) {
    log_.swallowEscape = true;
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    ASSERT_TRUE(Platform().EscapeGrabbed());

    // Another client takes the whole keyboard: the monitor's grab of Escape cannot fire.
    DisplayPtr other = OpenDisplay();
    ASSERT_TRUE(other);
    ASSERT_EQ(
        XGrabKeyboard(other.get(), DefaultRootWindow(other.get()), False, GrabModeAsync, GrabModeAsync, CurrentTime),
        GrabSuccess);
    XSync(other.get(), False);
    finger_.Tap(XK_Escape);
    // Its raw press reaches the core once, and the core's cancel with it.
    EXPECT_TRUE(log_.WaitFor({"down", "escape"})) << ::testing::PrintToString(log_.Events());
    XUngrabKeyboard(other.get(), CurrentTime);
    XSync(other.get(), False);

    // With the keyboard back, the grab answers again, and nothing is doubled.
    finger_.Tap(XK_Escape);
    EXPECT_TRUE(log_.WaitFor({"down", "escape", "escape"})) << ::testing::PrintToString(log_.Events());
    finger_.Release(XK_Control_L);
    EXPECT_TRUE(log_.WaitFor({"down", "escape", "escape", "up"})) << ::testing::PrintToString(log_.Events());
}

// Escape on a keycode that carried nothing, as `keycode N = Escape` of xmodmap (or
// setxkbmap's caps:escape for Caps Lock) makes it; given back when the test ends.
class SecondEscape {
public:
    SecondEscape() : display_(OpenDisplay()) {
        if (!display_) return;
        int min = 0, max = 0;
        XDisplayKeycodes(display_.get(), &min, &max);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min), max - min + 1, &per);
        if (map == nullptr) return;
        // The highest empty keycode: typing borrows from the lowest.
        for (int kc = max; kc >= min && keycode_ == 0; --kc) {
            bool empty = true;
            for (int level = 0; level < per; ++level) empty = empty && map[(kc - min) * per + level] == NoSymbol;
            if (empty) keycode_ = static_cast<unsigned>(kc);
        }
        XFree(map);
        if (keycode_ == 0) return;
        KeySym escape = XK_Escape;
        XChangeKeyboardMapping(display_.get(), static_cast<int>(keycode_), 1, &escape, 1);
        XSync(display_.get(), False);
    }
    ~SecondEscape() {
        if (keycode_ == 0) return;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display_.get(), static_cast<int>(keycode_), 1, &none, 1);
        XSync(display_.get(), False);
    }
    SecondEscape(const SecondEscape&) = delete;
    SecondEscape& operator=(const SecondEscape&) = delete;

    bool Ok() const { return keycode_ != 0; }
    void Tap() {
        XTestFakeKeyEvent(display_.get(), keycode_, True, CurrentTime);
        XTestFakeKeyEvent(display_.get(), keycode_, False, CurrentTime);
        XSync(display_.get(), False);
    }

private:
    DisplayPtr display_;
    unsigned keycode_ = 0;
};

TEST_F(DesktopTest, EscapeOnASecondKeycodeIsSwallowedOrHandedOnLikeTheFirst) {
    ASSERT_TRUE(target_->Focus("entry"));
    (void)target_->Keys();
    SecondEscape second;
    ASSERT_TRUE(second.Ok()) << "no empty keycode for a second Escape";

    // Nothing held: the key is the core's Escape once the monitor has read the new
    // keymap (a window manager may see to its own grabs first); the application has it.
    log_.swallowEscape = true;
    ASSERT_TRUE(Eventually([&] {
        log_.Clear();
        second.Tap();
        return Eventually([&] { return !log_.Events().empty(); }) && log_.Events().front() == "escape";
    }));
    (void)EscapesSeen();
    ASSERT_TRUE(log_.WaitFor({"escape", "other"})) << ::testing::PrintToString(log_.Events());

    // Trigger held and a recording to cancel: the core swallows it.
    log_.Clear();
    finger_.Press(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down"}));
    second.Tap();
    ASSERT_TRUE(log_.WaitFor({"down", "escape"})) << ::testing::PrintToString(log_.Events());
    // Nothing to cancel: the press is handed on, once.
    log_.swallowEscape = false;
    ASSERT_TRUE(Eventually([] { return Platform().EscapeGrabbed(); }));
    second.Tap();
    ASSERT_TRUE(log_.WaitFor({"down", "escape", "escape"})) << ::testing::PrintToString(log_.Events());
    finger_.Release(XK_Control_L);
    ASSERT_TRUE(log_.WaitFor({"down", "escape", "escape", "up"}));
    EXPECT_EQ(EscapesSeen(), 1u);
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
