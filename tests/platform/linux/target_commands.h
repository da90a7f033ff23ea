// What the GTK target applications of the desktop tests share: one JSON command a
// line on standard input, one JSON answer a line on standard output, and the wait
// for the focus that the "focus" command answers after. All of it runs on the GTK
// main thread.
#pragma once

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

namespace orvane::platform::desktop::testing {

// Writes one answer line.
void Reply(const nlohmann::json& answer);

// Hands each command read from standard input to `handle` on the main loop, answers
// a line that is no JSON itself, and quits the main loop at the end of the input.
void ServeCommands(void (*handle)(const nlohmann::json& command));

// Presents the widget's window and gives the widget the focus; answers {"ok": true}
// once the widget has it in an active window, {"ok": false} after 5 s. Where
// `presentAgain`, a window found not active is presented again meanwhile, for X11
// window managers that let a request to raise a window go by.
void Focus(GtkWidget* widget, bool presentAgain);

}  // namespace orvane::platform::desktop::testing
