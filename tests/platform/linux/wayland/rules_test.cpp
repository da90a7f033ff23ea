// The Wayland back end's rules that need no compositor: the keymaps of typing and
// the choice of back end with the line the program says at start.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "base/utf8.h"
#include "platform/linux/session.h"
#include "platform/linux/wayland/keymap.h"

namespace orvane::platform::desktop::wayland {
namespace {

// The keysym xkbcommon reads for the evdev key code in the keymap's text.
uint32_t keysymAt(const Keymap& keymap, uint32_t evdev) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_keymap* compiled = xkb_keymap_new_from_string(context, keymap.text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
    uint32_t keysym = XKB_KEY_NoSymbol;
    if (compiled) {
        xkb_state* state = xkb_state_new(compiled);
        keysym = xkb_state_key_get_one_sym(state, evdev + 8);
        xkb_state_unref(state);
        xkb_keymap_unref(compiled);
    }
    xkb_context_unref(context);
    return keysym;
}

TEST(KeysymFor, EveryCharacterHasItsOwnKeysymAndControlsHaveNone) {
    const struct {
        char32_t character;
        std::optional<uint32_t> keysym;
    } cases[] = {
        {U'a', XKB_KEY_a},  {U'é', XKB_KEY_eacute}, {U'\n', XKB_KEY_Return}, {U'\t', XKB_KEY_Tab},
        {U'你', 0x1004f60}, {U'🎉', 0x101f389},      {U'\x07', std::nullopt}, {U'\x7f', std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KeysymFor(c.character), c.keysym) << static_cast<uint32_t>(c.character);
}

TEST(BuildKeymap, EachKeysymGetsAKeyThatTypesIt) {
    std::vector<uint32_t> keysyms;
    for (char32_t c : base::ToCodePoints("aé你🎉")) keysyms.push_back(*KeysymFor(c));
    keysyms.push_back(XKB_KEY_Control_L);
    const auto keymap = BuildKeymap(keysyms);
    ASSERT_TRUE(keymap);
    ASSERT_EQ(keymap->keys.size(), keysyms.size());
    for (uint32_t keysym : keysyms) EXPECT_EQ(keysymAt(*keymap, keymap->keys.at(keysym)), keysym) << keysym;
    EXPECT_NE(keymap->controlMask, 0u);
}

TEST(BuildKeymap, AsManyKeysymsAsFitAndNoMore) {
    std::vector<uint32_t> keysyms;
    for (uint32_t i = 0; i < kKeymapCapacity + 1; ++i) keysyms.push_back(0x1004e00 + i);
    EXPECT_FALSE(BuildKeymap(keysyms));
    keysyms.pop_back();
    const auto full = BuildKeymap(keysyms);
    ASSERT_TRUE(full);
    EXPECT_EQ(keysymAt(*full, full->keys.at(keysyms.back())), keysyms.back());
}

}  // namespace
}  // namespace orvane::platform::desktop::wayland

namespace orvane::platform::desktop {
namespace {

TEST(ChooseBackend, TheCompositorsOffersDecideNotTheDesktopsName) {
    const WaylandOffers wlroots{.virtualKeyboard = true, .dataControl = "zwlr_data_control_v1"};
    const WaylandOffers noKeyboard{.virtualKeyboard = false, .dataControl = "zwlr_data_control_v1"};
    const WaylandOffers noClipboard{.virtualKeyboard = true, .dataControl = ""};
    const SessionEnvironment withX{.waylandDisplay = "wayland-1", .sessionType = "wayland", .display = ":0"};
    const SessionEnvironment withoutX{.waylandDisplay = "wayland-1", .sessionType = "wayland"};
    const SessionEnvironment x11{.sessionType = "x11", .display = ":0"};
    const PortalOffers shortcuts{.globalShortcuts = true};
    const struct {
        const char* name;
        SessionEnvironment session;
        std::optional<WaylandOffers> offers;
        PortalOffers portals;
        std::optional<Backend> backend;
    } cases[] = {
        {"wlroots", withoutX, wlroots, {}, Backend::Wayland},
        {"wlroots with XWayland", withX, wlroots, {}, Backend::Wayland},
        {"wlroots with a shortcuts portal", withX, wlroots, shortcuts, Backend::Wayland},
        {"no virtual keyboard, XWayland", withX, noKeyboard, {}, Backend::X11},
        {"no data control, XWayland", withX, noClipboard, {}, Backend::X11},
        {"no data control, no XWayland", withoutX, noClipboard, {}, std::nullopt},
        {"compositor unreachable", withX, std::nullopt, {}, Backend::X11},
        // GNOME and KDE: neither wlroots protocol, the desktop's shortcuts portal.
        {"shortcuts portal, XWayland", withX, noKeyboard, shortcuts, Backend::Portal},
        {"shortcuts portal, compositor unreachable", withX, std::nullopt, shortcuts, Backend::Portal},
        // Text reaches applications only through XWayland yet.
        {"shortcuts portal, no XWayland", withoutX, noKeyboard, shortcuts, std::nullopt},
        // A portal seen from an X11 session is no reason to leave the X server.
        {"X11 with a shortcuts portal", x11, std::nullopt, shortcuts, Backend::X11},
        {"X11", x11, std::nullopt, {}, Backend::X11},
        {"nothing", SessionEnvironment{}, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseBackend(c.session, c.offers, c.portals), c.backend) << c.name;
}

TEST(DescribeSession, SaysTheKindOfDesktopAndWhetherItOwnsTheTrigger) {
    const SessionEnvironment gnome{
        .waylandDisplay = "wayland-0", .sessionType = "wayland", .currentDesktop = "GNOME", .display = ":0"};
    const SessionEnvironment kde{
        .waylandDisplay = "wayland-0", .sessionType = "wayland", .currentDesktop = "KDE", .display = ":1"};
    const SessionEnvironment other{.waylandDisplay = "wayland-0", .sessionType = "wayland", .display = ":1"};
    const SessionEnvironment sway{.waylandDisplay = "wayland-1", .sessionType = "wayland", .currentDesktop = "sway"};
    WaylandOffers layer;
    layer.layerShell = true;
    const struct {
        const char* name;
        Backend backend;
        SessionEnvironment session;
        std::optional<WaylandOffers> offers;
        std::string kind;
        bool desktopShortcut;
        std::string hud;
    } cases[] = {
        {"GNOME", Backend::Portal, gnome, WaylandOffers{}, "gnome", true, "a window on XWayland, never focused"},
        {"KDE", Backend::Portal, kde, layer, "kde", true, "a layer surface at the bottom of the focused output"},
        {"another portal desktop", Backend::Portal, other, WaylandOffers{}, "portal", true,
         "a window on XWayland, never focused"},
        {"GNOME without its portal", Backend::X11, gnome, WaylandOffers{}, "xwayland", false,
         "a window, placed by the compositor"},
        {"sway", Backend::Wayland, sway, layer, "wlroots", false,
         "a layer surface at the bottom of the focused output"},
        {"X11", Backend::X11, SessionEnvironment{.display = ":0"}, std::nullopt, "x11", false,
         "at the bottom of the screen"},
    };
    for (const auto& c : cases) {
        const SessionFacts facts = DescribeSession(c.backend, c.session, c.offers);
        EXPECT_EQ(facts.kind, c.kind) << c.name;
        EXPECT_EQ(facts.desktopShortcut, c.desktopShortcut) << c.name;
        EXPECT_EQ(facts.hud, c.hud) << c.name;
        // The shortcut's words are the platform's, once it knows them.
        EXPECT_EQ(facts.triggerDescription, "") << c.name;
    }
}

// On the portal back end text goes by the clipboard and the paste key of the
// desktop's remote desktop session, once the user allowed it; the clipboard is the
// session's own where the portal lends one (GNOME), else the compositor's data
// control (KDE); without a RemoteDesktop portal, XWayland's applications only.
TEST(DescribeSession, ThePortalsInsertionAndClipboardFromWhatThePortalOffers) {
    const SessionEnvironment gnome{
        .waylandDisplay = "wayland-0", .sessionType = "wayland", .currentDesktop = "GNOME", .display = ":0"};
    const SessionEnvironment kde{
        .waylandDisplay = "wayland-0", .sessionType = "wayland", .currentDesktop = "KDE", .display = ":1"};
    const WaylandOffers kwin{.dataControl = "zwlr_data_control_v1", .layerShell = true};
    const std::string pasted =
        "paste through the desktop's remote desktop portal, once allowed in its dialog (no typing); until then "
        "the text is left on the clipboard";
    const struct {
        const char* name;
        SessionEnvironment session;
        WaylandOffers offers;
        PortalOffers portals;
        std::string insertion;
        std::string clipboard;
        std::string consent;
    } cases[] = {
        {"GNOME",
         gnome,
         WaylandOffers{},
         {.globalShortcuts = true, .remoteDesktop = true, .clipboard = true},
         pasted,
         "the remote desktop session's clipboard portal (XWayland's until the session runs), restored after the "
         "paste",
         "not_asked"},
        {"KDE",
         kde,
         kwin,
         {.globalShortcuts = true, .remoteDesktop = true},
         pasted,
         "data control (zwlr_data_control_v1), restored after the paste",
         "not_asked"},
        {"a portal without data control or a clipboard",
         kde,
         WaylandOffers{},
         {.globalShortcuts = true, .remoteDesktop = true},
         pasted,
         "through XWayland, restored after the paste",
         "not_asked"},
        {"a portal without RemoteDesktop",
         gnome,
         WaylandOffers{},
         {.globalShortcuts = true},
         "X11 applications only (through XWayland)",
         "through XWayland, restored after the paste",
         ""},
    };
    for (const auto& c : cases) {
        const SessionFacts facts = DescribeSession(Backend::Portal, c.session, c.offers, c.portals);
        EXPECT_EQ(facts.insertion, c.insertion) << c.name;
        EXPECT_EQ(facts.clipboard, c.clipboard) << c.name;
        EXPECT_EQ(facts.consent, c.consent) << c.name;
    }
}

TEST(SessionLine, SaysEachFactInOneLine) {
    const SessionEnvironment sway{.waylandDisplay = "wayland-1", .sessionType = "wayland", .currentDesktop = "sway"};
    const WaylandOffers offers{
        .virtualKeyboard = true, .dataControl = "zwlr_data_control_v1", .foreignToplevels = true, .layerShell = true};
    const std::string line = SessionLine(DescribeSession(Backend::Wayland, sway, offers));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.rfind("Orvane: session: Wayland (sway); trigger: bind \"orvane --ipc down\"", 0), 0u) << line;
    for (const char* part : {"; insertion: paste and typing through a virtual keyboard, paste key by application",
                             "; clipboard: data control (zwlr_data_control_v1)", "; HUD: "})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    WaylandOffers withInputMethod = offers;
    withInputMethod.inputMethod = true;
    EXPECT_EQ(DescribeSession(Backend::Wayland, sway, withInputMethod).insertion,
              "committed by an input method where the field takes it, else paste and typing through a virtual "
              "keyboard, paste key by application");
    const SessionEnvironment gnome{
        .waylandDisplay = "wayland-0", .sessionType = "wayland", .currentDesktop = "GNOME", .display = ":0"};
    EXPECT_EQ(DescribeSession(Backend::X11, gnome, WaylandOffers{}).session, "Wayland (GNOME) through XWayland");
    EXPECT_EQ(DescribeSession(Backend::X11, SessionEnvironment{.display = ":0"}, std::nullopt).session, "X11");
}

}  // namespace
}  // namespace orvane::platform::desktop
