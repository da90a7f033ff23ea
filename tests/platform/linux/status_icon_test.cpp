// The tray item where no StatusNotifierItem host runs: the test plays an XEmbed
// system tray (as i3bar and older panels run one), and the platform's status icon
// asks it to dock; it goes once a StatusNotifierItem host is there, and comes back
// when that host has gone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

#include "status_watcher.h"
#include "window_fixture.h"

namespace orvane::platform::desktop::testing {
namespace {

// The XEmbed system tray of screen 0 on a connection of the test's own: it owns the
// tray selection, says so to every client, and notes the icons that ask to dock.
class XEmbedTray {
public:
    XEmbedTray() : display_(OpenDisplay()) {
        Display* d = display_.get();
        if (d == nullptr) return;
        const Window root = DefaultRootWindow(d);
        window_ = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
        opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
        const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(d, selection, window_, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(d, root, False, StructureNotifyMask, &manager);
        XSync(d, False);
        ok_ = XGetSelectionOwner(d, selection) == window_;
    }
    ~XEmbedTray() {
        if (display_ && window_ != 0) XDestroyWindow(display_.get(), window_);
    }
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    bool Ok() const { return ok_; }

    // The window of the next icon that asks to dock and speaks XEmbed, other than one
    // that has gone (an icon may dock again with a new window as its visual changes);
    // nullopt when none does in time.
    std::optional<Window> WaitForDock(Window gone = 0) {
        std::optional<Window> icon;
        Eventually([&] {
            while (!icon && XPending(display_.get()) > 0) {
                XEvent event;
                XNextEvent(display_.get(), &event);
                // The request to dock: opcode 0, the icon's window third.
                if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                    event.xclient.data.l[1] == 0 && static_cast<Window>(event.xclient.data.l[2]) != gone) {
                    const auto window = static_cast<Window>(event.xclient.data.l[2]);
                    XSelectInput(display_.get(), window, StructureNotifyMask);
                    if (embeddable(window)) icon = window;
                }
            }
            return icon.has_value();
        });
        return icon;
    }

    // Whether the icon's window goes (destroyed or withdrawn) in time.
    bool WaitForGone(Window icon) {
        bool gone = false;
        Eventually([&] {
            while (!gone && XPending(display_.get()) > 0) {
                XEvent event;
                XNextEvent(display_.get(), &event);
                gone = (event.type == DestroyNotify && event.xdestroywindow.window == icon) ||
                       (event.type == UnmapNotify && event.xunmap.window == icon);
            }
            return gone;
        });
        return gone;
    }

private:
    // Whether the window is there and speaks XEmbed.
    bool embeddable(Window icon) {
        Display* d = display_.get();
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(d, icon, XInternAtom(d, "_XEMBED_INFO", False), 0, 2, False,
                                              AnyPropertyType, &type, &format, &count, &after, &data);
        if (data != nullptr) XFree(data);
        return status == Success && count == 2;
    }

    DisplayPtr display_;
    Window window_ = 0;
    Atom opcode_ = 0;
    bool ok_ = false;
};

class StatusIconTest : public WindowTest {
protected:
    // The platform's name on the session bus, shared with this process.
    static std::string sender() {
        GObjectPtr<GDBusConnection> own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        return own ? g_dbus_connection_get_unique_name(own.get()) : "";
    }
};

TEST_F(StatusIconTest, WithoutAStatusNotifierHostTheIconDocksInTheXEmbedTray) {
    XEmbedTray tray;
    ASSERT_TRUE(tray.Ok()) << "the test could not own the system tray selection";
    auto icon = tray.WaitForDock();
    ASSERT_TRUE(icon.has_value()) << "no status icon asked to dock";

    // A panel with a StatusNotifierItem host comes: the status icon goes.
    {
        Watcher watcher;
        ASSERT_TRUE(watcher.Ok()) << "the test could not own org.kde.StatusNotifierWatcher";
        EXPECT_TRUE(tray.WaitForGone(*icon));
    }
    // And it comes back once that panel has gone.
    auto again = tray.WaitForDock(*icon);
    ASSERT_TRUE(again.has_value()) << "the status icon did not come back";

    // A watcher whose host comes only later: the icon stays until the host is there.
    Watcher later(false);
    ASSERT_TRUE(later.Ok()) << "the test could not own org.kde.StatusNotifierWatcher";
    ASSERT_TRUE(later.WaitForItem(sender()).has_value()) << "the item did not register with the watcher";
    later.RegisterHost();
    EXPECT_TRUE(tray.WaitForGone(*again));
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
