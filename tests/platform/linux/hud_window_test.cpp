// The HUD on the virtual display: where its window sits and what it shows, compared
// with the layout model, for each state in both themes and with and without a
// compositor, the words recognised while recording included; its buttons' clicks
// reaching the core; and the focused entry of another application keeping the
// keyboard focus throughout.
#include <X11/keysym.h>

#include "platform/linux/hud_model.h"
#include "platform/linux/hud_window.h"
#include "window_fixture.h"

namespace orvane::platform::desktop::testing {
namespace {

constexpr const char* kRole = "orvane-hud";
// A top panel of 32 pixels and a dock of 40 at the bottom.
constexpr HudRect kWorkArea{0, 32, 1920, 1008};
constexpr std::pair<double, double> kPointer{960, 540};
constexpr HudColor kBlack{0, 0, 0, 1};
// A level meter's nine bands: the fifth is the loudest.
const HudBands kBands{0.2f, 0.45f, 0.7f, 0.55f, 0.9f, 0.6f, 0.75f, 0.35f, 0.25f};

struct Shown {
    std::string state;
    std::string title;
    int64_t elapsed = 0;
    std::string position = "bottom";
};

std::string caseName(const Shown& shown) {
    return shown.state + "/" + shown.position;
}

class HudTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(screen_.Width(), 1920);
        ASSERT_EQ(screen_.Height(), 1080);
        screen_.SetWorkArea(long(kWorkArea.x), long(kWorkArea.y), long(kWorkArea.width), long(kWorkArea.height));
        screen_.MovePointer(int(kPointer.first), int(kPointer.second));
    }

    void TearDown() override {
        WindowTest::TearDown();
        screen_.ReleaseCompositor();
        screen_.ClearWorkArea();
        screen_.PaintDesktop(0);
        Platform().SetHudPosition("bottom");
        Platform().SetAppearance("system", "glass");
        Settle();
    }

    // The model fed what the platform is fed.
    static HudModel expected(const Shown& shown, bool glass) {
        HudModel model;
        model.SetPosition(ParseHudPosition(shown.position));
        model.SetGlass(glass);
        model.Update(HudStateCode(shown.state), shown.title, kBands, shown.elapsed);
        return model;
    }

    // Shows the state and returns the window once it sits where the model puts it.
    // It is hidden first, so that nothing drawn for an earlier state is taken for it.
    std::optional<TopLevel> show(const Shown& shown) {
        Platform().UpdateHud("hidden", "", "", {}, 0);
        if (!Eventually([&] {
                auto window = screen_.FindByRole(kRole);
                return !window || !window->mapped;
            })) {
            ADD_FAILURE() << "the HUD did not hide";
            return std::nullopt;
        }
        Platform().SetHudPosition(shown.position);
        Platform().UpdateHud(shown.state, shown.title, "", kBands, shown.elapsed);
        const HudModel model = expected(shown, false);
        const int width = static_cast<int>(std::lround(model.Width()));
        const HudScreen hudScreen{.monitors = {{{0, 0, 1920, 1080}, kWorkArea}}, .pointer = kPointer};
        const auto at = PlaceHud(hudScreen, width, HudModel::kHeight, model.Position());
        if (!at) return std::nullopt;
        std::optional<TopLevel> window;
        const bool placed = Eventually([&] {
            window = screen_.FindByRole(kRole);
            return window && window->mapped && window->x == int(at->first) && window->y == int(at->second) &&
                   window->width == width && window->height == int(HudModel::kHeight);
        });
        if (!placed) {
            ADD_FAILURE() << caseName(shown) << ": the HUD is not at " << at->first << "," << at->second << " " << width
                          << "x44"
                          << (window ? base::Sprintf(" but at %d,%d %dx%d, %s", window->x, window->y, window->width,
                                                     window->height, window->mapped ? "mapped" : "unmapped")
                                     : std::string(" and not found"));
            return std::nullopt;
        }
        return window;
    }

    // What the screen shows of the window once its dot has the accent colour.
    std::optional<Image> picture(const TopLevel& window, const HudLayout& layout) {
        const int dotX = int(layout.dot.x + layout.dot.width / 2);
        const int dotY = int(layout.dot.y + layout.dot.height / 2);
        std::optional<Image> image;
        Eventually([&] {
            image = screen_.Capture(window.x, window.y, window.width, window.height);
            return image && Near(image->At(dotX, dotY), layout.accent);
        });
        return image;
    }
};

TEST_F(HudTest, EachStateSitsAndLooksAsTheLayoutSaysInBothThemes) {
    const std::vector<Shown> cases = {
        {"recording", "", 75},
        {"locked", "", 5},
        {"transcribing", "Transcribing…"},
        {"success", "Pasted"},
        {"error", "No speech was detected in the recording"},
        {"recording", "", 3, "top"},
    };
    // The desktop behind the HUD follows the theme; the HUD stays dark in both.
    for (auto [theme, desktop] : {std::pair{"light", 0xe8eaefUL}, std::pair{"dark", 0x1b1d22UL}}) {
        screen_.PaintDesktop(desktop);
        Platform().SetAppearance(theme, "glass");
        for (const Shown& shown : cases) {
            SCOPED_TRACE(std::string(theme) + " " + caseName(shown));
            auto window = show(shown);
            ASSERT_TRUE(window.has_value());
            EXPECT_TRUE(window->overrideRedirect) << "the HUD must stay out of the window manager's hands";

            // Without a compositor the plain style shows, drawn over black.
            const HudLayout layout = expected(shown, false).Layout(0);
            auto image = picture(*window, layout);
            ASSERT_TRUE(image.has_value());
            const HudColor pill = Over(layout.fill, kBlack);
            const int dotX = int(layout.dot.x + layout.dot.width / 2);
            const int midY = int(HudModel::kHeight / 2);
            EXPECT_TRUE(Near(image->At(dotX, midY), layout.accent)) << Describe(image->At(dotX, midY));
            // Between the dot's halo and the bars: the pill itself.
            EXPECT_TRUE(Near(image->At(33, midY), pill)) << Describe(image->At(33, midY));
            // The corners lie outside the pill: the window is cut to its shape.
            const HudColor corner = image->At(0, 0);
            const HudColor behind{((desktop >> 16) & 0xff) / 255.0, ((desktop >> 8) & 0xff) / 255.0,
                                  (desktop & 0xff) / 255.0, 1};
            EXPECT_TRUE(Near(corner, behind)) << Describe(corner);

            EXPECT_EQ(layout.bars.size(), shown.state == "success" || shown.state == "error" ? 0u : 9u);
            for (const HudRect& bar : layout.bars) {
                const int x = int(bar.x + bar.width / 2);
                EXPECT_TRUE(Near(image->At(x, midY), Over(layout.barColor, pill)))
                    << "bar at " << x << ": " << Describe(image->At(x, midY));
            }

            EXPECT_EQ(layout.cancel.has_value(), shown.state == "recording" || shown.state == "locked");
            EXPECT_EQ(layout.stop.has_value(), shown.state == "locked");
            for (const auto& button : {layout.stop, layout.cancel}) {
                if (!button) continue;
                const int cx = int(button->rect.x + button->rect.width / 2);
                const int cy = int(button->rect.y + button->rect.height / 2);
                // Below the glyph, inside the circle: the button's own fill.
                const HudColor fill = Over(button->fill, pill);
                EXPECT_TRUE(Near(image->At(cx, cy + 7), fill)) << Describe(image->At(cx, cy + 7));
                // The glyph is light on it.
                const HudColor glyph = image->At(cx - 1, cy - 1);
                EXPECT_GT(glyph.r + glyph.g + glyph.b, 1.5) << Describe(glyph);
            }

            // The text: light pixels inside its rectangle.
            double brightest = 0;
            for (int x = int(layout.textRect.x); x < int(layout.textRect.x + layout.textRect.width); ++x) {
                for (int y = 8; y < 36; ++y) {
                    const HudColor c = image->At(x, y);
                    brightest = std::max(brightest, (c.r + c.g + c.b) / 3);
                }
            }
            EXPECT_GT(brightest, 0.6);

            if (std::string_view(theme) == "dark" && shown.position == "bottom") {
                // For people: once the bars have risen to the levels (the loudest lit 8 above the middle).
                if (shown.state == "recording" || shown.state == "locked") {
                    const int loudest = int(layout.bars[4].x + 1);
                    EXPECT_TRUE(Eventually([&] {
                        image = screen_.Capture(window->x, window->y, window->width, window->height);
                        return image && Near(image->At(loudest, midY - 8), Over(layout.barColor, pill));
                    }));
                }
                EXPECT_TRUE(SavePNG(*image, ScreenshotDir() / ("hud-" + shown.state + ".png")));
            }
        }
    }
}

TEST_F(HudTest, WithACompositorTheGlassStyleIsTranslucent) {
    const Shown recording{"recording", "", 12};
    ASSERT_TRUE(show(recording).has_value());

    // A compositing manager starts: the window is made anew with an alpha channel.
    screen_.ClaimCompositor();
    const HudLayout glass = expected(recording, true).Layout(0);
    const HudLayout plain = expected(recording, false).Layout(0);
    // Below the sheen, beside the dot: the pill's own colour.
    const int x = 33, y = 36;
    std::optional<TopLevel> window;
    std::optional<Image> image;
    const auto pillIs = [&](const HudColor& color) {
        return Eventually([&] {
            window = screen_.FindByRole(kRole);
            image = window && window->mapped ? screen_.CaptureWindow(window->id) : std::nullopt;
            return image && Near(image->At(x, y), color);
        });
    };
    ASSERT_TRUE(pillIs(glass.fill)) << (image ? Describe(image->At(x, y)) : "no picture");
    EXPECT_EQ(image->At(0, 0).a, 0) << "the corners are clear";
    // The sheen brightens the upper part.
    EXPECT_GT(image->At(x, 4).a, glass.fill.a);
    EXPECT_TRUE(Near(image->At(int(glass.dot.x + 4), 22), glass.accent));
    EXPECT_TRUE(SavePNG(*image, ScreenshotDir() / "hud-glass-recording.png"));
    for (const Shown& shown : {Shown{"locked", "", 65}, Shown{"transcribing", "Transcribing…"}}) {
        Platform().UpdateHud(shown.state, shown.title, "", kBands, shown.elapsed);
        const HudLayout layout = expected(shown, true).Layout(0);
        ASSERT_TRUE(Eventually([&] {
            image = screen_.CaptureWindow(window->id);
            return image && image->width == int(std::lround(layout.width)) &&
                   Near(image->At(int(layout.dot.x + 4), 22), layout.accent);
        }));
        EXPECT_TRUE(SavePNG(*image, ScreenshotDir() / ("hud-glass-" + shown.state + ".png")));
    }

    // The classic style keeps the plain colours, translucent as they are.
    Platform().UpdateHud(recording.state, recording.title, "", kBands, recording.elapsed);
    Platform().SetAppearance("dark", "classic");
    EXPECT_TRUE(pillIs(plain.fill)) << (image ? Describe(image->At(x, y)) : "no picture");

    // The compositor ends: opaque again.
    Platform().SetAppearance("dark", "glass");
    screen_.ReleaseCompositor();
    EXPECT_TRUE(pillIs(Over(plain.fill, kBlack))) << (image ? Describe(image->At(x, y)) : "no picture");
}

TEST_F(HudTest, ButtonClicksReachTheCoreWhileTheFocusedEntryKeepsTheFocus) {
    TargetApp target(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Focus("entry"));
    target.Set("entry", "");
    const auto focused = [&] { return QueryFocusedWindow(screen_.display()).className; };
    ASSERT_EQ(focused(), "OrvaneTarget");

    const Shown recording{"recording", "", 1};
    auto window = show(recording);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(focused(), "OrvaneTarget");
    HudLayout layout = expected(recording, false).Layout(0);
    const auto centre = [&](const HudRect& r) {
        return std::pair{window->x + int(r.x + r.width / 2), window->y + int(r.y + r.height / 2)};
    };

    // A click as a person makes it: the pointer over the button lights it up, then
    // the button is pressed.
    const HudColor pill = Over(layout.fill, kBlack);
    const HudColor hovered = Over(HudColor{1, 1, 1, 0.24}, pill);
    const auto press = [&](const HudRect& button) {
        const auto [x, y] = centre(button);
        screen_.MovePointer(x, y);
        EXPECT_TRUE(Eventually([&] {
            auto image = screen_.Capture(x, y + 7, 1, 1);
            return image && Near(image->At(0, 0), hovered);
        })) << "the button under the pointer is not lit";
        finger_.Click(1);
    };
    press(layout.cancel->rect);
    EXPECT_TRUE(log_.WaitFor({"hud_cancel"})) << ::testing::PrintToString(log_.Events());

    // No stop button while pushing to talk; the dot is no button either.
    for (const HudRect& nothing : {HudRect{layout.cancel->rect.x - 28, layout.cancel->rect.y, 22, 22}, layout.dot}) {
        const auto [x, y] = centre(nothing);
        screen_.MovePointer(x, y);
        finger_.Click(1);
    }

    const Shown locked{"locked", "", 2};
    window = show(locked);
    ASSERT_TRUE(window.has_value());
    layout = expected(locked, false).Layout(0);
    press(layout.stop->rect);
    press(layout.cancel->rect);
    EXPECT_TRUE(log_.WaitFor({"hud_cancel", "hud_stop", "hud_cancel"})) << ::testing::PrintToString(log_.Events());
    EXPECT_EQ(focused(), "OrvaneTarget");

    Platform().UpdateHud("hidden", "", "", {}, 0);
    ASSERT_TRUE(Eventually([&] {
        auto hud = screen_.FindByRole(kRole);
        return hud && !hud->mapped;
    }));
    EXPECT_EQ(focused(), "OrvaneTarget");
    // Typing still goes where it went before.
    finger_.Tap(XK_x);
    EXPECT_TRUE(target.WaitForText("entry", "x"));
}

TEST_F(HudTest, WordsShowBesideThePillWhileTheFocusedEntryKeepsTheFocus) {
    TargetApp target(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Focus("entry"));
    target.Set("entry", "");
    const auto focused = [&] { return QueryFocusedWindow(screen_.display()).className; };
    ASSERT_EQ(focused(), "OrvaneTarget");
    const int desktop = 0x1b1d22;
    screen_.PaintDesktop(desktop);
    const HudColor behind{0x1b / 255.0, 0x1d / 255.0, 0x22 / 255.0, 1};

    // More words than the band holds, with letters of several code points among them.
    std::string words;
    for (int i = 0; i < 6; ++i)
        words += "Caf\u00e9 au lait, na\u0131\u0308ve \U0001F44D\U0001F3FD words while speaking. ";
    words += "The newest stay.";
    const HudPainter painter;  // measures as the HUD does
    for (const char* position : {"bottom", "top"}) {
        SCOPED_TRACE(position);
        const Shown recording{"recording", "", 7, position};
        ASSERT_TRUE(show(recording).has_value());
        EXPECT_EQ(focused(), "OrvaneTarget");

        // The user holds a key down as the words come; the key's release still reaches the entry.
        (void)target.Releases();
        finger_.Press(XK_Shift_L);
        Platform().UpdateHud(recording.state, "", words, kBands, recording.elapsed);
        HudModel model = expected(recording, false);
        model.SetTextWidth([&](std::string_view text) { return painter.TextWidth(text); });
        model.Update(HudStateCode(recording.state), "", kBands, recording.elapsed, words);
        const HudFrame frame = model.Frame();
        ASSERT_TRUE(frame.words.has_value());
        EXPECT_TRUE(model.Words().starts_with("\u2026")) << model.Words();
        EXPECT_TRUE(model.Words().ends_with("The newest stay.")) << model.Words();
        EXPECT_GT(frame.width, kHudWordsMaxWidth - 20);
        EXPECT_LE(frame.width, kHudWordsMaxWidth);
        const HudScreen hudScreen{.monitors = {{{0, 0, 1920, 1080}, kWorkArea}}, .pointer = kPointer};
        const auto at = PlaceHud(hudScreen, frame.width, frame.height, model.Position());
        ASSERT_TRUE(at.has_value());
        std::optional<TopLevel> window;
        ASSERT_TRUE(Eventually([&] {
            window = screen_.FindByRole(kRole);
            return window && window->mapped && window->x == int(at->first) && window->y == int(at->second) &&
                   window->width == int(frame.width) && window->height == int(frame.height);
        })) << (window ? base::Sprintf("at %d,%d %dx%d", window->x, window->y, window->width, window->height)
                       : "not found");
        // The pill stays where it was without words.
        const auto pillAt = PlaceHud(hudScreen, model.Width(), HudModel::kHeight, model.Position());
        EXPECT_EQ(window->x + int(frame.pillX), int(pillAt->first));
        EXPECT_EQ(window->y + int(frame.pillY), int(pillAt->second));

        const HudLayout layout = model.Layout(painter.TextHeight());
        ASSERT_TRUE(layout.words.has_value());
        std::optional<Image> image;
        const int dotX = int(frame.pillX + layout.dot.x + layout.dot.width / 2);
        const int dotY = int(frame.pillY + layout.dot.y + layout.dot.height / 2);
        // Once the words are drawn: light pixels in the band's text.
        const auto brightest = [&] {
            double most = 0;
            const HudRect& text = layout.words->textRect;
            for (int x = int(text.x); x < int(text.x + text.width); ++x) {
                for (int y = int(text.y); y < int(text.y + text.height); ++y) {
                    const HudColor c = image->At(x, y);
                    most = std::max(most, (c.r + c.g + c.b) / 3);
                }
            }
            return most;
        };
        ASSERT_TRUE(Eventually([&] {
            image = screen_.Capture(window->x, window->y, window->width, window->height);
            return image && Near(image->At(dotX, dotY), layout.accent) && brightest() > 0.6;
        }));
        const HudColor pill = Over(layout.fill, kBlack);
        const HudRect& band = *frame.words;
        // The band's own colour at its left end, before the text.
        const int bandY = int(band.y + band.height / 2);
        EXPECT_TRUE(Near(image->At(int(band.x) + 8, bandY), Over(layout.words->fill, kBlack)))
            << Describe(image->At(int(band.x) + 8, bandY));
        EXPECT_TRUE(Near(image->At(int(frame.pillX) + 33, int(frame.pillY) + 22), pill));
        // Beside the pill and between pill and band, the desktop: the window is cut to both.
        EXPECT_TRUE(Near(image->At(4, int(frame.pillY) + 22), behind)) << Describe(image->At(4, int(frame.pillY) + 22));
        const int gapY = std::string_view(position) == "top" ? int(HudModel::kHeight) + 3 : int(band.height) + 3;
        EXPECT_TRUE(Near(image->At(int(frame.width / 2), gapY), behind))
            << Describe(image->At(int(frame.width / 2), gapY));
        EXPECT_TRUE(SavePNG(*image, ScreenshotDir() / (std::string("hud-words-") + position + ".png")));

        finger_.Release(XK_Shift_L);
        EXPECT_TRUE(Eventually([&] {
            const Json released = target.Releases();
            return std::find(released.begin(), released.end(), "Shift_L") != released.end();
        })) << "the key's release did not reach the focused entry";
        EXPECT_EQ(focused(), "OrvaneTarget");

        // The words go with the recording: the pill alone again.
        Platform().UpdateHud(recording.state, "", "", kBands, recording.elapsed);
        const int width = static_cast<int>(std::lround(model.Width()));
        EXPECT_TRUE(Eventually([&] {
            window = screen_.FindByRole(kRole);
            return window && window->mapped && window->x == int(pillAt->first) && window->y == int(pillAt->second) &&
                   window->width == width && window->height == int(HudModel::kHeight);
        }));
    }
    finger_.Tap(XK_x);
    EXPECT_TRUE(target.WaitForText("entry", "x"));
    EXPECT_EQ(focused(), "OrvaneTarget");
}

TEST_F(HudTest, AHiddenHudNeitherShowsNorWakesTheProgram) {
    // The animation timer runs only while the HUD shows: an idle program sleeps.
    Platform().UpdateHud("hidden", "", "", kBands, 0);
    EXPECT_FALSE(Platform().HudAnimating());
    Platform().SetHudPosition("hidden");
    for (const char* state : {"recording", "locked", "transcribing", "success", "error"}) {
        Platform().UpdateHud(state, "Pasted", "", kBands, 1);
        Settle();
        auto window = screen_.FindByRole(kRole);
        EXPECT_FALSE(window && window->mapped) << state;
        EXPECT_FALSE(Platform().HudAnimating()) << state;
    }
    // Back at the bottom, the next update shows it and animates it until it hides.
    EXPECT_TRUE(show({"recording", "", 1}).has_value());
    EXPECT_TRUE(Platform().HudAnimating());
    Platform().UpdateHud("hidden", "", "", kBands, 0);
    EXPECT_FALSE(Platform().HudAnimating());
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
