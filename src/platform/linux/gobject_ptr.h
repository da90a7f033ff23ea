// Owned references to GObjects (widgets kept beyond their container, web views,
// proxies): one unref when the owner goes.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace orvane::platform::desktop {

struct GObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A signal handler on an object that outlives its receiver (the screen, the
// settings, a shared bus connection), disconnected when the receiver goes.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
    SignalConnection(SignalConnection&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            instance_ = std::exchange(other.instance_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

private:
    void disconnect() {
        if (instance_ != nullptr && id_ != 0) g_signal_handler_disconnect(instance_, id_);
        instance_ = nullptr;
        id_ = 0;
    }

    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

}  // namespace orvane::platform::desktop
