#include "target_commands.h"

#include <iostream>

namespace orvane::platform::desktop::testing {
namespace {

void (*handler)(const nlohmann::json& command) = nullptr;

}  // namespace

void Reply(const nlohmann::json& answer) {
    std::cout << answer.dump() << std::endl;
}

void ServeCommands(void (*handle)(const nlohmann::json& command)) {
    handler = handle;
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        +[](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
            gchar* line = nullptr;
            gsize length = 0;
            const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
            if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            if (line != nullptr) {
                const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
                g_free(line);
                if (command.is_discarded()) {
                    Reply({{"error", "bad command"}});
                } else {
                    handler(command);
                }
            }
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    // The watch holds the channel from here on.
    g_io_channel_unref(input);
}

void Focus(GtkWidget* widget, bool presentAgain) {
    GtkWidget* window = gtk_widget_get_toplevel(widget);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(widget);
    struct Wait {
        GtkWidget* widget;
        bool presentAgain;
        gint64 deadline;
    };
    auto* wait = new Wait{widget, presentAgain, g_get_monotonic_time() + 5 * G_USEC_PER_SEC};
    g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
            auto* wait = static_cast<Wait*>(data);
            GtkWidget* window = gtk_widget_get_toplevel(wait->widget);
            const bool ready = gtk_widget_has_focus(wait->widget) && gtk_window_is_active(GTK_WINDOW(window));
            if (ready || g_get_monotonic_time() > wait->deadline) {
                Reply({{"ok", ready}});
                delete wait;
                return G_SOURCE_REMOVE;
            }
            if (wait->presentAgain && !gtk_window_is_active(GTK_WINDOW(window))) {
                gtk_window_present(GTK_WINDOW(window));
            }
            return G_SOURCE_CONTINUE;
        },
        wait);
}

}  // namespace orvane::platform::desktop::testing
