/*
 * Wraps one private D-Bus connection so that the portal's answer-by-signal calls read as plain
 * blocking ones. Connect opens the bus, registers the application and learns the portal's unique
 * name, which Subscribe then uses as its sender filter. Request subscribes, calls, and iterates
 * the private main context until the answer or a stop arrives. The cancellable is shared by
 * Connect, Request and RunUntilStopped; Stop sets it from another thread and nothing resets it, so
 * a stopped connection stays stopped.
 */
#include "platform/linux/portal/portal_call.h"

#include <optional>

namespace orvane::platform::desktop {

namespace {

// Lets every early return below release the GError that GLib allocated.
struct ErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The portal's own words are for logs; the user reads which step failed.
base::Error callError(const char* what, const GError* error) {
    return base::Errorf("%s: %s", what, error != nullptr ? error->message : "no answer");
}

}  // namespace

// The context is only created here. GDBus delivers a signal on the context that was the thread's
// default at subscription, so the owning thread must push this one before it subscribes.
PortalConnection::PortalConnection() : context_(g_main_context_new()), cancel_(g_cancellable_new()) {}

PortalConnection::~PortalConnection() {
    Close();
    g_object_unref(cancel_);
    g_main_context_unref(context_);
}

// Opens a short-lived connection of its own, so it needs no main loop and disturbs no shared bus.
// The version's value is ignored: a reply means the interface is there, and any error, a timeout
// included, counts as no.
bool PortalHasInterface(const std::string& busAddress, const char* interface, std::chrono::milliseconds timeout) {
    std::string address = busAddress;
    if (address.empty()) {
        char* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (found == nullptr) return false;
        address = found;
        g_free(found);
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return false;
    // The portal has the interface only where a desktop's back end implements it.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, nullptr);
    // Only this function holds the connection, so closing it cuts off nobody else.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

// When a step after the opening fails, bus_ stays set; Close or the destructor releases it.
base::Expected<void> PortalConnection::Connect(const std::string& address, const std::string& appId) {
    GError* raw = nullptr;
    std::string where = address;
    if (where.empty()) {
        char* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel_, &raw);
        ErrorPtr error(raw);
        if (found == nullptr) return std::unexpected(callError("No session bus for the desktop portal", error.get()));
        where = found;
        g_free(found);
    }
    bus_ = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, &raw);
    ErrorPtr error(raw);
    if (bus_ == nullptr) return std::unexpected(callError("The session bus could not be reached", error.get()));
    // With exit-on-close set, GDBus would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    // A program outside a sandbox names itself, once per connection, before any
    // other portal call; portals older than this registry find no id and go on.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalBusName, kPortalObjectPath, "org.freedesktop.host.portal.Registry", "Register",
        g_variant_new("(sa{sv})", appId.c_str(), nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &raw);
    ErrorPtr registerError(raw);
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else if (g_error_matches(registerError.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(registerError.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return std::unexpected(callError("The desktop portal is not running", registerError.get()));
    } else if (!g_error_matches(registerError.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
               !g_error_matches(registerError.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
        return std::unexpected(callError("The desktop portal did not accept the application", registerError.get()));
    }

    // Signals are matched on the portal's unique name, known before any is awaited:
    // matching on the well-known one, GDBus drops what arrives before it has learnt
    // that name's owner, which can be a quick answer or the first key press.
    GVariant* owner = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", kPortalBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &raw);
    ErrorPtr ownerError(raw);
    if (owner == nullptr) return std::unexpected(callError("The desktop portal is not running", ownerError.get()));
    const char* name = nullptr;
    g_variant_get(owner, "(&s)", &name);
    // The "&s" format only borrows the string from owner, so it is copied before owner is
    // released.
    portal_ = name;
    g_variant_unref(owner);
    return base::Ok();
}

// Needs a Connect that succeeded, since portal_ is filled at its end. A null member matches every
// signal of the interface.
unsigned PortalConnection::Subscribe(const char* interface, const char* member, const char* path,
                                     GDBusSignalCallback callback, gpointer data) {
    return g_dbus_connection_signal_subscribe(bus_, portal_.c_str(), interface, member, path, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr);
}

// The method's reply only says that a Request object exists; the outcome comes by signal into the
// local answer, which the loop below waits for.
base::Expected<PortalResponse> PortalConnection::Request(
    const char* interface, const char* method, const std::function<GVariant*(const std::string& token)>& arguments) {
    if (bus_ == nullptr) return base::Fail("The desktop portal is not connected.");
    // The Request object's path follows from our unique name and the token, so the
    // answer is subscribed to before the call: a quick answer is not missed.
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    // A fresh number for each request keeps a late answer to an earlier one from being taken for
    // this one's.
    const std::string token = "orvane" + std::to_string(++tokens_);
    const std::string path = std::string(kPortalObjectPath) + "/request/" + sender + "/" + token;
    std::optional<PortalResponse> answer;
    unsigned subscription = Subscribe(
        "org.freedesktop.portal.Request", "Response", path.c_str(),
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer out) {
            // g_variant_get requires the format to fit the value, so a signal of another shape is
            // ignored first.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            PortalResponse response;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response.response, &results);
            // The "@a{sv}" format hands over a reference of its own, which results now owns.
            response.results.reset(results);
            *static_cast<std::optional<PortalResponse>*>(out) = std::move(response);
        },
        &answer);
    GError* raw = nullptr;
    // The default time limit covers only this call. The loop after it has none, so a dialog may
    // stay open until the user answers or Stop is called.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kPortalBusName, kPortalObjectPath, interface, method, arguments(token),
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &raw);
    ErrorPtr error(raw);
    if (reply != nullptr) {
        g_variant_unref(reply);
        while (!answer && !g_cancellable_is_cancelled(cancel_)) g_main_context_iteration(context_, TRUE);
    }
    // The callback writes into answer on this stack frame, so the subscription has to end before
    // the function returns, on failure as well.
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    // reply may already be released; only whether it was null is read.
    if (reply == nullptr) return std::unexpected(callError("The desktop portal refused the request", error.get()));
    if (!answer) return base::Fail("The desktop portal request was abandoned.");
    return std::move(*answer);
}

void PortalConnection::RunUntilStopped() {
    while (!g_cancellable_is_cancelled(cancel_)) g_main_context_iteration(context_, TRUE);
}

// The order matters: woken before the flag is set, the loop could find nothing to do and block
// again. Cancelling also ends a synchronous call that was given cancel_.
void PortalConnection::Stop() {
    g_cancellable_cancel(cancel_);
    g_main_context_wakeup(context_);
}

// Passes no cancellable, because the session's thread calls this after Stop, when cancel_ would
// fail the call at once. The limit of 2000 ms bounds the shutdown instead, and a failure is
// ignored.
void PortalConnection::CloseSession(const std::string& session) {
    if (bus_ == nullptr) return;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kPortalBusName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

// May be called twice: the second call, such as the destructor's after an explicit one, finds bus_
// null.
void PortalConnection::Close() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
}

}  // namespace orvane::platform::desktop
