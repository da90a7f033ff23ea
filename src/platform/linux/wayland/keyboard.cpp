#include "platform/linux/wayland/keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "base/utf8.h"
#include "platform/linux/wayland/connection.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace orvane::platform::desktop::wayland {

namespace {

// The keysyms of the paste chords, in one keymap whatever the chord.
const std::vector<uint32_t> kPasteKeysyms = {XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v, XKB_KEY_Insert};
// Typed keys between two round trips: the compositor's socket holds them easily.
constexpr size_t kKeysPerTrip = 64;

uint32_t milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

}  // namespace

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::New(Connection& connection) {
    const Globals& globals = connection.globals();
    if (!globals.keyboards || !globals.seat) return nullptr;
    zwp_virtual_keyboard_v1* keyboard = connection.Call(
        [&] { return zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.keyboards, globals.seat); });
    std::unique_ptr<VirtualKeyboard> made(new VirtualKeyboard(connection, keyboard));
    // Made at start, with its keymap: a seat that had no keyboard gains one now, and
    // the applications set up their keyboard long before the first dictation (a key
    // sent the moment the seat gains its first keyboard reaches none of them).
    connection.Call([&] { (void)made->use(kPasteKeysyms); });
    return made;
}

VirtualKeyboard::VirtualKeyboard(Connection& connection, zwp_virtual_keyboard_v1* keyboard)
    : connection_(connection), keyboard_(keyboard) {}

VirtualKeyboard::~VirtualKeyboard() {
    connection_.Call([this] {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        wl_display_flush(connection_.display());
    });
}

FocusedApp VirtualKeyboard::Focused() {
    // Wayland names an application by its app id alone, and keeps its process to itself.
    ActiveWindow window = connection_.Active();
    return {.instance = window.appId, .className = window.appId, .pid = 0};
}

size_t VirtualKeyboard::KeymapUploads() {
    return connection_.Call([this] { return uploads_; });
}

bool VirtualKeyboard::sync() {
    return wl_display_roundtrip(connection_.display()) >= 0;
}

bool VirtualKeyboard::use(const std::vector<uint32_t>& keysyms) {
    if (keymap_ && keymapKeysyms_ == keysyms) return true;
    std::optional<Keymap> keymap = BuildKeymap(keysyms);
    if (!keymap) return false;
    const int fd = memfd_create("orvane-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    const size_t size = keymap->text.size() + 1;  // the compositor reads the terminating NUL too
    const bool written = write(fd, keymap->text.c_str(), size) == static_cast<ssize_t>(size);
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
    close(fd);  // the request carries a copy
    if (!written) return false;
    keymap_ = std::move(keymap);
    keymapKeysyms_ = keysyms;
    ++uploads_;
    // The first key after an upload is where keys get lost: the seat changes over to
    // this keyboard (and sends the application its keymap) only on our first event.
    // A modifiers event makes that change, and the round trip waits until the
    // compositor has made it, so that the application has the keymap before any key.
    modifiers(0);
    return sync();
}

void VirtualKeyboard::key(uint32_t keysym, bool press) {
    zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), keymap_->keys.at(keysym),
                                press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

void VirtualKeyboard::modifiers(uint32_t depressed) {
    zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
}

void VirtualKeyboard::Paste(PasteMethod method) {
    if (method == PasteMethod::TypeText) return;
    connection_.Call([&] {
        if (!use(kPasteKeysyms)) return;
        const uint32_t control = keymap_->controlMask, shift = keymap_->shiftMask;
        auto chord = [&](std::vector<uint32_t> held, uint32_t mods, uint32_t last) {
            for (uint32_t keysym : held) key(keysym, true);
            modifiers(mods);
            key(last, true);
            key(last, false);
            for (auto it = held.rbegin(); it != held.rend(); ++it) key(*it, false);
            modifiers(0);
        };
        switch (method) {
            case PasteMethod::CtrlV:
                chord({XKB_KEY_Control_L}, control, XKB_KEY_v);
                break;
            case PasteMethod::CtrlShiftV:
                chord({XKB_KEY_Control_L, XKB_KEY_Shift_L}, control | shift, XKB_KEY_v);
                break;
            case PasteMethod::ShiftInsert:
                chord({XKB_KEY_Shift_L}, shift, XKB_KEY_Insert);
                break;
            case PasteMethod::TypeText:
                break;
        }
        (void)sync();
    });
}

size_t VirtualKeyboard::Type(std::string_view text) {
    // Each piece of the text gets one keymap, with a key for each of its keysyms.
    struct Piece {
        size_t end;  // bytes of text up to the piece's end
        std::vector<uint32_t> keysyms;
        std::vector<uint32_t> sequence;
    };
    std::vector<Piece> pieces;
    std::set<uint32_t> distinct;
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t character = base::DecodeRune(text, pos);
        const std::optional<uint32_t> keysym = KeysymFor(character);
        if (!keysym) continue;  // a control character has no key; nothing to type
        if (pieces.empty() || (!distinct.contains(*keysym) && distinct.size() == kKeymapCapacity)) {
            pieces.push_back({});
            distinct.clear();
        }
        Piece& piece = pieces.back();
        if (distinct.insert(*keysym).second) piece.keysyms.push_back(*keysym);
        piece.sequence.push_back(*keysym);
        piece.end = pos;
    }
    return connection_.Call([&]() -> size_t {
        size_t typed = 0;
        for (const Piece& piece : pieces) {
            if (!use(piece.keysyms)) return typed;
            for (size_t i = 0; i < piece.sequence.size(); ++i) {
                key(piece.sequence[i], true);
                key(piece.sequence[i], false);
                if ((i + 1) % kKeysPerTrip == 0 && !sync()) return typed;
            }
            if (!sync()) return typed;
            typed = piece.end;
        }
        return text.size();
    });
}

}  // namespace orvane::platform::desktop::wayland
