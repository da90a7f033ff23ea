#include "platform/linux/portal/global_shortcuts.h"

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/linux/portal/portal_call.h"

namespace orvane::platform::desktop {

namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// The shortcuts of a portal answer (a(sa{sv})): our shortcut's trigger description,
// nullopt when the list lacks it.
std::optional<std::string> ourTrigger(GVariant* shortcuts) {
    if (shortcuts == nullptr || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return std::nullopt;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* properties = nullptr;
    std::optional<std::string> found;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        VariantPtr owned(properties);
        if (found || std::string(id) != GlobalShortcuts::kShortcutId) continue;
        const char* trigger = "";
        g_variant_lookup(properties, "trigger_description", "&s", &trigger);
        found = trigger;
    }
    return found;
}

}  // namespace

struct GlobalShortcuts::Worker {
    Worker(GlobalShortcutsOptions o, GlobalShortcuts* self) : options(std::move(o)), owner(self) {}

    GlobalShortcutsOptions options;
    GlobalShortcuts* owner;
    PortalConnection portal;
    std::string session;
    guint32 portalVersion = 0;
    bool bound = false;
    bool held = false;

    void run();
    base::Expected<std::string> bind();
    void finishBinding(base::Expected<std::string> outcome);
    guint32 version();
    // What the user asked for by Configure: the desktop's dialog for the bound
    // shortcut, or a new binding (and with it the desktop's question) for one not bound.
    void change();
    void onSignal(const char* name, GVariant* parameters);
};

void GlobalShortcuts::Worker::run() {
    g_main_context_push_thread_default(portal.Context());
    auto connected = portal.Connect(options.busAddress, options.appId);
    auto outcome = connected ? bind() : base::Expected<std::string>(std::unexpected(connected.error()));
    unsigned activated = 0;
    unsigned deactivated = 0;
    unsigned changed = 0;
    // Also without a binding: the user may bind later (Configure).
    if (connected) {
        auto callback =
            +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* parameters,
                gpointer self) { static_cast<Worker*>(self)->onSignal(name, parameters); };
        const char* names[] = {"Activated", "Deactivated", "ShortcutsChanged"};
        unsigned* ids[] = {&activated, &deactivated, &changed};
        for (int i = 0; i < 3; ++i) {
            *ids[i] = portal.Subscribe(kShortcutsInterface, names[i], kPortalObjectPath, callback, this);
        }
    }
    if (connected) portalVersion = version();
    owner->connected_ = connected.has_value();
    finishBinding(std::move(outcome));
    portal.RunUntilStopped();
    for (unsigned id : {activated, deactivated, changed}) {
        if (id != 0) g_dbus_connection_signal_unsubscribe(portal.Bus(), id);
    }
    if (!session.empty()) portal.CloseSession(session);
    portal.Close();
    g_main_context_pop_thread_default(portal.Context());
}

// Opens the session and makes sure our shortcut is bound. A session that already
// lists it needs no binding; otherwise binding asks the desktop, which shows its
// dialog only when it has no earlier answer of the user's for this application (GNOME
// keeps it in its settings, KDE asks none), so the dialog comes at the first start.
base::Expected<std::string> GlobalShortcuts::Worker::bind() {
    // A session opened by an earlier try is used again.
    if (session.empty()) {
        auto created = portal.Request(kShortcutsInterface, "CreateSession", [&](const std::string& token) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&builder, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(a{sv})", &builder);
        });
        if (!created) return std::unexpected(created.error());
        if (created->response != 0) return base::Fail("The desktop refused the keyboard shortcut session.");
        const char* handle = nullptr;
        if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &handle)) {
            return base::Fail("The desktop opened no keyboard shortcut session.");
        }
        session = handle;
    }

    auto listed = portal.Request(kShortcutsInterface, "ListShortcuts", [&](const std::string& token) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(oa{sv})", session.c_str(), &builder);
    });
    if (!listed) return std::unexpected(listed.error());
    if (listed->response == 0) {
        VariantPtr shortcuts(g_variant_lookup_value(listed->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
        if (auto trigger = ourTrigger(shortcuts.get())) return *trigger;
    }

    auto bound = portal.Request(kShortcutsInterface, "BindShortcuts", [&](const std::string& token) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(options.description.c_str()));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(options.preferredTrigger.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &properties);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &builder);
    });
    if (!bound) return std::unexpected(bound.error());
    // The response code alone does not tell: GNOME answers 2 ("other") even when the
    // user accepted, with the bound shortcuts in the results; so the results decide.
    VariantPtr shortcuts(g_variant_lookup_value(bound->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (auto trigger = ourTrigger(shortcuts.get())) return *trigger;
    if (bound->response == 1) return base::Fail("The keyboard shortcut was not allowed.");
    return base::Fail("The desktop did not bind the keyboard shortcut.");
}

void GlobalShortcuts::Worker::finishBinding(base::Expected<std::string> outcome) {
    bound = outcome.has_value();
    // Version 2 brought the desktop's own dialog for changing a bound shortcut.
    owner->configurable_ = bound && portalVersion >= 2;
    owner->finish(std::move(outcome));
}

guint32 GlobalShortcuts::Worker::version() {
    GVariant* reply =
        g_dbus_connection_call_sync(portal.Bus(), kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return 0;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    VariantPtr owned(value);
    g_variant_unref(reply);
    return g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
}

void GlobalShortcuts::Worker::change() {
    if (!bound) {
        finishBinding(bind());
        return;
    }
    if (portalVersion < 2) return;
    // The desktop shows its dialog and tells the new key by ShortcutsChanged.
    g_dbus_connection_call(portal.Bus(), kPortalBusName, kPortalObjectPath, kShortcutsInterface, "ConfigureShortcuts",
                           g_variant_new("(osa{sv})", session.c_str(), "", nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
}

void GlobalShortcuts::Worker::onSignal(const char* name, GVariant* parameters) {
    const std::string signal = name;
    if (signal == "ShortcutsChanged") {
        const char* handle = nullptr;
        GVariant* shortcuts = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &handle, &shortcuts);
        VariantPtr owned(shortcuts);
        if (session != handle) return;
        if (auto trigger = ourTrigger(shortcuts)) {
            std::lock_guard lock(owner->mu_);
            owner->description_ = *trigger;
        }
        return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* handle = nullptr;
    const char* id = nullptr;
    guint64 timestamp = 0;
    g_variant_get(parameters, "(&o&st@a{sv})", &handle, &id, &timestamp, nullptr);
    if (session != handle || std::string(id) != kShortcutId) return;
    // While the key is held the desktop repeats Activated with the key's auto-repeat;
    // only the first is a press, and only a release of a press counts.
    if (signal == "Activated" && !held) {
        held = true;
        owner->events_.RaiseTriggerDown();
    } else if (signal == "Deactivated" && held) {
        held = false;
        owner->events_.RaiseTriggerUp();
    }
}

bool GlobalShortcuts::Offered(const std::string& busAddress, std::chrono::milliseconds timeout) {
    return PortalHasInterface(busAddress, kShortcutsInterface, timeout);
}

GlobalShortcuts::GlobalShortcuts(GlobalShortcutsOptions options, Dispatcher& events)
    : events_(events), worker_(std::make_unique<Worker>(std::move(options), this)) {
    thread_ = std::thread([this] { worker_->run(); });
}

GlobalShortcuts::~GlobalShortcuts() {
    Stop();
}

void GlobalShortcuts::Stop() {
    if (!thread_.joinable()) return;
    worker_->portal.Stop();
    thread_.join();
}

void GlobalShortcuts::finish(base::Expected<std::string> outcome) {
    std::lock_guard lock(mu_);
    if (outcome) description_ = *outcome;
    outcome_ = std::move(outcome);
    changed_.notify_all();
}

base::Expected<std::string> GlobalShortcuts::WaitBound(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return outcome_.has_value(); })) {
        return base::Fail("The desktop did not answer the keyboard shortcut request in time.");
    }
    return *outcome_;
}

bool GlobalShortcuts::Configure() {
    bool bound = false;
    {
        std::lock_guard lock(mu_);
        bound = outcome_ && outcome_->has_value();
    }
    if (!connected_ || (bound && !configurable_)) return false;
    // On the worker's thread, which owns the connection; dropped unrun once it has stopped.
    g_main_context_invoke(
        worker_->portal.Context(),
        +[](gpointer worker) -> gboolean {
            static_cast<Worker*>(worker)->change();
            return G_SOURCE_REMOVE;
        },
        worker_.get());
    return true;
}

std::string GlobalShortcuts::TriggerDescription() const {
    std::lock_guard lock(mu_);
    return description_;
}

}  // namespace orvane::platform::desktop
