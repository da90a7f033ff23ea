#include "platform/linux/insertion_test_window.h"

#include <gtk/gtk.h>

#include <utility>

namespace orvane::platform::desktop {

InsertionTestWindow::InsertionTestWindow(GdkDisplay* display)
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), entry_(gtk_entry_new()) {
    if (display != nullptr) gtk_window_set_screen(GTK_WINDOW(window_), gdk_display_get_default_screen(display));
    gtk_window_set_title(GTK_WINDOW(window_), "Orvane insertion test");
    gtk_window_set_default_size(GTK_WINDOW(window_), 420, -1);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_pack_start(GTK_BOX(box),
                       gtk_label_new("Orvane is inserting a test text here. This window closes by itself."), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_signal_connect_swapped(entry_, "changed", G_CALLBACK(onChange), this);
    g_signal_connect_swapped(window_, "notify::is-active", G_CALLBACK(onChange), this);
    // Without a window manager nobody focuses a new window: it asks for the focus
    // itself once it can have it, when it is first on the screen. Once only: on
    // Wayland a request at every mapping kept the toolkit asking for activation
    // without end (tens of thousands of requests a second), and the window never
    // drew its first frame, so the compositor never showed or focused it.
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer self) -> gboolean {
                         auto* test = static_cast<InsertionTestWindow*>(self);
                         if (!std::exchange(test->presented_, true)) gtk_window_present(GTK_WINDOW(window));
                         return FALSE;
                     }),
                     this);
    gtk_widget_grab_focus(entry_);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

InsertionTestWindow::~InsertionTestWindow() {
    // Its handlers reach this object: they go with the window, before it.
    gtk_widget_destroy(window_);
}

void InsertionTestWindow::WhenFocused(std::function<void()> done) {
    wait([this] { return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_); }, std::move(done));
}

void InsertionTestWindow::WhenHolding(std::string text, std::function<void()> done) {
    wait([this, text = std::move(text)] { return gtk_entry_get_text(GTK_ENTRY(entry_)) == text; }, std::move(done));
}

void InsertionTestWindow::Clear() {
    until_ = {};
    done_ = {};
    gtk_entry_set_text(GTK_ENTRY(entry_), "");
}

void InsertionTestWindow::wait(std::function<bool()> until, std::function<void()> done) {
    until_ = std::move(until);
    done_ = std::move(done);
    onChange(this);
}

void InsertionTestWindow::onChange(void* self) {
    auto* window = static_cast<InsertionTestWindow*>(self);
    if (!window->until_ || !window->until_()) return;
    window->until_ = {};
    std::exchange(window->done_, {})();
}

}  // namespace orvane::platform::desktop
