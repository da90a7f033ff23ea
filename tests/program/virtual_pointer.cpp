#include "program/virtual_pointer.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include "program/seat_client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"

namespace orvane::program::testing {

struct VirtualPointer::State {
    ~State() {
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        if (manager) zwlr_virtual_pointer_manager_v1_destroy(manager);
    }

    std::unique_ptr<SeatClient> client;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    uint32_t time = 0;  // milliseconds, only ever growing
};

std::unique_ptr<VirtualPointer> VirtualPointer::Connect(const std::string& socket, std::string& error) {
    auto state = std::make_unique<State>();
    state->client = SeatClient::Connect(socket, zwlr_virtual_pointer_manager_v1_interface, "virtual pointer", error);
    if (state->client == nullptr) return nullptr;
    state->manager = reinterpret_cast<zwlr_virtual_pointer_manager_v1*>(state->client->manager());
    state->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(state->manager, state->client->seat());
    state->client->Roundtrip();
    return std::unique_ptr<VirtualPointer>(new VirtualPointer(std::move(state)));
}

VirtualPointer::VirtualPointer(std::unique_ptr<State> state) : state_(std::move(state)) {}

VirtualPointer::~VirtualPointer() = default;

void VirtualPointer::Click(int x, int y, int width, int height) {
    zwlr_virtual_pointer_v1* p = state_->pointer;
    zwlr_virtual_pointer_v1_motion_absolute(p, ++state_->time, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                            static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    zwlr_virtual_pointer_v1_frame(p);
    state_->client->Roundtrip();
    zwlr_virtual_pointer_v1_button(p, ++state_->time, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(p);
    state_->client->Roundtrip();
    zwlr_virtual_pointer_v1_button(p, ++state_->time, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(p);
    state_->client->Roundtrip();
}

}  // namespace orvane::program::testing
