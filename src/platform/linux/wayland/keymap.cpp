#include "platform/linux/wayland/keymap.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvane::platform::desktop::wayland {

namespace {

constexpr uint32_t kFirstKeycode = 9;  // XKB key codes are evdev codes plus 8
constexpr uint32_t kEvdevOffset = 8;

struct ContextFree {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapFree {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

}  // namespace

std::optional<uint32_t> KeysymFor(char32_t character) {
    if (character == U'\n' || character == U'\r') return XKB_KEY_Return;
    if (character == U'\t') return XKB_KEY_Tab;
    if (character < 0x20 || (character >= 0x7f && character < 0xa0)) return std::nullopt;
    const uint32_t keysym = xkb_utf32_to_keysym(character);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    return keysym;
}

std::optional<Keymap> BuildKeymap(const std::vector<uint32_t>& keysyms) {
    if (keysyms.size() > kKeymapCapacity) return std::nullopt;
    // The source names each key by its code and each keysym by number, which needs
    // no names table; the modifier keys among them drive their modifiers.
    std::string keycodes, symbols, modifiers;
    Keymap out;
    uint32_t code = kFirstKeycode;
    for (uint32_t keysym : keysyms) {
        const std::string key = "<K" + std::to_string(code) + ">";
        keycodes += "  " + key + " = " + std::to_string(code) + ";\n";
        char number[16];
        std::snprintf(number, sizeof number, "0x%x", keysym);
        symbols += "  key " + key + " { [ " + number + " ] };\n";
        if (keysym == XKB_KEY_Control_L || keysym == XKB_KEY_Control_R) {
            modifiers += "  modifier_map Control { " + key + " };\n";
        } else if (keysym == XKB_KEY_Shift_L || keysym == XKB_KEY_Shift_R) {
            modifiers += "  modifier_map Shift { " + key + " };\n";
        }
        out.keys[keysym] = code - kEvdevOffset;
        ++code;
    }
    const std::string source =
        "xkb_keymap {\n"
        "xkb_keycodes \"orvane\" {\n  minimum = 8;\n  maximum = " +
        std::to_string(std::max<uint32_t>(code - 1, kFirstKeycode)) + ";\n" + keycodes +
        "};\n"
        "xkb_types \"orvane\" { include \"complete\" };\n"
        "xkb_compatibility \"orvane\" { include \"complete\" };\n"
        "xkb_symbols \"orvane\" {\n" +
        symbols + modifiers + "};\n};\n";
    if (out.keys.size() != keysyms.size()) return std::nullopt;

    std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return std::nullopt;
    std::unique_ptr<xkb_keymap, KeymapFree> keymap(xkb_keymap_new_from_string(
        context.get(), source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (text == nullptr) return std::nullopt;
    out.text = text;
    free(text);
    const xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
    if (control != XKB_MOD_INVALID) out.controlMask = 1u << control;
    if (shift != XKB_MOD_INVALID) out.shiftMask = 1u << shift;
    return out;
}

}  // namespace orvane::platform::desktop::wayland
