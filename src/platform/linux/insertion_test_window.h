// The insertion self-test's window: a small window of the program's own with one
// text entry, which takes the keyboard focus so that the real insertion path can
// deliver into it, and whose content is read back. Back-end neutral: a GTK window,
// so it serves on any display the toolkit opens.
#pragma once

#include <functional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GtkWidget GtkWidget;

namespace orvane::platform::desktop {

// Main thread only. Shown and asked for the focus when made; destroyed with it.
class InsertionTestWindow {
public:
    // On display (where the insertion path reaches: XWayland's, where the toolkit
    // runs on Wayland but text goes to X11 applications; not owned), or on the
    // toolkit's own when null.
    explicit InsertionTestWindow(GdkDisplay* display = nullptr);
    ~InsertionTestWindow();
    InsertionTestWindow(const InsertionTestWindow&) = delete;
    InsertionTestWindow& operator=(const InsertionTestWindow&) = delete;

    // Calls done once the window holds the keyboard focus (at once when it does).
    // One wait at a time: a new one replaces the last.
    void WhenFocused(std::function<void()> done);
    // Calls done once the entry holds exactly text.
    void WhenHolding(std::string text, std::function<void()> done);
    // Empties the entry, and forgets the wait in progress.
    void Clear();

private:
    static void onChange(void* self);
    void wait(std::function<bool()> until, std::function<void()> done);

    GtkWidget* window_;
    GtkWidget* entry_;
    std::function<bool()> until_;
    std::function<void()> done_;
    bool presented_ = false;  // asked for the focus once it was first on the screen
};

}  // namespace orvane::platform::desktop
