// Two small Wayland clients for the HUD's compositor test, chosen by the first
// argument; each prints one line per thing it sees on standard output.
//   target: a window (app id "orvane-test-target") with a focused text entry; it
//           prints "active 1" or "active 0" whenever it gains or loses the keyboard
//           focus and "text <entry text>" whenever the entry's text changes.
//   hud:    the program's HUD window showing a recording of 75 seconds, with the
//           second argument as the words recognised so far when given; it prints
//           "cancel" or "stop" for each click on its buttons.
// Both run until they are terminated.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/dispatcher.h"
#include "platform/linux/hud_window.h"
#include "platform/linux/wayland/hud_layer.h"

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

int runHud(const char* words) {
    orvane::platform::Dispatcher events;
    orvane::platform::Callbacks callbacks;
    callbacks.OnHudCancelClick = [] { say("cancel"); };
    callbacks.OnHudStopClick = [] { say("stop"); };
    events.SetCallbacks(std::move(callbacks));
    auto layer = orvane::platform::desktop::NewHudLayer();
    if (!layer) {
        std::fprintf(stderr, "no layer shell\n");
        return 1;
    }
    orvane::platform::desktop::HudWindow hud(events, std::move(layer));
    const orvane::platform::HudBands bands{0.2f, 0.45f, 0.7f, 0.55f, 0.9f, 0.6f, 0.75f, 0.35f, 0.25f};
    hud.Update(1, "", words, bands, 75);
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
    if (mode == "hud") return runHud(argc > 2 ? argv[2] : "");
    std::fprintf(stderr, "usage: %s target|hud\n", argc > 0 ? argv[0] : "wayland_hud_probe");
    return 2;
}
