// A private connection to the desktop portal on a GLib main context of its own, and
// the portal's request pattern: a method call answers with a Request object whose
// Response signal carries the outcome, possibly after a dialog.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace orvane::platform::desktop {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";

struct VariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr) g_variant_unref(value);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Whether the desktop portal on the bus at busAddress (empty: the session bus) has
// the interface: it does only where a desktop's back end implements it. Opens no
// session and registers nothing.
bool PortalHasInterface(const std::string& busAddress, const char* interface, std::chrono::milliseconds timeout);

struct PortalResponse {
    guint32 response = 2;  // 0 success, 1 cancelled by the user, 2 other
    VariantPtr results;    // a{sv}
};

// Used on one thread, which has made Context() its thread-default context, except
// Stop, which any thread may call.
class PortalConnection {
public:
    PortalConnection();
    ~PortalConnection();
    PortalConnection(const PortalConnection&) = delete;
    PortalConnection& operator=(const PortalConnection&) = delete;

    GMainContext* Context() const { return context_; }
    GDBusConnection* Bus() const { return bus_; }

    // Connects to the bus (empty: the session bus) and registers the application id.
    base::Expected<void> Connect(const std::string& address, const std::string& appId);

    // Subscribes to a signal of the portal, delivered on Context(); the id for
    // g_dbus_connection_signal_unsubscribe.
    unsigned Subscribe(const char* interface, const char* member, const char* path, GDBusSignalCallback callback,
                       gpointer data);

    // Calls method on the portal with the arguments made for a fresh handle token,
    // and waits for the answer. Fails when stopped meanwhile.
    base::Expected<PortalResponse> Request(const char* interface, const char* method,
                                           const std::function<GVariant*(const std::string& token)>& arguments);

    // Dispatches the context's events until Stop.
    void RunUntilStopped();
    // Makes a waiting Request fail and RunUntilStopped return.
    void Stop();

    void CloseSession(const std::string& session);
    void Close();

private:
    GMainContext* context_;
    GCancellable* cancel_;
    GDBusConnection* bus_ = nullptr;
    std::string portal_;  // the portal's unique name
    unsigned tokens_ = 0;
};

}  // namespace orvane::platform::desktop
