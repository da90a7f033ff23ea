// The HUD on a Wayland compositor: a headless sway of the test's own, the HUD as a
// layer-shell surface of a GTK client on the Wayland backend, and a Wayland text
// entry that holds the keyboard focus. The HUD sits where the layout model puts it
// (a screenshot by grim, compared with the model), the entry keeps the focus and
// every key press and release while the HUD shows, and a click on the HUD's cancel
// button reaches the core. The words recognised while recording show above the pill,
// which stays where it was, and take no key from the entry either.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/hud_model.h"
#include "platform/linux/hud_window.h"
#include "program/picture.h"
#include "program/process.h"
#include "program/sway.h"
#include "program/virtual_keyboard.h"
#include "program/virtual_pointer.h"
#include "support/temp_dir.h"

namespace orvane::program::testing {
namespace {

using platform::HudBands;
using platform::desktop::HudColor;
using platform::desktop::HudFrame;
using platform::desktop::HudLayout;
using platform::desktop::HudModel;
using platform::desktop::HudPainter;
using platform::desktop::HudRect;

constexpr std::chrono::seconds kWait{20};
constexpr uint32_t kA = 30;  // evdev codes
constexpr uint32_t kLeftShift = 42;
const HudBands kBands{0.2f, 0.45f, 0.7f, 0.55f, 0.9f, 0.6f, 0.75f, 0.35f, 0.25f};

HudColor over(const HudColor& top, const HudColor& bottom) {
    const double a = top.a + bottom.a * (1 - top.a);
    auto mix = [&](double t, double b) { return a > 0 ? (t * top.a + b * bottom.a * (1 - top.a)) / a : 0.0; };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

bool near(const HudColor& a, const HudColor& b) {
    const double tolerance = 3.0 / 255;
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(const HudColor& c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a);
}

class HudLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanRunSway()) GTEST_SKIP() << "needs sway, setpriv and root (sway runs as another user)";
        // The other user's way to sway's folders inside.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        std::string error;
        sway_ = Sway::Start(dir_.path() / "sway", dir_.path() / "sway-run",
                            "xwayland disable\ndefault_border none\nseat * hide_cursor 0\n", error);
        ASSERT_NE(sway_, nullptr) << error;
        std::filesystem::create_directories(dir_.path() / "client-run");
        std::filesystem::permissions(dir_.path() / "client-run", std::filesystem::perms::owner_all);
    }

    EnvChanges clientEnv() const {
        return {{"WAYLAND_DISPLAY", sway_->Socket()},
                {"GDK_BACKEND", "wayland"},
                {"XDG_RUNTIME_DIR", (dir_.path() / "client-run").string()},
                {"DISPLAY", std::nullopt},
                {"NO_AT_BRIDGE", "1"}};
    }

    // Waits for a line on the client's output that has appeared since `seen` lines.
    static bool sawLine(Process& client, const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (("\n" + client.Stdout()).find("\n" + line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    orvane::testing::TempDir dir_;
    std::unique_ptr<Sway> sway_;
};

TEST_F(HudLayerTest, ShowsWhereTheModelSaysKeepsTheFocusAndTakesClicks) {
    // The seat's only keyboard: without one no window has the keyboard focus.
    std::string error;
    auto keyboard = VirtualKeyboard::Connect(sway_->Socket(), error);
    ASSERT_NE(keyboard, nullptr) << error;
    auto pointer = VirtualPointer::Connect(sway_->Socket(), error);
    ASSERT_NE(pointer, nullptr) << error;
    Process target(ORVANE_WAYLAND_HUD_PROBE, {"target"}, clientEnv());
    ASSERT_TRUE(sawLine(target, "active 1")) << target.Stderr() << sway_->Log();

    Process hud(ORVANE_WAYLAND_HUD_PROBE, {"hud"}, clientEnv());

    // Where the model puts a recording's HUD on the one output, and what it draws.
    HudModel model;
    model.SetGlass(true);  // Wayland compositors always composite
    model.Update(1, "", kBands, 75);
    const HudLayout layout = model.Layout(0);
    const int width = static_cast<int>(std::lround(model.Width()));
    const std::filesystem::path shot = dir_.path() / "hud.png";
    int x0 = 0, y0 = 0;
    std::optional<Picture> picture;
    const int dotX = int(layout.dot.x + layout.dot.width / 2);
    const int midY = int(HudModel::kHeight / 2);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(sway_->Screenshot(shot));
        picture.emplace(shot);
        ASSERT_TRUE(picture->Ok());
        x0 = (picture->Width() - width) / 2;
        y0 = picture->Height() - 18 - int(HudModel::kHeight);
        shown = near(picture->At(x0 + dotX, y0 + midY), layout.accent);
    }
    ASSERT_TRUE(shown) << "no HUD at " << x0 << "," << y0 << ": " << describe(picture->At(x0 + dotX, y0 + midY)) << "\n"
                       << hud.Stderr();
    const auto saved = std::filesystem::path(ORVANE_SOURCE_DIR) / "test-output" / "screenshots" / "wayland";
    std::filesystem::create_directories(saved);
    std::filesystem::copy_file(shot, saved / "hud-recording.png", std::filesystem::copy_options::overwrite_existing);

    // The glass pill over the window behind it; outside the pill's rounded corners,
    // that window itself.
    const HudColor behind = picture->At(x0 - 4, y0 + midY);
    const HudColor pill = over(layout.fill, behind);
    EXPECT_TRUE(near(picture->At(x0 + 33, y0 + midY), pill)) << describe(picture->At(x0 + 33, y0 + midY));
    EXPECT_TRUE(near(picture->At(x0, y0), behind)) << describe(picture->At(x0, y0));
    EXPECT_TRUE(near(picture->At(x0 + width + 3, y0 + midY), behind));
    ASSERT_TRUE(layout.cancel.has_value());
    const HudRect cancel = layout.cancel->rect;
    const int cx = x0 + int(cancel.x + cancel.width / 2);
    const int cy = y0 + int(cancel.y + cancel.height / 2);
    EXPECT_TRUE(near(picture->At(cx, cy + 7), over(layout.cancel->fill, pill))) << describe(picture->At(cx, cy + 7));

    // The entry keeps the keyboard focus: each key reaches it once, press and release
    // (a release lost to the HUD would leave the key repeating there).
    keyboard->Press(kA);
    keyboard->Release(kA);
    ASSERT_TRUE(sawLine(target, "text a")) << target.Stdout();
    keyboard->Press(kA);
    keyboard->Release(kA);
    ASSERT_TRUE(sawLine(target, "text aa")) << target.Stdout();
    EXPECT_EQ(target.Stdout().find("active 0"), std::string::npos) << target.Stdout();
    auto tree = sway_->Message({"-t", "get_tree"});
    EXPECT_NE(tree.out.find("\"app_id\": \"orvane-test-target\""), std::string::npos);

    // A click on the cancel button.
    pointer->Click(cx, cy, picture->Width(), picture->Height());
    EXPECT_TRUE(sawLine(hud, "cancel")) << hud.Stdout() << hud.Stderr();
    // The click took no keyboard focus from the entry.
    keyboard->Press(kA);
    keyboard->Release(kA);
    EXPECT_TRUE(sawLine(target, "text aaa")) << target.Stdout();
    EXPECT_EQ(target.Stdout().find("active 0"), std::string::npos) << target.Stdout();
}

TEST_F(HudLayerTest, WordsShowAboveThePillAndTakeNoKeyFromTheEntry) {
    std::string error;
    auto keyboard = VirtualKeyboard::Connect(sway_->Socket(), error);
    ASSERT_NE(keyboard, nullptr) << error;
    Process target(ORVANE_WAYLAND_HUD_PROBE, {"target"}, clientEnv());
    ASSERT_TRUE(sawLine(target, "active 1")) << target.Stderr() << sway_->Log();

    const std::string words = "the quick brown fox jumps over the lazy dog, and the newest words stay in view";
    // Shift is held while the HUD comes with its words (a modifier, so it does not repeat).
    keyboard->Press(kLeftShift);
    keyboard->Press(kA);
    keyboard->Release(kA);
    ASSERT_TRUE(sawLine(target, "text A")) << target.Stdout();
    Process hud(ORVANE_WAYLAND_HUD_PROBE, {"hud", words}, clientEnv());

    // What the model makes of the words in the HUD's font.
    const HudPainter painter;
    HudModel model;
    model.SetGlass(true);
    model.SetTextWidth([&](std::string_view text) { return painter.TextWidth(text); });
    model.Update(1, "", kBands, 75, words);
    const HudFrame frame = model.Frame();
    ASSERT_TRUE(frame.words.has_value());
    const HudLayout layout = model.Layout(painter.TextHeight());
    ASSERT_TRUE(layout.words.has_value());

    // The pill sits where it sits without words; the band above it.
    const std::filesystem::path shot = dir_.path() / "hud-words.png";
    const int width = static_cast<int>(std::lround(model.Width()));
    const int dotX = int(layout.dot.x + layout.dot.width / 2);
    const int midY = int(HudModel::kHeight / 2);
    int x0 = 0, y0 = 0;
    std::optional<Picture> picture;
    const auto bright = [&](int left, int top) {
        const HudRect& text = layout.words->textRect;
        for (int x = int(text.x); x < int(text.x + text.width); ++x) {
            for (int y = int(text.y); y < int(text.y + text.height); ++y) {
                const HudColor c = picture->At(left + x, top + y);
                if ((c.r + c.g + c.b) / 3 > 0.6) return true;
            }
        }
        return false;
    };
    int left = 0, top = 0;  // the window's corner
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(sway_->Screenshot(shot));
        picture.emplace(shot);
        ASSERT_TRUE(picture->Ok());
        x0 = (picture->Width() - width) / 2;
        y0 = picture->Height() - 18 - int(HudModel::kHeight);
        left = x0 - int(frame.pillX);
        top = y0 - int(frame.pillY);
        shown = near(picture->At(x0 + dotX, y0 + midY), layout.accent) && bright(left, top);
    }
    ASSERT_TRUE(shown) << "no HUD with words at " << x0 << "," << y0 << "\n" << hud.Stderr();
    const auto saved = std::filesystem::path(ORVANE_SOURCE_DIR) / "test-output" / "screenshots" / "wayland";
    std::filesystem::create_directories(saved);
    std::filesystem::copy_file(shot, saved / "hud-words.png", std::filesystem::copy_options::overwrite_existing);
    // The band's glass over the window behind it, at its left end before the text;
    // between band and pill, that window itself.
    const HudRect& band = *frame.words;
    const HudColor behind = picture->At(x0 - 4, y0 + midY);
    const int bandY = top + int(band.y + band.height / 2);
    EXPECT_TRUE(near(picture->At(left + int(band.x) + 6, bandY), over(layout.words->fill, behind)))
        << describe(picture->At(left + int(band.x) + 6, bandY));
    EXPECT_TRUE(near(picture->At(x0 + width / 2, y0 - 3), behind)) << describe(picture->At(x0 + width / 2, y0 - 3));

    // Shift's release reaches the entry, which never lost the focus: the next key is
    // no capital (with the release lost to the HUD, it would be).
    keyboard->Release(kLeftShift);
    keyboard->Press(kA);
    keyboard->Release(kA);
    EXPECT_TRUE(sawLine(target, "text Aa")) << target.Stdout();
    EXPECT_EQ(target.Stdout().find("active 0"), std::string::npos) << target.Stdout();
}

}  // namespace
}  // namespace orvane::program::testing
