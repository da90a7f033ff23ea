// Two small Wayland clients for the HUD's compositor test, chosen by the first
// argument; each prints one line per thing it sees on standard output.
//   target: a window (app id "orvane-test-target") with a focused text entry; it
//           prints "active 1" or "active 0" whenever it gains or loses the keyboard
//           focus and "text <entry text>" whenever the entry's text changes.
//   hud:    the program's HUD window showing a recording of 75 seconds, with the
//           second argument as the words recognised so far when given; it prints
//           "shown <display> layer" (a layer surface) or "shown <display> popup"
//           once it is on screen, and "cancel" or "stop" for each click on its
//           buttons.
//   hud-xwayland: the same HUD, without words, on the X11 display named by DISPLAY
//           (XWayland) while the toolkit runs on Wayland, as the program does on
//           GNOME (GDK_BACKEND then allows both).
// Both run until they are terminated.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dispatcher.h"
#include "platform/linux/hud_window.h"
#include "platform/linux/wayland/hud_layer.h"
#include "platform/linux/x11/x11_desktop.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int runTarget() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Orvane test target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                         say(gtk_window_is_active(GTK_WINDOW(object)) ? "active 1" : "active 0");
                     }),
                     nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer) {
                         const std::string line = std::string("text ") + gtk_entry_get_text(GTK_ENTRY(editable));
                         say(line.c_str());
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}

// Says once where the HUD's window was mapped.
gboolean sayWhenShown(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = windows; item != nullptr && !shown; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (g_strcmp0(gtk_window_get_title(window), "Orvane HUD") != 0 || !gtk_widget_get_mapped(GTK_WIDGET(window))) {
            continue;
        }
        shown = true;
        const bool popup = gtk_window_get_window_type(window) == GTK_WINDOW_POPUP;
        const std::string line = std::string("shown ") +
                                 gdk_display_get_name(gtk_widget_get_display(GTK_WIDGET(window))) +
                                 (popup ? " popup" : " layer");
        say(line.c_str());
    }
    g_list_free(windows);
    return shown ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

int runHud(bool x11, const char* words) {
    orvane::platform::Dispatcher events;
    orvane::platform::Callbacks callbacks;
    callbacks.OnHudCancelClick = [] { say("cancel"); };
    callbacks.OnHudStopClick = [] { say("stop"); };
    events.SetCallbacks(std::move(callbacks));
    // The HUD's way onto the screen: a popup on the XWayland display, or a layer surface.
    std::unique_ptr<orvane::platform::desktop::HudSurface> surface;
    if (x11) {
        GdkDisplay* display = gdk_display_open(g_getenv("DISPLAY"));
        if (display == nullptr) {
            std::fprintf(stderr, "cannot open the X11 display %s\n", g_getenv("DISPLAY"));
            return 1;
        }
        surface = orvane::platform::desktop::X11Desktop::NewHudPopup(display);
    } else {
        surface = orvane::platform::desktop::NewHudLayer();
    }
    if (!surface) {
        std::fprintf(stderr, "no layer shell\n");
        return 1;
    }
    orvane::platform::desktop::HudWindow hud(events, std::move(surface));
    const orvane::platform::HudBands bands{0.2f, 0.45f, 0.7f, 0.55f, 0.9f, 0.6f, 0.75f, 0.35f, 0.25f};
    hud.Update(1, "", words, bands, 75);
    g_timeout_add(10, sayWhenShown, nullptr);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Ends cleanly on SIGTERM from the test, so that its output reaches the pipe.
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    g_set_prgname("orvane-test-target");  // the Wayland app id
    gtk_init(&argc, &argv);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "target") return runTarget();
    if (mode == "hud") return runHud(false, argc > 2 ? argv[2] : "");
    if (mode == "hud-xwayland") return runHud(true, "");
    std::fprintf(stderr, "usage: %s target|hud|hud-xwayland\n", argc > 0 ? argv[0] : "wayland_hud_probe");
    return 2;
}
