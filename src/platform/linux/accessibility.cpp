#include "platform/linux/accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBeforeCaretUnits = 128;
constexpr size_t kBeforeCaretBytes = 1023;
constexpr size_t kAppNameBytes = 255;
// A field is read from its start up to the caret only up to this many characters;
// beyond it only the window before the caret is read, and the caret offset is then
// counted in characters.
constexpr gint kWholePrefixLimit = 250000;
// Objects visited one by one when an application offers no collection search.
constexpr int kSearchLimit = 2000;
constexpr gint kFieldStateChars = 64;
constexpr auto kRetryAfter = std::chrono::seconds(2);

// The accessibility registry, whose root's children are the applications, and the
// protocol's interfaces.
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kCollection = "org.a11y.atspi.Collection";

struct VariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr) g_variant_unref(value);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// An accessible object: the bus name of its application and its object path.
struct Object {
    std::string bus;
    std::string path;
};

std::vector<Object> objectsIn(GVariant* references) {
    std::vector<Object> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, references);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path)) {
        if (std::string_view(path) != kNullPath) out.push_back({bus, path});
    }
    return out;
}

// Where the accessibility bus is: named in the environment, else by the session's
// bus launcher.
std::string accessibilityBusAddress(int timeoutMs) {
    if (const char* named = std::getenv("AT_SPI_BUS_ADDRESS"); named != nullptr && *named != '\0') return named;
    GError* error = nullptr;
    Connection session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    g_clear_error(&error);
    if (!session) return {};
    Variant reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error));
    g_clear_error(&error);
    if (!reply) return {};
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return address != nullptr ? address : "";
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

// Connects to a bus within timeout. A bus that takes the connection and then never
// answers (a hung daemon) would otherwise hold the accessibility thread for good:
// the attempt is cancelled when its time is up, and timedOut (when given) says so.
Connection connectWithin(const std::string& address, std::chrono::milliseconds timeout, bool* timedOut = nullptr) {
    GCancellable* cancel = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    {
        std::jthread watchdog([cancel, timeout](std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any never;
            std::unique_lock lock(mu);
            never.wait_for(lock, stop, timeout, [] { return false; });
            if (!stop.stop_requested()) g_cancellable_cancel(cancel);
        });
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, &error);
        if (timedOut != nullptr) *timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
    }
    g_object_unref(cancel);
    return Connection(connection);
}

// The time left until deadline, at least 1 ms so that a call still gets its answer
// or its timeout.
std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
}

// One call on a probe's connection: Answers for any reply or error, Silent when none
// comes in time.
BusProbe probeCall(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                   Clock::time_point deadline, std::string* address = nullptr) {
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              static_cast<int>(leftUntil(deadline).count()), nullptr, &error));
    const bool timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    if (timedOut) return BusProbe::Silent;
    if (address != nullptr && reply && g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(s)"))) {
        const gchar* text = nullptr;
        g_variant_get(reply.get(), "(&s)", &text);
        *address = text != nullptr ? text : "";
    }
    return BusProbe::Answers;
}

}  // namespace

BusProbe ProbeAccessibilityBus(std::chrono::milliseconds timeout, const std::string& busAddress) {
    const auto deadline = Clock::now() + timeout;
    std::string address = busAddress;
    if (const char* named = std::getenv("AT_SPI_BUS_ADDRESS"); address.empty() && named != nullptr) address = named;
    bool timedOut = false;
    if (address.empty()) {
        // The session's bus launcher names the accessibility bus, on a connection of
        // the probe's own: the shared one would keep a hung answer waiting.
        gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (session == nullptr) return BusProbe::Absent;
        Connection bus = connectWithin(session, leftUntil(deadline), &timedOut);
        g_free(session);
        if (!bus) return timedOut ? BusProbe::Silent : BusProbe::Absent;
        if (probeCall(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", deadline, &address) ==
            BusProbe::Silent) {
            return BusProbe::Silent;
        }
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        if (address.empty()) return BusProbe::Absent;
    }
    Connection bus = connectWithin(address, leftUntil(deadline), &timedOut);
    if (!bus) return timedOut ? BusProbe::Silent : BusProbe::Absent;
    // The registry is the bridge's first partner there; one that is not running
    // answers at once through the bus.
    const BusProbe registry = probeCall(bus.get(), kRegistry, kRootPath, "org.freedesktop.DBus.Peer", "Ping", deadline);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return registry;
}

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
    std::chrono::milliseconds callTimeout;
    std::string busAddress;  // empty: the session's
    std::unique_ptr<FocusSource> focus;
    Connection bus;
    Clock::time_point retryAt;   // of the accessibility bus, after a failed attempt
    Clock::time_point deadline;  // of the work running now
    std::optional<Object> watched;
    std::map<int64_t, std::string> appNames;  // by process id

    // The accessibility bus: connected on first use, and again after it went away
    // (the session may start it later). After a failed attempt the next waits a
    // while, so that an absent or hung bus costs the bound only now and then.
    GDBusConnection* connection() {
        if (bus && !g_dbus_connection_is_closed(bus.get())) return bus.get();
        bus.reset();
        const auto now = Clock::now();
        if (now < retryAt) return nullptr;
        const std::string address = busAddress.empty() ? accessibilityBusAddress(timeoutMs()) : busAddress;
        const int timeout = timeoutMs();
        if (!address.empty() && timeout > 0) bus = connectWithin(address, std::chrono::milliseconds(timeout));
        if (!bus) retryAt = Clock::now() + kRetryAfter;
        return bus.get();
    }

    // The time a call may take: the per-call bound, or what is left of the work's.
    int timeoutMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, callTimeout.count()));
    }

    // One method call; null on any failure, and once the work's time is up.
    Variant call(const Object& object, const char* interface, const char* method, GVariant* args,
                 const char* replyType) {
        GDBusConnection* c = connection();
        const int timeout = timeoutMs();
        if (c == nullptr || timeout <= 0) {
            if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_sync(c, object.bus.c_str(), object.path.c_str(), interface, method, args,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout,
                                                  nullptr, &error));
        g_clear_error(&error);
        return reply;
    }

    Variant property(const Object& object, const char* interface, const char* name) {
        Variant reply =
            call(object, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return Variant(value);
    }

    std::optional<gint32> intProperty(const Object& object, const char* interface, const char* name) {
        Variant value = property(object, interface, name);
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
        return g_variant_get_int32(value.get());
    }

    std::vector<Object> children(const Object& object) {
        Variant reply = call(object, kAccessible, "GetChildren", nullptr, "(a(so))");
        if (!reply) return {};
        Variant references(g_variant_get_child_value(reply.get(), 0));
        return objectsIn(references.get());
    }

    bool hasState(const Object& object, AtspiStateType state) {
        Variant reply = call(object, kAccessible, "GetState", nullptr, "(au)");
        if (!reply) return false;
        Variant words(g_variant_get_child_value(reply.get(), 0));
        const size_t word = static_cast<size_t>(state) / 32;
        if (word >= g_variant_n_children(words.get())) return false;
        guint32 bits = 0;
        g_variant_get_child(words.get(), word, "u", &bits);
        return (bits & (1u << (static_cast<unsigned>(state) % 32))) != 0;
    }

    std::optional<std::string> text(const Object& field, gint from, gint to) {
        Variant reply = call(field, kText, "GetText", g_variant_new("(ii)", from, to), "(s)");
        if (!reply) return std::nullopt;
        const gchar* value = nullptr;
        g_variant_get(reply.get(), "(&s)", &value);
        return std::string(value != nullptr ? value : "");
    }

    FocusedApp focusedWindow() { return focus ? focus->Focused() : FocusedApp{}; }

    std::optional<int64_t> processOf(const Object& app) {
        Variant reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", app.bus.c_str()), "(u)");
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        return static_cast<int64_t>(pid);
    }

    // The application of the focused window: by process id when the window names
    // one, else the application that has an active window.
    std::optional<Object> application(const FocusedApp& window) {
        for (const Object& app : children({kRegistry, kRootPath})) {
            if (window.pid > 0) {
                if (processOf(app) == window.pid) return app;
                continue;
            }
            for (const Object& frame : children(app)) {
                if (hasState(frame, ATSPI_STATE_ACTIVE)) return app;
            }
        }
        return std::nullopt;
    }

    std::string appName(const FocusedApp& window, const std::optional<Object>& app) {
        if (window.pid > 0) {
            if (auto it = appNames.find(window.pid); it != appNames.end()) return it->second;
        }
        std::string name;
        if (app) {
            Variant value = property(*app, kAccessible, "Name");
            if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
                name = base::TrimSpace(g_variant_get_string(value.get(), nullptr));
        }
        if (name.empty()) name = window.className;
        name = keepFirstBytes(name, kAppNameBytes);
        if (window.pid > 0 && app && !name.empty()) appNames[window.pid] = name;
        return name;
    }

    // The focused object under root, by the application's collection search.
    std::optional<Object> collectFocused(const Object& root) {
        // Objects whose states include FOCUSED; attributes, roles and interfaces
        // do not matter (none of the empty criteria is met).
        GVariantBuilder states, attributes, roles, interfaces;
        g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
        g_variant_builder_add(&states, "i", 1 << ATSPI_STATE_FOCUSED);
        g_variant_builder_add(&states, "i", 0);
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
        for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
        g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
        GVariant* args =
            g_variant_new("((aiia{ss}iaiiasib)uib)", &states, ATSPI_Collection_MATCH_ALL, &attributes,
                          ATSPI_Collection_MATCH_NONE, &roles, ATSPI_Collection_MATCH_NONE, &interfaces,
                          ATSPI_Collection_MATCH_NONE, FALSE, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE);
        Variant reply = call(root, kCollection, "GetMatches", args, "(a(so))");
        if (!reply) return std::nullopt;
        Variant references(g_variant_get_child_value(reply.get(), 0));
        std::vector<Object> found = objectsIn(references.get());
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    // The focused object under root, walking the tree (for applications without
    // the collection search), visiting at most budget objects.
    std::optional<Object> walkFocused(const Object& root, int& budget) {
        if (--budget < 0 || Clock::now() > deadline) return std::nullopt;
        if (hasState(root, ATSPI_STATE_FOCUSED)) return root;
        for (const Object& c : children(root)) {
            if (budget < 0) break;
            if (auto found = walkFocused(c, budget)) return found;
        }
        return std::nullopt;
    }

    // The focused object of the application's active window.
    std::optional<Object> focused(const Object& app) {
        const std::vector<Object> frames = children(app);
        for (const Object& frame : frames) {
            if (frames.size() > 1 && !hasState(frame, ATSPI_STATE_ACTIVE)) continue;
            if (auto found = collectFocused(frame)) return found;
            int budget = kSearchLimit;
            if (auto found = walkFocused(frame, budget)) return found;
        }
        return std::nullopt;
    }

    // A field that cannot be told apart from a password field counts as one.
    bool isPassword(const Object& object) {
        Variant reply = call(object, kAccessible, "GetRole", nullptr, "(u)");
        if (!reply) return true;
        guint32 role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        return role == ATSPI_ROLE_PASSWORD_TEXT;
    }

    // The focused text field of the focused window's application, unless it is a
    // password field.
    std::optional<Object> focusedField(const std::optional<Object>& app) {
        if (!app) return std::nullopt;
        std::optional<Object> field = focused(*app);
        if (!field || isPassword(*field)) return std::nullopt;
        return field;
    }

    platform::CursorContext cursorContext() {
        platform::CursorContext out;
        const FocusedApp window = focusedWindow();
        const std::optional<Object> app = application(window);
        out.AppName = appName(window, app);
        const std::optional<Object> field = focusedField(app);
        if (!field) return out;

        // Without a caret the object has no text.
        const std::optional<gint32> caret = intProperty(*field, kText, "CaretOffset");
        if (!caret || *caret < 0) return out;
        gint start = *caret, end = *caret;
        if (Variant count = call(*field, kText, "GetNSelections", nullptr, "(i)")) {
            gint32 selections = 0;
            g_variant_get(count.get(), "(i)", &selections);
            if (selections > 0) {
                if (Variant range = call(*field, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)")) {
                    gint32 from = 0, to = 0;
                    g_variant_get(range.get(), "(ii)", &from, &to);
                    start = std::min(from, to);
                    end = std::max(from, to);
                }
            }
        }
        // With a selection, its start stands for the caret.
        const gint location = start;
        out.SelectionLen = end > start ? static_cast<int64_t>(selectedUnits(*field, start, end)) : 0;
        if (location <= 0) {
            out.Available = true;
            return out;
        }
        const bool whole = location <= kWholePrefixLimit;
        const gint from = whole ? 0 : location - static_cast<gint>(kBeforeCaretUnits);
        const std::optional<std::string> prefix = text(*field, from, location);
        if (!prefix) return out;
        out.CaretOffset = whole ? static_cast<int64_t>(base::UTF16Length(*prefix)) : location;
        out.BeforeCursor = BeforeCaretWindow(*prefix);
        out.Available = true;
        return out;
    }

    // The selection's length in UTF-16 units (in characters for huge selections).
    size_t selectedUnits(const Object& field, gint start, gint end) {
        if (end - start > kWholePrefixLimit) return static_cast<size_t>(end - start);
        const std::optional<std::string> selected = text(field, start, end);
        return selected ? base::UTF16Length(*selected) : static_cast<size_t>(end - start);
    }

    std::string activeAppName() {
        const FocusedApp window = focusedWindow();
        if (window.pid > 0) {
            if (auto it = appNames.find(window.pid); it != appNames.end()) return it->second;
        }
        return appName(window, application(window));
    }

    std::optional<FieldState> readField(const Object& field) {
        FieldState state;
        const std::optional<gint32> characters = intProperty(field, kText, "CharacterCount");
        const std::optional<gint32> caret = intProperty(field, kText, "CaretOffset");
        if (!characters || !caret || *caret < 0) return std::nullopt;
        state.characters = *characters;
        state.caret = *caret;
        std::optional<std::string> before = text(field, std::max(0, *caret - kFieldStateChars), *caret);
        if (!before) return std::nullopt;
        state.beforeCaret = std::move(*before);
        return state;
    }

    FocusedField watchFocused() {
        watched.reset();
        FocusedField out;
        const std::optional<Object> app = application(focusedWindow());
        if (!app) return out;
        const std::optional<Object> object = focused(*app);
        if (!object) return out;
        Variant reply = call(*object, kAccessible, "GetRole", nullptr, "(u)");
        if (!reply) return out;
        guint32 role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        switch (role) {
            case ATSPI_ROLE_TERMINAL:
                out.role = FocusRole::Terminal;
                break;
            case ATSPI_ROLE_ENTRY:
            case ATSPI_ROLE_TEXT:
            case ATSPI_ROLE_PASSWORD_TEXT:
            case ATSPI_ROLE_PARAGRAPH:
            case ATSPI_ROLE_DOCUMENT_TEXT:
            case ATSPI_ROLE_EDITBAR:
                out.role = FocusRole::Text;
                break;
            default:
                break;
        }
        if (role == ATSPI_ROLE_PASSWORD_TEXT) return out;
        out.state = readField(*object);
        if (out.state) watched = object;
        return out;
    }

    std::optional<FieldState> readWatched() {
        if (!watched) return std::nullopt;
        return readField(*watched);
    }
};

Accessibility::Accessibility(AccessibilityBounds bounds, std::unique_ptr<FocusSource> focus, std::string busAddress)
    : bounds_(bounds),
      worker_(std::make_unique<Worker>()),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
    worker_->callTimeout = bounds_.call;
    worker_->busAddress = std::move(busAddress);
    worker_->focus = std::move(focus);
    thread_ = std::jthread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        worker_->bus.reset();
        g_main_context_pop_thread_default(context_);
    });
}

Accessibility::~Accessibility() {
    // Quitting is queued behind the work already posted, so the loop is running.
    post<bool>(Clock::time_point::max(), [this](Worker&) {
        g_main_loop_quit(loop_);
        return true;
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

template <class R>
std::shared_ptr<Later<R>> Accessibility::post(Clock::time_point deadline, std::function<R(Worker&)> work) {
    struct Task {
        std::function<R(Worker&)> work;
        std::shared_ptr<Later<R>> answer;
        Worker* worker;
        Clock::time_point deadline;
        // GLib hands the task over under its own futex-based lock, which the thread
        // sanitizer cannot see; this release/acquire pair makes the hand-off visible.
        std::atomic<bool> published = false;
    };
    auto answer = std::make_shared<Later<R>>();
    // An idle source attached to the context always runs on the accessibility thread;
    // invoking through the context would run the work on the caller's thread whenever
    // that thread has not started its loop yet.
    auto* task = new Task{std::move(work), answer, worker_.get(), deadline};
    task->published.store(true, std::memory_order_release);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* task = static_cast<Task*>(data);
            (void)task->published.load(std::memory_order_acquire);
            if (Clock::now() > task->deadline) return G_SOURCE_REMOVE;
            task->worker->deadline = task->deadline;
            task->answer->Set(task->work(*task->worker));
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<Task*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
    return answer;
}

template <class R>
R Accessibility::ask(std::function<R(Worker&)> work) {
    const auto deadline = Clock::now() + bounds_.query;
    return post<R>(deadline, std::move(work))->Wait(deadline).value_or(R{});
}

platform::CursorContext Accessibility::CursorContext() {
    return ask<platform::CursorContext>([](Worker& w) { return w.cursorContext(); });
}

std::string Accessibility::ActiveAppName() {
    return ask<std::string>([](Worker& w) { return w.activeAppName(); });
}

std::shared_ptr<Later<FocusedField>> Accessibility::WatchFocusedField(Clock::time_point deadline) {
    return post<FocusedField>(deadline, [](Worker& w) { return w.watchFocused(); });
}

std::optional<FieldState> Accessibility::ReadWatchedField() {
    return ask<std::optional<FieldState>>([](Worker& w) { return w.readWatched(); });
}

}  // namespace orvane::platform::desktop
