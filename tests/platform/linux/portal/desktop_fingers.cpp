#include "platform/linux/portal/desktop_fingers.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <type_traits>

namespace orvane::platform::desktop {

namespace {

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// GNOME's finger: a mutter remote-desktop session, which only clients of the
// session's own bus may open.
class MutterKeyboard : public Finger {
public:
    explicit MutterKeyboard(const std::string& address) : bus_(connect(address)) {
        if (bus_ == nullptr) return;
        GVariant* created = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                                 nullptr, G_VARIANT_TYPE("(o)"));
        if (created == nullptr) return;
        const char* path = nullptr;
        g_variant_get(created, "(&o)", &path);
        session_ = path;
        g_variant_unref(created);
        GVariant* started = call(session_.c_str(), kSession, "Start", nullptr, nullptr);
        if (started == nullptr) {
            session_.clear();
            return;
        }
        g_variant_unref(started);
        // Headless mutter loses the first key of a new session; and the shell starts
        // in its overview, where application shortcuts do not fire: Escape leaves it.
        Key(kShift, true);
        Key(kShift, false);
        Key(kEscape, true);
        Key(kEscape, false);
    }

    ~MutterKeyboard() override {
        if (!session_.empty()) {
            GVariant* stopped = call(session_.c_str(), kSession, "Stop", nullptr, nullptr);
            if (stopped != nullptr) g_variant_unref(stopped);
        }
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    bool Ready() const override { return !session_.empty(); }

    void Key(ChordKey key, bool pressed) override {
        GVariant* done = call(session_.c_str(), kSession, "NotifyKeyboardKeysym",
                              g_variant_new("(ub)", key.keysym, pressed), nullptr);
        ASSERT_NE(done, nullptr);
        g_variant_unref(done);
    }

private:
    static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                   const GVariantType* reply) {
        GError* error = nullptr;
        GVariant* result = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path, interface, method,
                                                       args, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (result == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return result;
    }

    GDBusConnection* bus_;
    std::string session_;
};

// KWin's finger: an EIS connection from KWin's own remote-desktop interface, which
// only clients of the session's own bus may open, driven through the root's libei.
class KWinKeyboard : public Finger {
public:
    KWinKeyboard(const std::string& address, const std::string& libei) : bus_(connect(address)) {
        if (bus_ == nullptr || !load(libei)) return;
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        // All of KWin's device kinds; the keyboard is the one bound below.
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus_, "org.kde.KWin", "/org/kde/KWin/EIS/RemoteDesktop", "org.kde.KWin.EIS.RemoteDesktop", "connectToEIS",
            g_variant_new("(i)", 7), G_VARIANT_TYPE("(hi)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr,
            &error);
        if (reply == nullptr) {
            ADD_FAILURE() << "connectToEIS: " << error->message;
            g_error_free(error);
            return;
        }
        gint32 handle = 0;
        g_variant_get(reply, "(hi)", &handle, &cookie_);
        g_variant_unref(reply);
        const int fd = g_unix_fd_list_get(fds, handle, nullptr);
        g_object_unref(fds);
        ei_ = api_.newSender(nullptr);
        api_.configureName(ei_, "orvane test finger");
        if (api_.setupBackendFd(ei_, fd) != 0) return;
        // The keyboard is usable once the seat has it and has resumed it.
        for (int turns = 0; keyboard_ == nullptr && turns < 100; ++turns) pump(100);
    }

    ~KWinKeyboard() override {
        if (ei_ != nullptr) api_.unref(ei_);
        if (library_ != nullptr) dlclose(library_);
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    bool Ready() const override { return keyboard_ != nullptr; }

    void Key(ChordKey key, bool pressed) override {
        api_.keyboardKey(keyboard_, key.evdev, pressed);
        api_.frame(keyboard_, api_.now(ei_));
        pump(0);
    }

private:
    // The few libei calls the finger makes, resolved from the root's library.
    struct Api {
        void* (*newSender)(void*);
        void (*configureName)(void*, const char*);
        int (*setupBackendFd)(void*, int);
        void* (*unref)(void*);
        int (*getFd)(void*);
        void (*dispatch)(void*);
        void* (*getEvent)(void*);
        int (*eventType)(void*);
        void* (*eventSeat)(void*);
        void* (*eventDevice)(void*);
        void* (*eventUnref)(void*);
        int (*bindCapabilities)(void*, ...);
        bool (*hasCapability)(void*, int);
        void (*startEmulating)(void*, guint32);
        void (*keyboardKey)(void*, guint32, bool);
        void (*frame)(void*, guint64);
        guint64 (*now)(void*);
    };
    static constexpr int kSeatAdded = 3;
    static constexpr int kDeviceResumed = 8;
    static constexpr int kKeyboardCapability = 4;

    bool load(const std::string& path) {
        library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            ADD_FAILURE() << dlerror();
            return false;
        }
        bool found = true;
        auto bind = [&](auto& slot, const char* name) {
            void* symbol = dlsym(library_, name);
            found = found && symbol != nullptr;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        };
        bind(api_.newSender, "ei_new_sender");
        bind(api_.configureName, "ei_configure_name");
        bind(api_.setupBackendFd, "ei_setup_backend_fd");
        bind(api_.unref, "ei_unref");
        bind(api_.getFd, "ei_get_fd");
        bind(api_.dispatch, "ei_dispatch");
        bind(api_.getEvent, "ei_get_event");
        bind(api_.eventType, "ei_event_get_type");
        bind(api_.eventSeat, "ei_event_get_seat");
        bind(api_.eventDevice, "ei_event_get_device");
        bind(api_.eventUnref, "ei_event_unref");
        bind(api_.bindCapabilities, "ei_seat_bind_capabilities");
        bind(api_.hasCapability, "ei_device_has_capability");
        bind(api_.startEmulating, "ei_device_start_emulating");
        bind(api_.keyboardKey, "ei_device_keyboard_key");
        bind(api_.frame, "ei_device_frame");
        bind(api_.now, "ei_now");
        EXPECT_TRUE(found) << "libei lacks a call the finger needs";
        return found;
    }

    void pump(int timeoutMs) {
        pollfd ready{api_.getFd(ei_), POLLIN, 0};
        poll(&ready, 1, timeoutMs);
        api_.dispatch(ei_);
        while (void* event = api_.getEvent(ei_)) {
            const int type = api_.eventType(event);
            if (type == kSeatAdded) {
                api_.bindCapabilities(api_.eventSeat(event), kKeyboardCapability, nullptr);
            } else if (type == kDeviceResumed && keyboard_ == nullptr) {
                void* device = api_.eventDevice(event);
                if (api_.hasCapability(device, kKeyboardCapability)) {
                    keyboard_ = device;
                    api_.startEmulating(keyboard_, ++sequence_);
                }
            }
            api_.eventUnref(event);
        }
    }

    GDBusConnection* bus_;
    void* library_ = nullptr;
    Api api_{};
    void* ei_ = nullptr;
    void* keyboard_ = nullptr;  // owned by the context
    gint32 cookie_ = 0;
    guint32 sequence_ = 0;
};

}  // namespace

std::unique_ptr<Finger> MutterFinger(const std::string& address) {
    return std::make_unique<MutterKeyboard>(address);
}

std::unique_ptr<Finger> KWinFinger(const std::string& address, const std::string& libei) {
    return std::make_unique<KWinKeyboard>(address, libei);
}

}  // namespace orvane::platform::desktop
