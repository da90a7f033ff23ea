// A StatusNotifierWatcher with a host, as a panel provides it, for the tray tests:
// on a connection and a thread of its own, it owns the watcher's name on the session
// bus, notes the items that register with it and records the menu protocol's signals.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/desktop_support.h"
#include "platform/linux/gobject_ptr.h"

namespace orvane::platform::desktop::testing {

constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One signal of the menu protocol: its name and its arguments as text.
struct MenuSignal {
    std::string sender;
    std::string member;
    std::string arguments;
};

// A StatusNotifierWatcher with a host, as a panel provides it, on a connection and
// a thread of its own. It also records the menu protocol's signals.
class Watcher {
public:
    // host: whether a host has registered with the watcher from the start.
    explicit Watcher(bool host = true) : host_(host) {
        std::promise<bool> owned;
        auto ready = owned.get_future();
        thread_ = std::thread([this, &owned] { run(owned); });
        ok_ = ready.wait_for(kWait) == std::future_status::ready && ready.get();
    }

    ~Watcher() {
        if (loop_ != nullptr) {
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        }
        if (thread_.joinable()) thread_.join();
    }

    bool Ok() const { return ok_; }

    // A host registers with the watcher, which says so.
    void RegisterHost() {
        host_ = true;
        g_dbus_connection_emit_signal(bus_.get(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    }
    GDBusConnection* Bus() const { return bus_.get(); }

    // The item registered from sender so far: its object path.
    std::optional<std::string> Item(const std::string& sender) {
        std::lock_guard lock(mu_);
        auto it = items_.find(sender);
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }

    // Whether any item has registered.
    bool HasItems() {
        std::lock_guard lock(mu_);
        return !items_.empty();
    }

    // The item registered from sender: its object path.
    std::optional<std::string> WaitForItem(const std::string& sender) {
        std::unique_lock lock(mu_);
        std::optional<std::string> path;
        changed_.wait_for(lock, kWait, [&] {
            auto it = items_.find(sender);
            if (it != items_.end()) path = it->second;
            return path.has_value();
        });
        return path;
    }

    std::vector<MenuSignal> Signals() {
        std::lock_guard lock(mu_);
        return signals_;
    }
    void ClearSignals() {
        std::lock_guard lock(mu_);
        signals_.clear();
    }
    bool WaitForSignal(const std::function<bool(const MenuSignal&)>& match) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kWait, [&] { return std::any_of(signals_.begin(), signals_.end(), match); });
    }

private:
    void run(std::promise<bool>& owned) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* bus =
            address == nullptr ? nullptr
                               : g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, nullptr);
        g_free(address);
        bus_.reset(bus);
        bool promised = false;
        if (bus != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
            static const GDBusInterfaceVTable vtable{
                .method_call =
                    [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                        auto* self = static_cast<Watcher*>(data);
                        if (std::string_view(method) == "RegisterStatusNotifierItem") {
                            const gchar* path = nullptr;
                            g_variant_get(parameters, "(&s)", &path);
                            std::lock_guard lock(self->mu_);
                            self->items_[sender] = path;
                            self->changed_.notify_all();
                        }
                        g_dbus_method_invocation_return_value(invocation, nullptr);
                    },
                .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer data) -> GVariant* {
                    if (std::string_view(property) == "IsStatusNotifierHostRegistered") {
                        return g_variant_new_boolean(static_cast<Watcher*>(data)->host_.load());
                    }
                    if (std::string_view(property) == "ProtocolVersion") return g_variant_new_int32(0);
                    return g_variant_new_strv(nullptr, 0);
                },
                .set_property = nullptr,
                .padding = {}};
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(node);
            g_dbus_connection_signal_subscribe(
                bus, nullptr, "com.canonical.dbusmenu", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                   GVariant* parameters, gpointer data) {
                    auto* self = static_cast<Watcher*>(data);
                    gchar* text = g_variant_print(parameters, FALSE);
                    std::lock_guard lock(self->mu_);
                    self->signals_.push_back({sender, member, text});
                    g_free(text);
                    self->changed_.notify_all();
                },
                this, nullptr);
            struct Owning {
                std::promise<bool>* owned;
                bool* promised;
            };
            auto* owning = new Owning{&owned, &promised};
            g_bus_own_name_on_connection(
                bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer data) {
                    auto* o = static_cast<Owning*>(data);
                    if (!*o->promised) o->owned->set_value(true);
                    *o->promised = true;
                },
                [](GDBusConnection*, const gchar*, gpointer data) {
                    auto* o = static_cast<Owning*>(data);
                    if (!*o->promised) o->owned->set_value(false);
                    *o->promised = true;
                },
                owning, [](gpointer data) { delete static_cast<Owning*>(data); });
            g_main_loop_run(loop_);
        }
        if (!promised) owned.set_value(false);
        // Closed before the next test's watcher asks for the name.
        if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
        bus_.reset();
        g_main_context_pop_thread_default(context_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GObjectPtr<GDBusConnection> bus_;
    bool ok_ = false;
    std::atomic<bool> host_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, std::string> items_;  // sender -> item path
    std::vector<MenuSignal> signals_;
};

}  // namespace orvane::platform::desktop::testing
