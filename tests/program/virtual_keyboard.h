// A keyboard for tests on a Wayland compositor: a virtual keyboard
// (zwp_virtual_keyboard_v1) of its own connection, with the standard keymap, that
// presses and releases keys by their evdev codes as a user's keyboard would, the
// modifier state following each key. Not thread-safe; one test thread uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::program::testing {

class VirtualKeyboard {
public:
    // Connects to the compositor's socket (a full path); nullptr with error filled when
    // it cannot be reached or offers no virtual keyboard.
    static std::unique_ptr<VirtualKeyboard> Connect(const std::string& socket, std::string& error);
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    // One key down or up, by its evdev code (KEY_LEFTCTRL is 29); returns once the
    // compositor has read it.
    void Press(uint32_t code) { key(code, true); }
    void Release(uint32_t code) { key(code, false); }

    struct State;

private:
    explicit VirtualKeyboard(std::unique_ptr<State> state);
    void key(uint32_t code, bool down);

    std::unique_ptr<State> state_;
};

}  // namespace orvane::program::testing
