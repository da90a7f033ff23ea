#include "platform/linux/portal/desktop_fingers.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "platform/linux/portal/libei.h"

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
        if (bus_ == nullptr) return;
        std::string loadError;
        lib_ = LibEi::Load(libei, &loadError);
        if (!lib_) {
            ADD_FAILURE() << loadError;
            return;
        }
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
        ei_ = lib_->newSender(nullptr);
        lib_->configureName(ei_, "orvane test finger");
        if (lib_->setupBackendFd(ei_, fd) != 0) return;
        // The keyboard is usable once the seat has it and has resumed it.
        for (int turns = 0; keyboard_ == nullptr && turns < 100; ++turns) pump(100);
    }

    ~KWinKeyboard() override {
        if (ei_ != nullptr) lib_->unref(ei_);
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    bool Ready() const override { return keyboard_ != nullptr; }

    void Key(ChordKey key, bool pressed) override {
        lib_->keyboardKey(keyboard_, key.evdev, pressed);
        lib_->frame(keyboard_, lib_->now(ei_));
        pump(0);
    }

private:
    void pump(int timeoutMs) {
        pollfd ready{lib_->getFd(ei_), POLLIN, 0};
        poll(&ready, 1, timeoutMs);
        lib_->dispatch(ei_);
        while (void* event = lib_->getEvent(ei_)) {
            const int type = lib_->eventType(event);
            if (type == LibEi::kSeatAdded) {
                lib_->bindCapabilities(lib_->eventSeat(event), LibEi::kKeyboardCapability, nullptr);
            } else if (type == LibEi::kDeviceResumed && keyboard_ == nullptr) {
                void* device = lib_->eventDevice(event);
                if (lib_->hasCapability(device, LibEi::kKeyboardCapability)) {
                    keyboard_ = device;
                    lib_->startEmulating(keyboard_, ++sequence_);
                }
            }
            lib_->eventUnref(event);
        }
    }

    GDBusConnection* bus_;
    std::unique_ptr<LibEi> lib_;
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
