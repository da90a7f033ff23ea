#include "program/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>

#include "program/seat_client.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace orvane::program::testing {

struct VirtualKeyboard::State {
    ~State() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (xkbState) xkb_state_unref(xkbState);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }

    std::unique_ptr<SeatClient> client;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* xkbState = nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::Connect(const std::string& socket, std::string& error) {
    auto state = std::make_unique<State>();
    state->client = SeatClient::Connect(socket, zwp_virtual_keyboard_manager_v1_interface, "virtual keyboard", error);
    if (state->client == nullptr) return nullptr;
    state->manager = reinterpret_cast<zwp_virtual_keyboard_manager_v1*>(state->client->manager());
    state->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{};  // the standard keymap (evdev rules, us layout)
    state->keymap = xkb_keymap_new_from_names(state->context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    state->xkbState = state->keymap ? xkb_state_new(state->keymap) : nullptr;
    if (state->xkbState == nullptr) {
        error = "no standard keymap";
        return nullptr;
    }
    char* text = xkb_keymap_get_as_string(state->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
        if (fd >= 0) close(fd);
        error = "cannot hand the keymap over";
        return nullptr;
    }
    state->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(state->manager, state->client->seat());
    zwp_virtual_keyboard_v1_keymap(state->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
    close(fd);
    state->client->Roundtrip();
    return std::unique_ptr<VirtualKeyboard>(new VirtualKeyboard(std::move(state)));
}

VirtualKeyboard::VirtualKeyboard(std::unique_ptr<State> state) : state_(std::move(state)) {}

VirtualKeyboard::~VirtualKeyboard() = default;

void VirtualKeyboard::key(uint32_t code, bool down) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state_->start);
    zwp_virtual_keyboard_v1_key(state_->keyboard, static_cast<uint32_t>(ms.count()), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // XKB keycodes are the evdev codes plus 8.
    xkb_state_update_key(state_->xkbState, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(state_->keyboard,
                                      xkb_state_serialize_mods(state_->xkbState, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_->xkbState, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_->xkbState, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_->xkbState, XKB_STATE_LAYOUT_EFFECTIVE));
    state_->client->Roundtrip();
}

}  // namespace orvane::program::testing
