/*
 * Starts a private dbus-daemon and serves a portal object on it from a thread with its own main
 * context. The constructor reads the bus address from the daemon's output, starts the thread and
 * waits until the portal's name has been requested, so a client can connect once it returns. Each
 * method call is recorded under a mutex and then answered directly or through a Request's Response
 * signal, as the handler decides. The test's thread reads that record and sends signals. The
 * destructor ends the loop, joins the thread and only then stops the daemon.
 */
#include "platform/linux/portal/played_portal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

namespace orvane::platform::desktop::testing {

namespace {

// Every served interface sits on this one object, and the paths of Request objects are built below
// it.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRegistry = R"xml(<interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
  </interface>)xml";

}  // namespace

// If the daemon cannot be spawned the test is marked as failed and the constructor returns early,
// with no context and no thread. The destructor therefore checks each of them before use.
PlayedPortal::PlayedPortal(const std::string& introspection, Handler handler, std::map<std::string, guint32> versions)
    : introspection_("<node>" + std::string(kRegistry) + introspection + "</node>"),
      handler_(std::move(handler)),
      versions_(std::move(versions)) {
    // --nofork keeps the daemon in the spawned process, so daemon_ is the pid to signal later.
    // --print-address=1 writes the address to standard output, which is the pipe read below.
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
    // Blocks until the daemon has printed its address line.
    g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    g_io_channel_unref(channel);
    // Strips the newline in place. address_ holds its own copy, so line can be freed next.
    address_ = g_strstrip(line);
    g_free(line);
    context_ = g_main_context_new();
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] { serve(ready); });
    // ready lives on this stack frame and the thread holds a reference to it, so the constructor
    // must not return before serve has set it.
    ready.get_future().wait();
}

PlayedPortal::~PlayedPortal() {
    // The flag is set before the wakeup. The loop blocks in an iteration until something happens,
    // so without the wakeup it might never look at the flag again and the join would hang.
    stopping_ = true;
    if (context_ != nullptr) g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    if (context_ != nullptr) g_main_context_unref(context_);
    if (daemon_ > 0) {
        // Comes after the join, so the bus is still there while serve closes its connection. GLib
        // was not asked to leave the child unreaped, so no wait is needed here.
        kill(daemon_, SIGTERM);
        g_spawn_close_pid(daemon_);
    }
}

std::vector<std::string> PlayedPortal::Calls() {
    std::lock_guard lock(mu_);
    return calls_;
}

// A call made before the wait counts too, since the condition is tested first. When a method was
// called several times, the handle of the latest call is returned.
std::optional<std::string> PlayedPortal::WaitForCall(const std::string& method) {
    std::unique_lock lock(mu_);
    if (!called_.wait_for(lock, std::chrono::seconds(5), [&] { return sessions_.contains(method); })) {
        return std::nullopt;
    }
    return sessions_[method];
}

std::string PlayedPortal::Client() {
    std::lock_guard lock(mu_);
    return client_;
}

void PlayedPortal::Emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    // Naming the destination makes this a unicast signal to the client. A floating parameters
    // value is taken over by the call.
    g_dbus_connection_emit_signal(bus_, Client().c_str(), path, interface, signal, parameters, nullptr);
}

void PlayedPortal::Stop() {
    // Only the name is released. The connection and its objects stay, so clients see the name lose
    // its owner but no closing signal for a session.
    GVariant* released = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
}

void PlayedPortal::serve(std::promise<void>& ready) {
    // Must come before the objects are registered: GDBus delivers their calls in the context that
    // is the thread's default at registration, and this thread runs that context.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation,
            gpointer self) { static_cast<PlayedPortal*>(self)->answer(sender, method, parameters, invocation); },
        +[](GDBusConnection*, const char*, const char*, const char* interface, const char*, GError**,
            gpointer self) -> GVariant* {
            // An interface without an entry in the map reports version 1.
            const auto& versions = static_cast<PlayedPortal*>(self)->versions_;
            const auto found = versions.find(interface);
            return g_variant_new_uint32(found != versions.end() ? found->second : 1);
        },
        nullptr,
        {}};
    for (int i = 0; node != nullptr && node->interfaces[i] != nullptr; ++i) {
        g_dbus_connection_register_object(bus_, kPath, node->interfaces[i], &vtable, this, nullptr, nullptr);
    }
    // The name is requested after the objects are registered, so a client that sees the name also
    // finds the interfaces.
    GVariant* owned =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    ready.set_value();
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
}

void PlayedPortal::answer(const char* sender, const std::string& method, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
    {
        // The lock covers the record only. It is released before the handler runs, so a handler
        // may take its own locks without mu_ being held.
        std::lock_guard lock(mu_);
        calls_.push_back(method);
        client_ = sender;
        GVariant* first = g_variant_n_children(parameters) > 0 ? g_variant_get_child_value(parameters, 0) : nullptr;
        const bool session = first != nullptr && g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH);
        // The string belongs to first, so it is copied into the map before first is released.
        sessions_[method] = session ? g_variant_get_string(first, nullptr) : "";
        if (first != nullptr) g_variant_unref(first);
    }
    // Waiters are woken before the reply goes out, so WaitForCall returning says that the call
    // arrived, not that it was answered.
    called_.notify_all();
    if (method == "Register") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    Answer answer = handler_(method, parameters);
    if (!answer.request) {
        if (!answer.error.empty()) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                       answer.error.c_str());
        } else {
            g_dbus_method_invocation_return_value(invocation, answer.reply);
        }
        return;
    }
    // The Request object's path follows from the caller's name and its handle token.
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    // Stays empty when the caller gives no token. Otherwise it points into options, which may be
    // released only after request has been built.
    const char* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // Drops the leading colon of the unique name. The loop then replaces the dots, so ":1.42" with
    // the token "abc" ends in "/request/1_42/abc".
    std::string name = sender + 1;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    const std::string request = std::string(kPath) + "/request/" + name + "/" + token;
    g_variant_unref(options);
    // The handle is returned before the Response signal is emitted on its path, so the caller
    // receives them in that order.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariant* results =
        answer.results != nullptr ? answer.results : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    g_dbus_connection_emit_signal(bus_, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", answer.response, results), nullptr);
}

}  // namespace orvane::platform::desktop::testing
