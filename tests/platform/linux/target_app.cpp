// The application the desktop tests type into: a GTK window with a text entry, a
// password entry, a multi-line view and an entry that ignores pastes; a window that
// calls itself a terminal (WM_CLASS Gnome-terminal) and records its key presses; a
// window that calls itself an xterm, with an entry, and does not answer pings; a
// window of no known class with a widget whose accessible role is terminal and a
// plain canvas. Every window records its key presses and releases. It takes one JSON command per
// line on standard input and answers each with one JSON line on standard output;
// watched widgets report their changes on lines of their own. It can be made to
// stall, as a busy application does: its main loop blocked for a while once an
// entry's text has grown to a given length, or when Ctrl+V arrives; to paste late;
// to own the clipboard as a slow owner that encodes every target on demand; and to
// run a shell-like child on a pseudo-terminal, as terminal emulators do.
#include <fcntl.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "hex.h"
#include "target_commands.h"

namespace {

using nlohmann::json;
using orvane::platform::desktop::testing::Focus;
using orvane::platform::desktop::testing::Hex;
using orvane::platform::desktop::testing::Reply;
using orvane::platform::desktop::testing::ServeCommands;
using orvane::platform::desktop::testing::Unhex;

struct Target {
    GtkWidget* main = nullptr;
    GtkWidget* terminal = nullptr;
    GtkWidget* xterm = nullptr;
    GtkWidget* console = nullptr;
    std::map<std::string, GtkWidget*> widgets;
    std::list<std::pair<std::string, GtkWidget*>> watched;
    json keys = json::array();      // key presses seen by every window, in order
    json releases = json::array();  // the names of the keys released there, in order
    std::string clipboardText;
    std::string clipboardPng;
    // The slow owner's targets and data, how long each request takes, and how
    // many requests each target has had.
    std::map<std::string, std::string> slowTargets;
    long slowMs = 0;
    json served = json::object();
    long blockOnPasteMs = 0;  // the next Ctrl+V blocks the main loop this long
    pid_t ptyChild = -1;
    int mapped = 0;
};

Target target;

// The selection's bytes as hexadecimal digits.
std::string hexOf(GtkSelectionData* data) {
    const gint length = gtk_selection_data_get_length(data);
    return Hex(
        {reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), static_cast<size_t>(std::max(length, 0))});
}

gboolean onKey(GtkWidget* window, GdkEventKey* event, gpointer) {
    const gchar* name = gdk_keyval_name(event->keyval);
    target.keys.push_back({{"window", gtk_window_get_title(GTK_WINDOW(window))},
                           {"key", name ? name : ""},
                           {"ctrl", (event->state & GDK_CONTROL_MASK) != 0},
                           {"shift", (event->state & GDK_SHIFT_MASK) != 0}});
    // A busy page: the paste is handled only once the work in hand is done.
    const bool paste =
        (event->state & GDK_CONTROL_MASK) != 0 && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V);
    if (paste && target.blockOnPasteMs > 0) {
        g_usleep(static_cast<gulong>(target.blockOnPasteMs) * 1000);
        target.blockOnPasteMs = 0;
    }
    return FALSE;
}

GtkWidget* makeWindow(const char* title, const char* instance, const char* className) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(window), instance, className);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
                         const gchar* name = gdk_keyval_name(event->keyval);
                         target.releases.push_back(name ? name : "");
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         if (++target.mapped == 3) Reply({{"ready", true}});
                         return FALSE;
                     }),
                     nullptr);
    return window;
}

// Entries return their real text even when they display it hidden. A widget that is neither an
// entry nor a text view, such as the terminal's drawing area, gives an empty string.
std::string textOf(GtkWidget* widget) {
    if (GTK_IS_ENTRY(widget)) return gtk_entry_get_text(GTK_ENTRY(widget));
    if (GTK_IS_TEXT_VIEW(widget)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        // The buffer call returns a newly allocated string, so it is copied and then freed.
        std::string out = text;
        g_free(text);
        return out;
    }
    return "";
}

// Replaces the text and places the caret, with positions counted in characters and a negative
// caret meaning the end. A widget that isn't an entry must be a text view, where selectionEnd has
// no effect.
void setText(GtkWidget* widget, const std::string& text, int caret, int selectionEnd) {
    if (GTK_IS_ENTRY(widget)) {
        gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
        const int end = caret < 0 ? -1 : caret;
        // Without a selection end both positions are equal, which leaves a bare caret. For
        // "hello", caret 1 and selection end 3 select "el"; -1 stands for the end of the text.
        gtk_editable_select_region(GTK_EDITABLE(widget), end, selectionEnd < 0 ? end : selectionEnd);
        return;
    }
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    GtkTextIter at;
    if (caret < 0) {
        gtk_text_buffer_get_end_iter(buffer, &at);
    } else {
        gtk_text_buffer_get_iter_at_offset(buffer, &at, caret);
    }
    gtk_text_buffer_place_cursor(buffer, &at);
}

// GTK calls this when the clipboard's data is requested. info is the number own() registered with
// the target: 1 for the PNG, 0 for the text forms.
void clipboardGet(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    if (info == 1) {
        gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                               reinterpret_cast<const guchar*>(target.clipboardPng.data()),
                               static_cast<gint>(target.clipboardPng.size()));
    } else {
        gtk_selection_data_set_text(data, target.clipboardText.c_str(), -1);
    }
}

void own(const std::string& text, const std::string& png) {
    target.clipboardText = text;
    target.clipboardPng = png;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    if (!png.empty()) gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, 1);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const bool ok = gtk_clipboard_set_with_data(clipboard, entries, static_cast<guint>(count), clipboardGet, nullptr,
                                                nullptr) != FALSE;
    gtk_target_table_free(entries, count);
    gtk_target_list_unref(list);
    Reply({{"ok", ok}});
}

// Owns the clipboard with each target's data as given, taking ms for every request.
void ownSlowly(const json& targets, long ms) {
    target.slowTargets.clear();
    target.served = json::object();
    target.slowMs = ms;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    for (const auto& [name, data] : targets.items()) {
        target.slowTargets[name] = Unhex(data.get<std::string>());
        gtk_target_list_add(list, gdk_atom_intern(name.c_str(), FALSE), 0, 0);
    }
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    const bool ok =
        gtk_clipboard_set_with_data(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries, static_cast<guint>(count),
            [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
                gchar* name = gdk_atom_name(gtk_selection_data_get_target(data));
                const std::string wanted = name;
                g_free(name);
                g_usleep(static_cast<gulong>(target.slowMs) * 1000);
                target.served[wanted] = target.served.value(wanted, 0) + 1;
                const std::string& bytes = target.slowTargets[wanted];
                gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                       reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
            },
            nullptr, nullptr) != FALSE;
    gtk_target_table_free(entries, count);
    gtk_target_list_unref(list);
    Reply({{"ok", ok}});
}

// The clipboard's data for one target, as hex; null when it has none.
void readTarget(const std::string& name) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                                             gdk_atom_intern(name.c_str(), FALSE));
    json answer{{"data", nullptr}};
    if (data != nullptr && gtk_selection_data_get_length(data) >= 0) answer["data"] = hexOf(data);
    if (data != nullptr) gtk_selection_data_free(data);
    Reply(answer);
}

// A child on a pseudo-terminal of our own, as a terminal emulator runs its shell.
bool startPtyChild() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* slave = ptsname(master);
    if (slave == nullptr) return false;
    const std::string path = slave;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        setsid();
        const int tty = open(path.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0) _exit(1);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(1);
    }
    target.ptyChild = child;
    return true;
}

void endPtyChild() {
    if (target.ptyChild <= 0) return;
    kill(target.ptyChild, SIGKILL);
    waitpid(target.ptyChild, nullptr, 0);
    target.ptyChild = -1;
}

void readClipboard() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    json answer{{"targets", json::array()}, {"text", nullptr}, {"png", nullptr}, {"hint", nullptr}};
    GdkAtom* atoms = nullptr;
    gint count = 0;
    if (gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) {
        for (gint i = 0; i < count; ++i) {
            gchar* name = gdk_atom_name(atoms[i]);
            answer["targets"].push_back(name);
            g_free(name);
        }
        g_free(atoms);
    }
    if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
        answer["text"] = text;
        g_free(text);
    }
    for (const char* name : {"image/png", "x-kde-passwordManagerHint"}) {
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(name, FALSE));
        if (data == nullptr) continue;
        if (gtk_selection_data_get_length(data) >= 0) {
            answer[std::string(name) == "image/png" ? "png" : "hint"] = hexOf(data);
        }
        gtk_selection_data_free(data);
    }
    Reply(answer);
}

// Reports each change of the widget's text, with the monotonic time it happened.
void watch(const std::string& name, GtkWidget* widget) {
    auto report = +[](gpointer data) {
        auto* watched = static_cast<std::pair<std::string, GtkWidget*>*>(data);
        Reply({{"changed", watched->first}, {"text", textOf(watched->second)}, {"at_us", g_get_monotonic_time()}});
    };
    auto* watched = &target.watched.emplace_back(name, widget);
    if (GTK_IS_TEXT_VIEW(widget)) {
        g_signal_connect_swapped(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), "changed", G_CALLBACK(report),
                                 watched);
    } else {
        g_signal_connect_swapped(widget, "changed", G_CALLBACK(report), watched);
    }
    Reply({{"ok", true}});
}

// Blocks the main loop for ms milliseconds once the entry holds at least length
// characters, the first time only.
void stallAt(GtkWidget* entry, long length, long ms) {
    struct Stall {
        long length;
        long ms;
        gulong handler = 0;
    };
    // Must outlive this call. The handler id is known only once the signal is connected, so it is
    // filled in afterwards for the callback to disconnect itself with.
    auto* stall = new Stall{length, ms};
    stall->handler = g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer data) {
                                          auto* stall = static_cast<Stall*>(data);
                                          const gchar* text = gtk_entry_get_text(GTK_ENTRY(editable));
                                          // Counts characters, not bytes: "é" is one here although
                                          // UTF-8 uses two bytes for it.
                                          if (g_utf8_strlen(text, -1) < stall->length) return;
                                          // Disconnected before the pause, so the stall happens
                                          // once. stall is freed last because the pause length is
                                          // still read from it.
                                          g_signal_handler_disconnect(editable, stall->handler);
                                          // Sleeping inside the handler holds up the whole main
                                          // loop, including input, redrawing and commands.
                                          // g_usleep takes microseconds, hence the factor of 1000.
                                          g_usleep(static_cast<gulong>(stall->ms) * 1000);
                                          delete stall;
                                      }),
                                      stall);
}

void handle(const json& command) {
    const std::string cmd = command.value("cmd", "");
    GtkWidget* widget = nullptr;
    if (command.contains("widget")) {
        auto it = target.widgets.find(command["widget"].get<std::string>());
        if (it == target.widgets.end()) {
            Reply({{"error", "no such widget"}});
            return;
        }
        widget = it->second;
    }
    if (cmd == "focus") {
        Focus(widget, /*presentAgain=*/true);
    } else if (cmd == "set") {
        setText(widget, command.value("text", ""), command.value("caret", -1), command.value("selection_end", -1));
        Reply({{"ok", true}});
    } else if (cmd == "get") {
        Reply({{"text", textOf(widget)}});
    } else if (cmd == "own") {
        own(command.value("text", ""), Unhex(command.value("png", "")));
    } else if (cmd == "disown") {
        // Takes the clipboard and lets it go, leaving it without an owner.
        own("", "");
        gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    } else if (cmd == "read-clipboard") {
        readClipboard();
    } else if (cmd == "watch") {
        watch(command["widget"].get<std::string>(), widget);
    } else if (cmd == "stall") {
        stallAt(widget, command.value("at", 1L), command.value("ms", 0L));
        Reply({{"ok", true}});
    } else if (cmd == "block-on-paste") {
        target.blockOnPasteMs = command.value("ms", 0L);
        Reply({{"ok", true}});
    } else if (cmd == "paste-late") {
        // The entry's next paste happens ms later, its main loop free meanwhile.
        struct Late {
            GtkWidget* entry;
            long ms;
            gulong handler = 0;
        };
        auto* late = new Late{widget, command.value("ms", 0L)};
        late->handler = g_signal_connect(widget, "paste-clipboard", G_CALLBACK(+[](GtkEntry* entry, gpointer data) {
                                             auto* late = static_cast<Late*>(data);
                                             g_signal_stop_emission_by_name(entry, "paste-clipboard");
                                             g_signal_handler_disconnect(entry, late->handler);
                                             g_timeout_add(
                                                 static_cast<guint>(late->ms),
                                                 +[](gpointer data) -> gboolean {
                                                     auto* late = static_cast<Late*>(data);
                                                     g_signal_emit_by_name(late->entry, "paste-clipboard");
                                                     delete late;
                                                     return G_SOURCE_REMOVE;
                                                 },
                                                 late);
                                         }),
                                         late);
        Reply({{"ok", true}});
    } else if (cmd == "own-slowly") {
        ownSlowly(command["targets"], command.value("ms", 0L));
    } else if (cmd == "served") {
        Reply({{"served", target.served}});
    } else if (cmd == "read-target") {
        readTarget(command.value("target", ""));
    } else if (cmd == "pty-child") {
        if (command.value("run", false)) {
            Reply({{"ok", startPtyChild()}});
        } else {
            endPtyChild();
            Reply({{"ok", true}});
        }
    } else if (cmd == "keys") {
        Reply({{"keys", target.keys}});
        target.keys = json::array();
    } else if (cmd == "releases") {
        Reply({{"releases", target.releases}});
        target.releases = json::array();
    } else {
        Reply({{"error", "unknown command"}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_set_prgname("orvane-target");
    gtk_init(&argc, &argv);

    target.main = makeWindow("main", "orvane-target", "OrvaneTarget");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* entry = gtk_entry_new();
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    GtkWidget* view = gtk_text_view_new();
    gtk_widget_set_size_request(view, 300, 100);
    // An entry that ignores pastes, as some applications ignore the paste key.
    GtkWidget* deaf = gtk_entry_new();
    g_signal_connect(deaf, "paste-clipboard",
                     G_CALLBACK(+[](GtkEntry* e, gpointer) { g_signal_stop_emission_by_name(e, "paste-clipboard"); }),
                     nullptr);
    for (GtkWidget* w : {entry, password, view, deaf}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(target.main), box);

    target.terminal = makeWindow("terminal", "gnome-terminal-server", "Gnome-terminal");
    GtkWidget* screen = gtk_drawing_area_new();
    gtk_widget_set_can_focus(screen, TRUE);
    gtk_container_add(GTK_CONTAINER(target.terminal), screen);

    target.xterm = makeWindow("xterm", "xterm", "XTerm");
    GtkWidget* shell = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(target.xterm), shell);

    // A window of no known class: a widget that says it is a terminal, and a canvas
    // that says nothing.
    target.console = makeWindow("console", "orvane-console", "OrvaneConsole");
    GtkWidget* consoleBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* vt = gtk_drawing_area_new();
    GtkWidget* canvas = gtk_drawing_area_new();
    for (GtkWidget* w : {vt, canvas}) {
        gtk_widget_set_can_focus(w, TRUE);
        gtk_widget_set_size_request(w, 200, 100);
        gtk_box_pack_start(GTK_BOX(consoleBox), w, FALSE, FALSE, 0);
    }
    atk_object_set_role(gtk_widget_get_accessible(vt), ATK_ROLE_TERMINAL);
    gtk_container_add(GTK_CONTAINER(target.console), consoleBox);

    target.widgets = {{"entry", entry},     {"password", password}, {"view", view}, {"deaf", deaf},
                      {"terminal", screen}, {"xterm", shell},       {"vt", vt},     {"canvas", canvas}};

    ServeCommands(handle);
    for (GtkWidget* w : {target.main, target.terminal, target.xterm, target.console}) gtk_widget_show_all(w);
    // Like a real xterm, the xterm window does not answer the window manager's ping.
    GdkWindow* xterm = gtk_widget_get_window(target.xterm);
    Atom protocols[] = {gdk_x11_get_xatom_by_name("WM_DELETE_WINDOW"), gdk_x11_get_xatom_by_name("WM_TAKE_FOCUS")};
    XSetWMProtocols(GDK_WINDOW_XDISPLAY(xterm), GDK_WINDOW_XID(xterm), protocols, 2);
    gtk_main();
    endPtyChild();
    return 0;
}
