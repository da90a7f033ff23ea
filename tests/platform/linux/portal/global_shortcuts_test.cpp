// The GlobalShortcuts trigger against a portal played on a private D-Bus bus: the
// bus is a real dbus-daemon, the portal a small GDBus object with the portal's
// interfaces, answering as GNOME and KDE were seen to answer.
#include "platform/linux/portal/global_shortcuts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="ConfigureShortcuts"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/test/one";

// How the played portal answers BindShortcuts, and what ListShortcuts finds.
struct PortalBehaviour {
    bool boundBefore = false;  // the desktop remembers the shortcut from an earlier start
    guint32 bindResponse = 0;  // GNOME 48 answers 2 on success
    bool bindGivesShortcuts = true;
    guint32 version = 1;  // 2 brought ConfigureShortcuts; GNOME 48 has 1
    int refusals = 0;     // BindShortcuts calls the user declines before the first answered as above
};

// A dbus-daemon of its own and the played portal on it, served on a thread.
class PlayedPortal {
public:
    explicit PlayedPortal(PortalBehaviour behaviour) : behaviour_(behaviour) {
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
        GError* error = nullptr;
        int out = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                      &daemon_, nullptr, &out, nullptr, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GIOChannel* channel = g_io_channel_unix_new(out);
        g_io_channel_set_close_on_unref(channel, TRUE);
        char* line = nullptr;
        g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
        g_io_channel_unref(channel);
        address_ = g_strstrip(line);
        g_free(line);
        context_ = g_main_context_new();
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] { serve(ready); });
        ready.get_future().wait();
    }

    ~PlayedPortal() {
        stopping_ = true;
        if (context_ != nullptr) g_main_context_wakeup(context_);
        if (thread_.joinable()) thread_.join();
        if (context_ != nullptr) g_main_context_unref(context_);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            g_spawn_close_pid(daemon_);
        }
    }

    const std::string& Address() const { return address_; }

    // The portal methods in the order they were called.
    std::vector<std::string> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    // Waits until the portal method was called; the session it was called for.
    std::optional<std::string> WaitForCall(const std::string& method) {
        std::unique_lock lock(mu_);
        if (!called_.wait_for(lock, 5s, [&] { return sessions_.contains(method); })) return std::nullopt;
        return sessions_[method];
    }

    // Sends a shortcut signal to the client, as the desktop does when the key moves;
    // from the calling thread, so that signals sent one after another keep their order.
    void Emit(const char* signal, const char* session, const char* id) {
        std::string client;
        {
            std::lock_guard lock(mu_);
            client = client_;
        }
        g_dbus_connection_emit_signal(bus_, client.c_str(), "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", signal,
                                      g_variant_new("(ost@a{sv})", session, id, guint64{1},
                                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                      nullptr);
    }

private:
    void serve(std::promise<void>& ready) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation,
                gpointer self) { static_cast<PlayedPortal*>(self)->answer(sender, method, parameters, invocation); },
            +[](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer self)
                -> GVariant* { return g_variant_new_uint32(static_cast<PlayedPortal*>(self)->behaviour_.version); },
            nullptr,
            {}};
        for (int i = 0; i < 2; ++i) {
            g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[i], &vtable,
                                              this, nullptr, nullptr);
        }
        GVariant* owned =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
        ready.set_value();
        while (!stopping_) g_main_context_iteration(context_, TRUE);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
    }

    void answer(const char* sender, const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        {
            std::lock_guard lock(mu_);
            calls_.push_back(method);
            client_ = sender;
            GVariant* first = g_variant_n_children(parameters) > 0 ? g_variant_get_child_value(parameters, 0) : nullptr;
            const bool session = first != nullptr && g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH);
            sessions_[method] = session ? g_variant_get_string(first, nullptr) : "";
            if (first != nullptr) g_variant_unref(first);
            called_.notify_all();
        }
        // Neither answers with a Request.
        if (method == "Register" || method == "ConfigureShortcuts") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
        const char* token = "";
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string name = sender + 1;
        for (char& c : name) {
            if (c == '.') c = '_';
        }
        const std::string request = std::string("/org/freedesktop/portal/desktop/request/") + name + "/" + token;
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

        guint32 response = 0;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        auto shortcuts = [] {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Hold to dictate"));
            g_variant_builder_add(&properties, "{sv}", "trigger_description",
                                  g_variant_new_string("Press Ctrl+Alt+Space"));
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            g_variant_builder_add(&list, "(sa{sv})", GlobalShortcuts::kShortcutId, &properties);
            return g_variant_builder_end(&list);
        };
        if (method == "CreateSession") {
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(kSession));
        } else if (method == "ListShortcuts") {
            g_variant_builder_add(
                &results, "{sv}", "shortcuts",
                behaviour_.boundBefore ? shortcuts() : g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
        } else if (binds_++ < behaviour_.refusals) {
            response = 1;
        } else {
            response = behaviour_.bindResponse;
            if (behaviour_.bindGivesShortcuts) g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts());
        }
        g_dbus_connection_emit_signal(bus_, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", response, &results), nullptr);
    }

    const PortalBehaviour behaviour_;
    GPid daemon_ = 0;
    std::string address_;
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> sessions_;  // by method: the session handle it was called with
    std::condition_variable called_;
    std::string client_;  // the trigger's unique name
    int binds_ = 0;       // BindShortcuts calls answered, on the serving thread
};

// The trigger machine's side: the presses and releases the Dispatcher delivered.
class Events {
public:
    Events() {
        Callbacks callbacks;
        callbacks.OnTriggerDown = [this] { add("down"); };
        callbacks.OnTriggerUp = [this] { add("up"); };
        dispatcher.SetCallbacks(std::move(callbacks));
    }

    bool WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    }

    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    Dispatcher dispatcher;

private:
    void add(const char* what) {
        std::lock_guard lock(mu_);
        seen_.push_back(what);
        changed_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

struct BindingCase {
    const char* name;
    PortalBehaviour behaviour;
    std::vector<std::string> calls;
    std::string outcome;  // the trigger's description, or the error's text
};

void PrintTo(const BindingCase& c, std::ostream* out) {
    *out << c.name;
}

class GlobalShortcutsBinding : public testing::TestWithParam<BindingCase> {};

TEST_P(GlobalShortcutsBinding, RegistersFirstAndBindsOnlyWhatTheDesktopLacks) {
    const BindingCase& c = GetParam();
    PlayedPortal portal(c.behaviour);
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    auto bound = shortcuts.WaitBound(5s);
    EXPECT_EQ(bound ? *bound : bound.error().message, c.outcome);
    EXPECT_EQ(portal.Calls(), c.calls);
    EXPECT_EQ(shortcuts.TriggerDescription(), bound ? c.outcome : "");
}

const std::vector<std::string> kFirstStart = {"Register", "CreateSession", "ListShortcuts", "BindShortcuts"};

INSTANTIATE_TEST_SUITE_P(
    Answers, GlobalShortcutsBinding,
    testing::Values(BindingCase{"RememberedFromAnEarlierStart",
                                {.boundBefore = true},
                                {"Register", "CreateSession", "ListShortcuts"},
                                "Press Ctrl+Alt+Space"},
                    BindingCase{"AcceptedOnFirstStart", {}, kFirstStart, "Press Ctrl+Alt+Space"},
                    BindingCase{"AcceptedWithResponseOther", {.bindResponse = 2}, kFirstStart, "Press Ctrl+Alt+Space"},
                    BindingCase{"RefusedByTheUser",
                                {.bindResponse = 1, .bindGivesShortcuts = false},
                                kFirstStart,
                                "The keyboard shortcut was not allowed."},
                    BindingCase{"FailedWithoutShortcuts",
                                {.bindResponse = 2, .bindGivesShortcuts = false},
                                kFirstStart,
                                "The desktop did not bind the keyboard shortcut."}),
    [](const testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.name); });

TEST(GlobalShortcutsKey, AutoRepeatIsNoPressAndOnlyOurSessionAndShortcutCount) {
    PlayedPortal portal({.boundBefore = true});
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    ASSERT_TRUE(shortcuts.WaitBound(5s));
    const char* other = "/org/freedesktop/portal/desktop/session/test/other";
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);  // a release without a press
    portal.Emit("Activated", other, GlobalShortcuts::kShortcutId);
    portal.Emit("Activated", kSession, "another-shortcut");
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);  // auto-repeat
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);  // the second hold
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    ASSERT_TRUE(events.WaitFor(4));
    // Every signal after the last counted one has been handled once the trigger is idle.
    EXPECT_TRUE(events.dispatcher.WaitIdle(5s));
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"down", "up", "down", "up"}));
}

TEST(GlobalShortcutsConfigure, TheDesktopsOwnDialogOnlyWhereThePortalHasOne) {
    for (const guint32 version : {1u, 2u}) {
        SCOPED_TRACE(version);
        PlayedPortal portal({.boundBefore = true, .version = version});
        Events events;
        GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
        ASSERT_TRUE(shortcuts.WaitBound(5s));
        EXPECT_EQ(shortcuts.Configure(), version >= 2);
        if (version >= 2) {
            EXPECT_EQ(portal.WaitForCall("ConfigureShortcuts"), std::optional<std::string>(kSession));
        }
        shortcuts.Stop();
        EXPECT_EQ(std::ranges::count(portal.Calls(), std::string("ConfigureShortcuts")), version >= 2 ? 1 : 0);
    }
}

TEST(GlobalShortcutsOffered, OnlyWhereThePortalAnswersForTheInterface) {
    PlayedPortal portal({});
    EXPECT_TRUE(GlobalShortcuts::Offered(portal.Address(), 5s));
    // Asking leaves no session behind, and registers nothing.
    EXPECT_TRUE(portal.Calls().empty());
    EXPECT_FALSE(GlobalShortcuts::Offered("unix:path=/nonexistent/bus", 5s));
}

TEST(GlobalShortcutsConfigure, ADeclinedShortcutIsAskedForAgainAndThenWorks) {
    PlayedPortal portal({.refusals = 1});
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    auto declined = shortcuts.WaitBound(5s);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().message, "The keyboard shortcut was not allowed.");
    EXPECT_EQ(shortcuts.TriggerDescription(), "");

    // The user asks again, and this time allows it, in the session opened before.
    EXPECT_TRUE(shortcuts.Configure());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (shortcuts.TriggerDescription().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(shortcuts.TriggerDescription(), "Press Ctrl+Alt+Space");
    EXPECT_TRUE(shortcuts.WaitBound(5s));
    // The desktop may have bound it meanwhile (its settings): asked first.
    EXPECT_EQ(portal.Calls(), (std::vector<std::string>{"Register", "CreateSession", "ListShortcuts", "BindShortcuts",
                                                        "ListShortcuts", "BindShortcuts"}));
    // Bound now: its key reaches the trigger.
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"down", "up"}));
    // Bound on a portal without a dialog of its own: the desktop's settings are the way.
    EXPECT_FALSE(shortcuts.Configure());
}

TEST(GlobalShortcutsConfigure, NothingToConfigureWithoutAPortal) {
    Events events;
    GlobalShortcuts shortcuts({.busAddress = "unix:path=/nonexistent/bus"}, events.dispatcher);
    ASSERT_FALSE(shortcuts.WaitBound(5s));
    EXPECT_FALSE(shortcuts.Configure());
}

}  // namespace
}  // namespace orvane::platform::desktop
