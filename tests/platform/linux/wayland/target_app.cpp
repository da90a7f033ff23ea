// The application the Wayland tests type into, a native Wayland GTK window: a
// text entry and a password entry. Its app id is the name it is started by (a
// link named as a terminal plays one), and it records its key presses. It takes the same
// JSON commands on standard input as the X11 target (focus, set, get, keys) and
// answers each with one JSON line.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <map>
#include <string>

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

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
    const gchar* name = gdk_keyval_name(event->keyval);
    keys.push_back({{"key", name ? name : ""},
                    {"ctrl", (event->state & GDK_CONTROL_MASK) != 0},
                    {"shift", (event->state & GDK_SHIFT_MASK) != 0}});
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
        gtk_editable_set_position(GTK_EDITABLE(widget), -1);
        Reply({{"ok", true}});
    } else if (cmd == "get" && widget) {
        Reply({{"text", gtk_entry_get_text(GTK_ENTRY(widget))}});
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
