// Keys into the focused application through a virtual keyboard of the seat. The
// keyboard is the program's own: the compositor keeps its keys and modifiers apart
// from the user's keyboard, so a Control the user still holds does not join our V
// or our typed letters, and the application's keymap while our keys arrive is the
// one we uploaded, with exactly the keysyms the text needs.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/inserter.h"
#include "platform/linux/wayland/keymap.h"

struct zwp_virtual_keyboard_v1;

namespace orvane::platform::desktop::wayland {

class Connection;

class VirtualKeyboard final : public KeySender {
public:
    // Null without the compositor's virtual keyboard manager or a seat.
    static std::unique_ptr<VirtualKeyboard> New(Connection& connection);
    ~VirtualKeyboard() override;

    FocusedApp Focused() override;
    void Paste(PasteMethod method) override;
    size_t Type(std::string_view text) override;

    // How many keymaps were uploaded.
    size_t KeymapUploads();

private:
    VirtualKeyboard(Connection& connection, zwp_virtual_keyboard_v1* keyboard);
    bool use(const std::vector<uint32_t>& keysyms);
    void key(uint32_t keysym, bool press);
    void modifiers(uint32_t depressed);
    bool sync();

    Connection& connection_;
    // Connection thread only.
    zwp_virtual_keyboard_v1* const keyboard_;
    std::optional<Keymap> keymap_;  // the one last uploaded
    std::vector<uint32_t> keymapKeysyms_;
    size_t uploads_ = 0;
};

}  // namespace orvane::platform::desktop::wayland
