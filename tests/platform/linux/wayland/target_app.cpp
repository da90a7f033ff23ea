// The application the Wayland tests type into, a native Wayland GTK window: a
// text entry and a password entry. Its app id is the name it is started by (a
// link named as a terminal plays one), and it records its key presses. Its fields
// enable their text input for an input method, as GTK's do, unless it is started
// with --no-text-input (then it plays an application without text input). It takes the same
// JSON commands on standard input as the X11 target (focus, set, get, keys, own,
// read-clipboard), and stall-next-insert, and answers each with one JSON line; a
// watched entry reports each change of its text on a line of its own, with the
// time of the change on the monotonic clock.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <list>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "target_commands.h"

namespace {

using nlohmann::json;
using orvane::platform::desktop::testing::Focus;
using orvane::platform::desktop::testing::Reply;
using orvane::platform::desktop::testing::ServeCommands;

GtkWidget* window = nullptr;
std::map<std::string, GtkWidget*> widgets;
json keys = json::array();
// How long the next insertion into an entry holds up the main loop (a busy application).
gulong stallNext = 0;

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
    const gchar* name = gdk_keyval_name(event->keyval);
    keys.push_back({{"key", name ? name : ""},
                    {"ctrl", (event->state & GDK_CONTROL_MASK) != 0},
                    {"shift", (event->state & GDK_SHIFT_MASK) != 0},
                    {"alt", (event->state & GDK_MOD1_MASK) != 0}});
    return FALSE;
}

void handle(const json& command) {
    const std::string cmd = command.value("cmd", "");
    GtkWidget* widget = nullptr;
    if (command.contains("widget")) {
        auto it = widgets.find(command["widget"].get<std::string>());
        if (it == widgets.end()) {
            Reply({{"error", "no such widget"}});
            return;
        }
        widget = it->second;
    }
    if (cmd == "focus" && widget) {
        Focus(widget, /*presentAgain=*/false);
    } else if (cmd == "set" && widget) {
        gtk_entry_set_text(GTK_ENTRY(widget), command.value("text", "").c_str());
        const int caret = command.value("caret", -1), selectionEnd = command.value("selection_end", -1);
        if (selectionEnd >= 0) {
            gtk_editable_select_region(GTK_EDITABLE(widget), caret, selectionEnd);
        } else {
            gtk_editable_set_position(GTK_EDITABLE(widget), caret);
        }
        Reply({{"ok", true}});
    } else if (cmd == "get" && widget) {
        Reply({{"text", gtk_entry_get_text(GTK_ENTRY(widget))}});
    } else if (cmd == "watch" && widget) {
        g_signal_connect_data(
            widget, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer name) {
                Reply({{"changed", static_cast<const char*>(name)},
                       {"text", gtk_entry_get_text(GTK_ENTRY(editable))},
                       {"at_us", g_get_monotonic_time()}});
            }),
            g_strdup(command["widget"].get<std::string>().c_str()), +[](gpointer name, GClosure*) { g_free(name); },
            GConnectFlags{});
        Reply({{"ok", true}});
    } else if (cmd == "own") {
        // Another program's copy: the clipboard taken by this window's own selection.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), command.value("text", "").c_str(), -1);
        Reply({{"ok", true}});
    } else if (cmd == "read-clipboard") {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        Reply({{"text", text ? text : ""}, {"empty", text == nullptr}});
        g_free(text);
    } else if (cmd == "stall-next-insert") {
        stallNext = command.value("ms", 0);
        Reply({{"ok", true}});
    } else if (cmd == "keys") {
        Reply({{"keys", keys}});
        keys = json::array();
    } else {
        Reply({{"error", "unknown command"}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("wayland");
    // The toolkit's plain input context speaks no text input protocol.
    if (argc > 1 && std::string(argv[1]) == "--no-text-input") g_setenv("GTK_IM_MODULE", "gtk-im-context-simple", TRUE);
    gtk_init(&argc, &argv);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Wayland target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* entry = gtk_entry_new();
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    widgets = {{"entry", entry}, {"password", password}};
    for (GtkWidget* field : {entry, password}) {
        g_signal_connect(field, "insert-text", G_CALLBACK(+[](GtkEditable*, gchar*, gint, gpointer, gpointer) {
                             if (stallNext > 0) g_usleep(std::exchange(stallNext, 0) * 1000);
                         }),
                         nullptr);
    }
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Said once: the toolkit maps the window again when the compositor configures it.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         static bool said = false;
                         if (!said) Reply({{"ready", true}});
                         said = true;
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);

    ServeCommands(handle);
    gtk_main();
    return 0;
}
