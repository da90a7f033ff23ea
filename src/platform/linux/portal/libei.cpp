/*
 * Opens the libei library at run time and looks up its functions by name into the pointers of one
 * object. Loading is all or nothing: the caller gets an object with every pointer bound here set,
 * or null and a reason. The object owns the library handle, so its pointers must not be called
 * after it is destroyed.
 */
#include "platform/linux/portal/libei.h"

#include <dlfcn.h>

#include <type_traits>

namespace orvane::platform::desktop {

std::unique_ptr<LibEi> LibEi::Load(const std::string& path, std::string* error) {
    std::unique_ptr<LibEi> ei(new LibEi());
    ei->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (ei->library_ == nullptr) {
        if (error != nullptr) *error = dlerror();
        return nullptr;
    }
    std::string missing;
    // The cast takes its type from the slot, so a slot declared with the wrong signature still
    // compiles.
    auto bind = [&](auto& slot, const char* name) {
        void* symbol = dlsym(ei->library_, name);
        // Only the first absent name is kept: without ei_get_fd and ei_now, the error names
        // ei_get_fd.
        if (symbol == nullptr && missing.empty()) missing = name;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    bind(ei->newSender, "ei_new_sender");
    bind(ei->configureName, "ei_configure_name");
    bind(ei->setupBackendFd, "ei_setup_backend_fd");
    bind(ei->unref, "ei_unref");
    bind(ei->getFd, "ei_get_fd");
    bind(ei->dispatch, "ei_dispatch");
    bind(ei->getEvent, "ei_get_event");
    bind(ei->eventType, "ei_event_get_type");
    bind(ei->eventSeat, "ei_event_get_seat");
    bind(ei->eventDevice, "ei_event_get_device");
    bind(ei->eventUnref, "ei_event_unref");
    bind(ei->bindCapabilities, "ei_seat_bind_capabilities");
    bind(ei->hasCapability, "ei_device_has_capability");
    bind(ei->startEmulating, "ei_device_start_emulating");
    bind(ei->keyboardKey, "ei_device_keyboard_key");
    bind(ei->frame, "ei_device_frame");
    bind(ei->now, "ei_now");
    bind(ei->deviceKeymap, "ei_device_keyboard_get_keymap");
    bind(ei->keymapType, "ei_keymap_get_type");
    bind(ei->keymapFd, "ei_keymap_get_fd");
    bind(ei->keymapSize, "ei_keymap_get_size");
    if (!missing.empty()) {
        if (error != nullptr) *error = path + " lacks " + missing;
        // Dropping ei here also closes the library.
        return nullptr;
    }
    return ei;
}

LibEi::~LibEi() {
    // The handle is null when dlopen failed in Load.
    if (library_ != nullptr) dlclose(library_);
}

}  // namespace orvane::platform::desktop
