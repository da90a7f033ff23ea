#include "program/virtual_pointer.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstring>

#include "wlr-virtual-pointer-unstable-v1-client.h"

namespace orvane::program::testing {

struct VirtualPointer::State {
    ~State() {
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        if (manager) zwlr_virtual_pointer_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    uint32_t time = 0;  // milliseconds, only ever growing
};

namespace {

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* state = static_cast<VirtualPointer::State*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && state->seat == nullptr) {
        state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        state->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    }
}

void globalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener{global, globalRemove};

}  // namespace

std::unique_ptr<VirtualPointer> VirtualPointer::Connect(const std::string& socket, std::string& error) {
    auto state = std::make_unique<State>();
    state->display = wl_display_connect(socket.c_str());
    if (state->display == nullptr) {
        error = "cannot connect to " + socket;
        return nullptr;
    }
    state->registry = wl_display_get_registry(state->display);
    wl_registry_add_listener(state->registry, &kRegistryListener, state.get());
    wl_display_roundtrip(state->display);
    if (state->seat == nullptr || state->manager == nullptr) {
        error = "the compositor offers no seat or no virtual pointer";
        return nullptr;
    }
    state->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(state->manager, state->seat);
    wl_display_roundtrip(state->display);
    return std::unique_ptr<VirtualPointer>(new VirtualPointer(std::move(state)));
}

VirtualPointer::VirtualPointer(std::unique_ptr<State> state) : state_(std::move(state)) {}

VirtualPointer::~VirtualPointer() = default;

void VirtualPointer::Click(int x, int y, int width, int height) {
    zwlr_virtual_pointer_v1* p = state_->pointer;
    zwlr_virtual_pointer_v1_motion_absolute(p, ++state_->time, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                            static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    zwlr_virtual_pointer_v1_frame(p);
    wl_display_roundtrip(state_->display);
    zwlr_virtual_pointer_v1_button(p, ++state_->time, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(p);
    wl_display_roundtrip(state_->display);
    zwlr_virtual_pointer_v1_button(p, ++state_->time, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(p);
    wl_display_roundtrip(state_->display);
}

}  // namespace orvane::program::testing
