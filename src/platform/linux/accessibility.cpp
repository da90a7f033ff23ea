#include "platform/linux/accessibility.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "platform/linux/x11.h"

namespace orvane::platform::desktop {

namespace {

constexpr size_t kBeforeCaretUnits = 128;
constexpr size_t kBeforeCaretBytes = 1023;
constexpr size_t kAppNameBytes = 255;
// A field is read from its start up to the caret only up to this many characters;
// beyond it only the window before the caret is read, and the caret offset is then
// counted in characters.
constexpr gint kWholePrefixLimit = 250000;
// Fields searched one by one when an application offers no collection search.
constexpr int kSearchLimit = 2000;
constexpr gint kFieldStateChars = 64;

struct Unref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Collects the error of one AT-SPI call; a failed call is treated as no answer.
class Err {
public:
    ~Err() { clear(); }
    GError** out() {
        clear();
        return &error_;
    }
    bool failed() const { return error_ != nullptr; }

private:
    void clear() {
        if (error_ != nullptr) g_error_free(error_);
        error_ = nullptr;
    }
    GError* error_ = nullptr;
};

std::string takeString(gchar* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

// Cuts a UTF-8 text to at most maxBytes from its end, starting on a character.
std::string keepLastBytes(std::string text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = text.size() - maxBytes;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    return text.substr(cut);
}

// Cuts a UTF-8 text to at most maxBytes from its start, ending on a character.
std::string keepFirstBytes(std::string text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

bool hasState(AtspiAccessible* object, AtspiStateType state) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.get(), state);
}

Ref<AtspiAccessible> child(AtspiAccessible* parent, gint index) {
    Err err;
    return Ref<AtspiAccessible>(atspi_accessible_get_child_at_index(parent, index, err.out()));
}

gint childCount(AtspiAccessible* object) {
    Err err;
    const gint count = atspi_accessible_get_child_count(object, err.out());
    return err.failed() ? 0 : count;
}

// The focused object under root, by the application's collection search.
Ref<AtspiAccessible> collectFocused(AtspiAccessible* root) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(root));
    if (!collection) return nullptr;
    Ref<AtspiStateSet> states(atspi_state_set_new(nullptr));
    atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    Err err;
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, err.out());
    if (matches == nullptr) return nullptr;
    Ref<AtspiAccessible> found;
    for (guint i = 0; i < matches->len; ++i) {
        auto* object = g_array_index(matches, AtspiAccessible*, i);
        if (!found && object != nullptr) {
            found.reset(object);
        } else if (object != nullptr) {
            g_object_unref(object);
        }
    }
    g_array_free(matches, TRUE);
    return found;
}

// The focused object under root, walking the tree (for applications without
// the collection search), visiting at most budget objects.
Ref<AtspiAccessible> walkFocused(AtspiAccessible* root, int& budget) {
    if (--budget < 0) return nullptr;
    if (hasState(root, ATSPI_STATE_FOCUSED)) return Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(root)));
    const gint count = childCount(root);
    for (gint i = 0; i < count && budget >= 0; ++i) {
        Ref<AtspiAccessible> c = child(root, i);
        if (!c) continue;
        if (auto found = walkFocused(c.get(), budget)) return found;
    }
    return nullptr;
}

}  // namespace

std::string BeforeCaretWindow(std::string_view beforeCaret) {
    // Walk back code point by code point until 128 UTF-16 units are taken.
    size_t units = 0;
    size_t start = beforeCaret.size();
    while (start > 0) {
        size_t begin = start - 1;
        while (begin > 0 && (static_cast<unsigned char>(beforeCaret[begin]) & 0xC0) == 0x80) --begin;
        size_t pos = begin;
        const char32_t cp = base::DecodeRune(beforeCaret, pos);
        const size_t width = cp >= 0x10000 ? 2 : 1;
        if (units + width > kBeforeCaretUnits) break;
        units += width;
        start = begin;
    }
    return keepLastBytes(std::string(beforeCaret.substr(start)), kBeforeCaretBytes);
}

// Everything that runs on the accessibility thread.
struct Accessibility::Worker {
    DisplayPtr display;
    bool connected = false;
    Ref<AtspiAccessible> watched;
    std::map<int64_t, std::string> appNames;  // by process id

    // Runs on the constructing thread before the accessibility thread starts: the
    // bus connection is made and moved to the thread's own context while nothing
    // else dispatches it.
    void connect(GMainContext* context) {
        connected = atspi_init() >= 0;
        if (!connected) return;
        atspi_set_main_context(context);
        atspi_set_timeout(static_cast<gint>(kAccessibilityCallTimeout.count()),
                          static_cast<gint>(kAccessibilityCallTimeout.count()));
    }

    void stop() {
        watched.reset();
        if (connected) atspi_exit();
    }

    FocusedWindow focusedWindow() { return display ? QueryFocusedWindow(display.get()) : FocusedWindow{}; }

    // The application of the focused window: by process id when the window names
    // one, else the application that has an active window.
    Ref<AtspiAccessible> application(const FocusedWindow& window) {
        if (!connected) return nullptr;
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        atspi_accessible_clear_cache(desktop.get());
        const gint count = childCount(desktop.get());
        for (gint i = 0; i < count; ++i) {
            Ref<AtspiAccessible> app = child(desktop.get(), i);
            if (!app) continue;
            if (window.pid > 0) {
                Err err;
                const guint pid = atspi_accessible_get_process_id(app.get(), err.out());
                if (!err.failed() && static_cast<int64_t>(pid) == window.pid) return app;
                continue;
            }
            const gint frames = childCount(app.get());
            for (gint f = 0; f < frames; ++f) {
                Ref<AtspiAccessible> frame = child(app.get(), f);
                if (frame && hasState(frame.get(), ATSPI_STATE_ACTIVE)) return app;
            }
        }
        return nullptr;
    }

    std::string appName(const FocusedWindow& window, AtspiAccessible* app) {
        std::string name;
        if (window.pid > 0) {
            if (auto it = appNames.find(window.pid); it != appNames.end()) return it->second;
        }
        if (app != nullptr) {
            Err err;
            name = base::TrimSpace(takeString(atspi_accessible_get_name(app, err.out())));
            if (err.failed()) name.clear();
        }
        if (name.empty()) name = window.className;
        name = keepFirstBytes(name, kAppNameBytes);
        if (window.pid > 0 && app != nullptr && !name.empty()) appNames[window.pid] = name;
        return name;
    }

    // The focused object of the application's active window.
    Ref<AtspiAccessible> focused(AtspiAccessible* app) {
        atspi_accessible_clear_cache(app);
        const gint frames = childCount(app);
        for (gint f = 0; f < frames; ++f) {
            Ref<AtspiAccessible> frame = child(app, f);
            if (!frame) continue;
            if (frames > 1 && !hasState(frame.get(), ATSPI_STATE_ACTIVE)) continue;
            if (auto found = collectFocused(frame.get())) return found;
            int budget = kSearchLimit;
            if (auto found = walkFocused(frame.get(), budget)) return found;
        }
        return nullptr;
    }

    static bool isPassword(AtspiAccessible* object) {
        Err err;
        return atspi_accessible_get_role(object, err.out()) == ATSPI_ROLE_PASSWORD_TEXT || err.failed();
    }

    platform::CursorContext cursorContext() {
        platform::CursorContext out;
        const FocusedWindow window = focusedWindow();
        Ref<AtspiAccessible> app = application(window);
        out.AppName = appName(window, app.get());
        if (!app) return out;
        Ref<AtspiAccessible> field = focused(app.get());
        if (!field || isPassword(field.get())) return out;
        Ref<AtspiText> text(atspi_accessible_get_text_iface(field.get()));
        if (!text) return out;

        Err err;
        const gint caret = atspi_text_get_caret_offset(text.get(), err.out());
        if (err.failed() || caret < 0) return out;
        gint start = caret, end = caret;
        const gint selections = atspi_text_get_n_selections(text.get(), err.out());
        if (!err.failed() && selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text.get(), 0, err.out());
            if (range != nullptr && !err.failed()) {
                start = std::min(range->start_offset, range->end_offset);
                end = std::max(range->start_offset, range->end_offset);
            }
            g_free(range);
        }
        // With a selection, its start stands for the caret.
        const gint location = start;
        if (location <= 0) {
            out.Available = true;
            out.SelectionLen = end - start;
            if (end > start) out.SelectionLen = static_cast<int64_t>(selectedUnits(text.get(), start, end));
            return out;
        }
        const bool whole = location <= kWholePrefixLimit;
        const gint from = whole ? 0 : location - static_cast<gint>(kBeforeCaretUnits);
        std::string prefix = takeString(atspi_text_get_text(text.get(), from, location, err.out()));
        if (err.failed()) return out;
        out.CaretOffset = whole ? static_cast<int64_t>(base::UTF16Length(prefix)) : location;
        out.BeforeCursor = BeforeCaretWindow(prefix);
        out.SelectionLen = end > start ? static_cast<int64_t>(selectedUnits(text.get(), start, end)) : 0;
        out.Available = true;
        return out;
    }

    // The selection's length in UTF-16 units (in characters for huge selections).
    static size_t selectedUnits(AtspiText* text, gint start, gint end) {
        if (end - start > kWholePrefixLimit) return static_cast<size_t>(end - start);
        Err err;
        const std::string selected = takeString(atspi_text_get_text(text, start, end, err.out()));
        return err.failed() ? static_cast<size_t>(end - start) : base::UTF16Length(selected);
    }

    std::string activeAppName() {
        const FocusedWindow window = focusedWindow();
        if (window.pid > 0) {
            if (auto it = appNames.find(window.pid); it != appNames.end()) return it->second;
        }
        Ref<AtspiAccessible> app = application(window);
        return appName(window, app.get());
    }

    static std::optional<FieldState> readField(AtspiAccessible* field) {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(field));
        if (!text) return std::nullopt;
        Err err;
        FieldState state;
        state.characters = atspi_text_get_character_count(text.get(), err.out());
        if (err.failed()) return std::nullopt;
        const gint caret = atspi_text_get_caret_offset(text.get(), err.out());
        if (err.failed() || caret < 0) return std::nullopt;
        state.caret = caret;
        state.beforeCaret =
            takeString(atspi_text_get_text(text.get(), std::max(0, caret - kFieldStateChars), caret, err.out()));
        if (err.failed()) return std::nullopt;
        return state;
    }

    std::optional<FieldState> watchFocused() {
        watched.reset();
        Ref<AtspiAccessible> app = application(focusedWindow());
        if (!app) return std::nullopt;
        Ref<AtspiAccessible> field = focused(app.get());
        if (!field || isPassword(field.get())) return std::nullopt;
        std::optional<FieldState> state = readField(field.get());
        if (state) watched = std::move(field);
        return state;
    }

    std::optional<FieldState> readWatched() {
        if (!watched) return std::nullopt;
        return readField(watched.get());
    }
};

Accessibility::Accessibility()
    : worker_(std::make_unique<Worker>()), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    worker_->connect(context_);
    thread_ = std::jthread([this] {
        g_main_context_push_thread_default(context_);
        worker_->display = OpenDisplay();
        g_main_loop_run(loop_);
        worker_->stop();
        g_main_context_pop_thread_default(context_);
    });
}

Accessibility::~Accessibility() {
    // Quitting is queued behind the work already posted, so the loop is running.
    post<bool>([this](Worker&) {
        g_main_loop_quit(loop_);
        return true;
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

template <class R>
std::shared_ptr<Later<R>> Accessibility::post(std::function<R(Worker&)> work) {
    struct Task {
        std::function<R(Worker&)> work;
        std::shared_ptr<Later<R>> answer;
        Worker* worker;
    };
    auto answer = std::make_shared<Later<R>>();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* task = static_cast<Task*>(data);
            task->answer->Set(task->work(*task->worker));
            return G_SOURCE_REMOVE;
        },
        new Task{std::move(work), answer, worker_.get()}, [](gpointer data) { delete static_cast<Task*>(data); });
    return answer;
}

platform::CursorContext Accessibility::CursorContext() {
    auto answer = post<platform::CursorContext>([](Worker& w) { return w.cursorContext(); });
    return answer->Wait(std::chrono::steady_clock::now() + kQueryBound).value_or(platform::CursorContext{});
}

std::string Accessibility::ActiveAppName() {
    auto answer = post<std::string>([](Worker& w) { return w.activeAppName(); });
    return answer->Wait(std::chrono::steady_clock::now() + kQueryBound).value_or(std::string());
}

std::shared_ptr<Later<std::optional<FieldState>>> Accessibility::WatchFocusedField() {
    return post<std::optional<FieldState>>([](Worker& w) { return w.watchFocused(); });
}

std::optional<FieldState> Accessibility::ReadWatchedField() {
    auto answer = post<std::optional<FieldState>>([](Worker& w) { return w.readWatched(); });
    return answer->Wait(std::chrono::steady_clock::now() + kQueryBound).value_or(std::nullopt);
}

}  // namespace orvane::platform::desktop
