#include "platform/linux/hud_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace orvane::platform::desktop {
namespace {

constexpr double kEps = 1e-9;
const HudBands kFull{1, 1, 1, 1, 1, 1, 1, 1, 1};

HudModel shown(int32_t state, std::string title = {}, HudBands bands = kFull, int64_t elapsed = 0) {
    HudModel m;
    m.Update(state, std::move(title), bands, elapsed);
    return m;
}

void expectColor(const HudColor& got, const HudColor& want) {
    EXPECT_NEAR(got.r, want.r, kEps);
    EXPECT_NEAR(got.g, want.g, kEps);
    EXPECT_NEAR(got.b, want.b, kEps);
    EXPECT_NEAR(got.a, want.a, kEps);
}

TEST(HudModelTest, WidthFollowsStateAndMessageLength) {
    struct Case {
        int32_t state;
        std::string title;
        double width;
    };
    const std::vector<Case> cases = {
        {1, "ignored", 228},
        {2, "", 296},
        {3, "Transcribing…", 248},
        {4, "0123456789", 168},            // 128, raised to the minimum
        {5, std::string(60, 'x'), 360},    // 468, held at the maximum
        {4, std::string(20, 'x'), 196},    // 20 x 6.8 + 60
        {5, "😀😀😀😀😀😀😀😀😀😀", 196},            // each outside the BMP counts two UTF-16 units
        {4, "éééééééééééééééééééé", 196},  // two UTF-8 bytes, one unit each
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_NEAR(shown(c.state, c.title).Width(), c.width, kEps);
        EXPECT_NEAR(shown(c.state, c.title).Layout(16).width, c.width, kEps);
    }
}

TEST(HudModelTest, TextIsTheClockWhileRecordingAndTheTitleOtherwise) {
    struct Case {
        int32_t state;
        int64_t elapsed;
        std::string title;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1, 75, "title", "1:15"},
        {2, 5, "title", "Hands-Free · 0:05"},
        {1, 0, "", "0:00"},
        {1, 3600, "", "60:00"},
        {2, 599, "", "Hands-Free · 9:59"},
        {1, -4, "", "0:00"},
        {3, 75, "Transcribing…", "Transcribing…"},
        {4, 75, "Copied last dictation", "Copied last dictation"},
        {5, 75, "Microphone unavailable", "Microphone unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shown(c.state, c.title, kFull, c.elapsed).Layout(16).text, c.text);
    }
}

TEST(HudModelTest, TextRectangleLeavesRoomForBarsAndButtons) {
    struct Case {
        int32_t state;
        std::string title;
        HudRect rect;
    };
    // Text 16 high: a rectangle 18 high, its top 1.5 above the centred position.
    const std::vector<Case> cases = {
        {1, "", {102.5, 12.5, 228 - 102.5 - 42, 18}},
        {2, "", {102.5, 12.5, 296 - 102.5 - 70, 18}},
        {3, "Transcribing…", {102.5, 12.5, 248 - 102.5 - 16, 18}},
        {4, "Copied last dictation", {36, 12.5, 21 * 6.8 + 60 - 36 - 16, 18}},
        {5, "x", {36, 12.5, 168 - 36 - 16, 18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const HudRect got = shown(c.state, c.title).Layout(16).textRect;
        EXPECT_NEAR(got.x, c.rect.x, kEps);
        EXPECT_NEAR(got.y, c.rect.y, kEps);
        EXPECT_NEAR(got.width, c.rect.width, kEps);
        EXPECT_NEAR(got.height, c.rect.height, kEps);
    }
}

TEST(HudModelTest, ColoursFollowStateAndStyle) {
    struct Case {
        int32_t state;
        HudColor accent;
        bool bars;
        HudColor barColor;
    };
    const std::vector<Case> cases = {
        {1, {0.98, 0.27, 0.33, 1}, true, {0.96, 0.97, 0.99, 0.92}},
        {2, {0.39, 0.46, 1.0, 1}, true, {0.54, 0.6, 1.0, 0.95}},
        {3, {0.22, 0.78, 0.96, 1}, true, {0.38, 0.84, 0.98, 0.92}},
        {4, {0.19, 0.83, 0.55, 1}, false, {}},
        {5, {0.98, 0.69, 0.22, 1}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const HudLayout l = shown(c.state, "x").Layout(16);
        expectColor(l.accent, c.accent);
        EXPECT_EQ(l.bars.size(), c.bars ? 9u : 0u);
        if (c.bars) expectColor(l.barColor, c.barColor);
        expectColor(l.textColor, {0.95, 0.96, 0.98, 0.96});
        EXPECT_EQ(l.dot, (HudRect{17.5, 17.5, 9, 9}));
    }

    HudModel glass = shown(1);
    const HudLayout g = glass.Layout(16);
    expectColor(g.fill, {0.06, 0.08, 0.13, 0.34});
    expectColor(g.stroke, {1, 1, 1, 0.34});
    EXPECT_TRUE(g.sheen);
    EXPECT_EQ(g.sheenRect, (HudRect{0, 0, 228, 0.55 * 44}));
    expectColor(g.sheenTop, {1, 1, 1, 0.22});
    expectColor(g.sheenBottom, {1, 1, 1, 0});

    glass.SetGlass(false);
    const HudLayout p = glass.Layout(16);
    expectColor(p.fill, {0.06, 0.07, 0.10, 0.84});
    expectColor(p.stroke, {1, 1, 1, 0.16});
    EXPECT_FALSE(p.sheen);

    // The pill: half a pixel in from every edge, its radius half its height.
    EXPECT_EQ(p.pill, (HudRect{0.5, 0.5, 227, 43}));
    EXPECT_NEAR(p.pillRadius, 21.5, kEps);
    EXPECT_NEAR(p.strokeWidth, 1, kEps);
}

TEST(HudModelTest, HaloPulsesOnlyWhileRecording) {
    for (int32_t state : {1, 2}) {
        HudModel m = shown(state);
        HudLayout l = m.Layout(16);
        ASSERT_TRUE(l.halo.has_value());
        EXPECT_EQ(*l.halo, (HudRect{13, 13, 18, 18}));
        EXPECT_NEAR(l.haloColor.a, 0.26 * 0.72, kEps);  // phase 0
        EXPECT_NEAR(l.haloColor.r, l.accent.r, kEps);
        m.Tick();
        EXPECT_NEAR(m.Layout(16).haloColor.a, 0.26 * (std::sin(0.14) * 0.28 + 0.72), kEps);
    }
    for (int32_t state : {3, 4, 5}) EXPECT_FALSE(shown(state, "x").Layout(16).halo.has_value());
}

TEST(HudModelTest, BarsMoveTowardsTheirTargets) {
    HudModel m = shown(1, "", kFull);
    // Before any tick the bars show the starting level: 0.08 x 22 is below the 4 floor.
    for (const auto& bar : m.Layout(16).bars) EXPECT_NEAR(bar.height, 4, kEps);

    m.Tick();
    const auto bars = m.Layout(16).bars;
    const double h = (0.58 * 0.08 + 0.42 * 1.0) * 22;
    for (size_t i = 0; i < bars.size(); ++i) {
        EXPECT_NEAR(bars[i].x, 36 + 6.5 * static_cast<double>(i), kEps);
        EXPECT_NEAR(bars[i].width, 3, kEps);
        EXPECT_NEAR(bars[i].height, h, 1e-5);
        EXPECT_NEAR(bars[i].y, (44 - h) / 2, 1e-5);  // centred
    }
    EXPECT_NEAR(m.Phase(), 0.14, kEps);
}

TEST(HudModelTest, BandsAreClampedAndSettle) {
    struct Case {
        float band;
        double settled;  // drawn height after the bars have settled
    };
    const std::vector<Case> cases = {
        {0.0f, 4},     // clamped to 0.05, drawn at the 4 floor
        {-1.0f, 4},    // negative reads as the floor too
        {NAN, 4},      // as does a value that is no number
        {2.0f, 22},    // clamped to 1
        {0.5f, 11},    // in range: as sent
        {0.05f, 4},    // 1.1 high, raised to 4
        {0.25f, 5.5},  // above the floor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.band);
        HudBands bands;
        bands.fill(c.band);
        HudModel m = shown(1, "", bands);
        for (int i = 0; i < 100; ++i) m.Tick();
        for (const auto& bar : m.Layout(16).bars) EXPECT_NEAR(bar.height, c.settled, 1e-4);
    }
}

TEST(HudModelTest, TranscribingShowsATravellingWaveWhateverTheBands) {
    HudBands low;
    low.fill(0.05f);
    HudModel a = shown(3, "Transcribing…", kFull);
    HudModel b = shown(3, "Transcribing…", low);
    for (int i = 0; i < 60; ++i) {
        a.Tick();
        b.Tick();
    }
    const auto barsA = a.Layout(16).bars;
    EXPECT_EQ(barsA, b.Layout(16).bars);
    double lowest = 1e9, highest = 0;
    for (const auto& bar : barsA) {
        lowest = std::min(lowest, bar.height);
        highest = std::max(highest, bar.height);
        // The wave stays between 0.25 and 0.80 of the full height (a smoothed follower
        // of it cannot leave that band once it has settled).
        EXPECT_GE(bar.height, 0.25 * 22 - 1e-6);
        EXPECT_LE(bar.height, 0.80 * 22 + 1e-6);
    }
    EXPECT_GT(highest - lowest, 3);  // the bars differ: the wave travels across them
}

TEST(HudModelTest, MessagesLetTheBarsFallToAFloor) {
    for (int32_t state : {4, 5}) {
        HudModel m = shown(1, "", kFull);
        for (int i = 0; i < 20; ++i) m.Tick();
        m.Update(state, "Done", kFull, 0);
        for (int i = 0; i < 100; ++i) m.Tick();
        for (float band : m.DisplayBands()) EXPECT_NEAR(band, 0.12, 1e-5);
        EXPECT_TRUE(m.Layout(16).bars.empty());
    }
}

TEST(HudModelTest, ButtonsExistOnlyWhileRecording) {
    struct Case {
        int32_t state;
        std::optional<HudRect> cancel;
        std::optional<HudRect> stop;
    };
    const std::vector<Case> cases = {
        {1, HudRect{228 - 33, 11, 22, 22}, std::nullopt},
        {2, HudRect{296 - 33, 11, 22, 22}, HudRect{296 - 33 - 28, 11, 22, 22}},
        {3, std::nullopt, std::nullopt},
        {4, std::nullopt, std::nullopt},
        {5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const HudLayout l = shown(c.state, "x").Layout(16);
        ASSERT_EQ(l.cancel.has_value(), c.cancel.has_value());
        ASSERT_EQ(l.stop.has_value(), c.stop.has_value());
        if (c.cancel) {
            EXPECT_EQ(l.cancel->rect, *c.cancel);
            EXPECT_EQ(l.cancel->glyph, c.cancel->Inset(7.2));
            expectColor(l.cancel->fill, {1, 1, 1, 0.11});
            expectColor(l.cancel->glyphColor, {0.94, 0.95, 0.98, 0.88});
            EXPECT_NEAR(l.cancel->glyphLine, 1.6, kEps);
        }
        if (c.stop) {
            EXPECT_EQ(l.stop->rect, *c.stop);
            EXPECT_EQ(l.stop->glyph, c.stop->Inset(7));
            expectColor(l.stop->fill, {1, 1, 1, 0.12});
            expectColor(l.stop->glyphColor, {0.95, 0.96, 0.99, 0.95});
            EXPECT_NEAR(l.stop->glyphRadius, 1.5, kEps);
        }
    }
}

TEST(HudModelTest, ClicksHitOnlyTheButtonsOfTheState) {
    struct Case {
        int32_t state;
        double x, y;
        std::optional<HudButtonKind> hit;
    };
    const std::vector<Case> cases = {
        {1, 206, 22, HudButtonKind::Cancel},  // cancel's centre
        {1, 195, 11, HudButtonKind::Cancel},  // its top-left corner is inside
        {1, 217, 22, std::nullopt},           // its right edge is outside
        {1, 178, 22, std::nullopt},           // where state 2 has its stop button
        {1, 60, 22, std::nullopt},            // on the bars
        {2, 274, 22, HudButtonKind::Cancel}, {2, 246, 22, HudButtonKind::Stop},
        {2, 240, 5, std::nullopt},  // above the stop button
        {3, 231, 22, std::nullopt},          {4, 150, 22, std::nullopt},
        {5, 150, 22, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << " at " << c.x << "," << c.y);
        EXPECT_EQ(shown(c.state, "Copied last dictation").Hit(c.x, c.y), c.hit);
    }
}

TEST(HudModelTest, HoverRedrawsOnlyWhenAButtonChanges) {
    HudModel m = shown(2);
    EXPECT_FALSE(m.SetPointer(std::pair{60.0, 22.0}));   // over the bars: nothing changes
    EXPECT_TRUE(m.SetPointer(std::pair{274.0, 22.0}));   // onto cancel
    EXPECT_FALSE(m.SetPointer(std::pair{270.0, 20.0}));  // still on cancel
    HudLayout l = m.Layout(16);
    EXPECT_TRUE(l.cancel->hovered);
    expectColor(l.cancel->fill, {1, 1, 1, 0.24});
    EXPECT_FALSE(l.stop->hovered);

    EXPECT_TRUE(m.SetPointer(std::pair{246.0, 22.0}));  // across to stop
    l = m.Layout(16);
    EXPECT_FALSE(l.cancel->hovered);
    EXPECT_TRUE(l.stop->hovered);
    expectColor(l.stop->fill, {1, 1, 1, 0.24});

    EXPECT_TRUE(m.SetPointer(std::nullopt));  // left the panel
    EXPECT_FALSE(m.SetPointer(std::nullopt));
    EXPECT_FALSE(m.Layout(16).stop->hovered);

    // In push-to-talk there is no stop button to hover.
    HudModel ptt = shown(1);
    EXPECT_FALSE(ptt.SetPointer(std::pair{178.0, 22.0}));
}

TEST(HudModelTest, HiddenStateOrPositionHidesAndKeepsTheRest) {
    HudModel m = shown(4, "Copied last dictation");
    EXPECT_TRUE(m.Visible());
    m.Update(0, "other", kFull, 0);
    EXPECT_FALSE(m.Visible());
    EXPECT_EQ(m.State(), 4);
    EXPECT_EQ(m.Text(), "Copied last dictation");

    m.SetPosition(HudPosition::Hidden);
    for (int32_t state : {1, 2, 3, 4, 5}) {
        m.Update(state, "x", kFull, 0);
        EXPECT_FALSE(m.Visible());
    }
    m.SetPosition(HudPosition::Top);
    m.Update(1, "", kFull, 3);
    EXPECT_TRUE(m.Visible());
    EXPECT_EQ(m.Text(), "0:03");
}

TEST(HudModelTest, PositionNamesMapToPlacements) {
    EXPECT_EQ(ParseHudPosition("top"), HudPosition::Top);
    EXPECT_EQ(ParseHudPosition("hidden"), HudPosition::Hidden);
    EXPECT_EQ(ParseHudPosition("bottom"), HudPosition::Bottom);
    EXPECT_EQ(ParseHudPosition(""), HudPosition::Bottom);
    EXPECT_EQ(ParseHudPosition("TOP"), HudPosition::Bottom);
}

TEST(HudModelTest, PlacementCentresOnThePointersMonitorInsideItsWorkArea) {
    using Point = std::pair<double, double>;
    const HudRect fullHD{0, 0, 1920, 1080};
    const HudRect wide{1920, 0, 2560, 1440};
    // Each monitor as the desktop reports it: all of it free, or with panels.
    const HudMonitor plainHD{fullHD, fullHD};
    const HudMonitor plainWide{wide, wide};
    const HudMonitor panelsHD{fullHD, {0, 32, 1920, 1008}};
    struct Case {
        std::string name;
        HudScreen screen;
        double width;
        HudPosition position;
        std::optional<Point> corner;
    };
    const std::vector<Case> cases = {
        {"bottom of one monitor", {{plainHD}, 0, Point{10, 10}}, 228, HudPosition::Bottom, Point{846, 1018}},
        {"top of one monitor", {{plainHD}, 0, Point{10, 10}}, 228, HudPosition::Top, Point{846, 14}},
        {"odd width rounds down", {{plainHD}, 0, {}}, 229, HudPosition::Bottom, Point{845, 1018}},
        {"panels at top and bottom", {{panelsHD}, 0, Point{10, 10}}, 228, HudPosition::Bottom, Point{846, 978}},
        {"panels, top position", {{panelsHD}, 0, Point{10, 10}}, 228, HudPosition::Top, Point{846, 46}},
        {"side panel", {{{fullHD, {64, 0, 1856, 1080}}}, 0, {}}, 248, HudPosition::Bottom, Point{868, 1018}},
        {"pointer on the second monitor",
         {{plainHD, plainWide}, 0, Point{2500, 500}},
         228,
         HudPosition::Bottom,
         Point{1920 + 1166, 1440 - 62}},
        // The panels of the first monitor do not lift the HUD on a taller second one.
        {"a taller second monitor keeps its own bottom",
         {{panelsHD, plainWide}, 0, Point{2500, 500}},
         228,
         HudPosition::Bottom,
         Point{3086, 1440 - 62}},
        {"a second monitor's own panel",
         {{plainHD, {wide, {1920, 0, 2560, 1400}}}, 0, Point{2500, 500}},
         228,
         HudPosition::Bottom,
         Point{3086, 1400 - 62}},
        {"the first monitor's panels on the first monitor",
         {{panelsHD, plainWide}, 1, Point{100, 100}},
         296,
         HudPosition::Bottom,
         Point{812, 978}},
        {"pointer off every monitor: the primary",
         {{plainHD, plainWide}, 1, Point{-50, -50}},
         228,
         HudPosition::Top,
         Point{3086, 14}},
        {"pointer unknown: the primary", {{plainHD, plainWide}, 1, {}}, 228, HudPosition::Top, Point{3086, 14}},
        {"primary unknown: the first", {{plainHD, plainWide}, 7, {}}, 228, HudPosition::Top, Point{846, 14}},
        {"work area missing the monitor",
         {{{fullHD, {5000, 0, 100, 100}}}, 0, {}},
         228,
         HudPosition::Bottom,
         Point{846, 1018}},
        {"work area beyond the monitor is cut to it",
         {{{fullHD, {0, 0, 4480, 1400}}}, 0, {}},
         228,
         HudPosition::Bottom,
         Point{846, 1018}},
        {"hidden", {{plainHD}, 0, {}}, 228, HudPosition::Hidden, std::nullopt},
        {"no monitor", {{}, 0, {}}, 228, HudPosition::Bottom, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlaceHud(c.screen, c.width, 44, c.position), c.corner);
    }
}

// A font in which every code point is 7 pixels wide, so that a cut in the middle of
// a character of several code points would fit where the whole character does not.
constexpr double kPx = 7;
double sevenEach(std::string_view text) {
    return kPx * static_cast<double>(base::CodePointCount(text));
}

TEST(HudWordsTest, TheNewestWordsThatFitStayWithAnEllipsisBeforeThem) {
    struct Case {
        const char* name;
        std::string words;
        int codePoints;  // the room, in code points of the test font
        std::string fitted;
    };
    const std::vector<Case> cases = {
        {"nothing", "", 12, ""},
        {"only white space", " \t\n\u00a0 ", 12, ""},
        {"short words whole, as one line", "  hello \n\t world  ", 12, "hello world"},
        {"exactly the room", "hello world!", 12, "hello world!"},
        {"long: the end stays", "the quick brown fox jumps", 12, "\u2026n fox jumps"},
        {"no space after the ellipsis", "abcdefgh 0123456789", 12, "\u20260123456789"},
        // A letter with two accents: three code points, one character.
        {"accents stay on their letter", "abe\u0301\u0323cdefghijk", 12, "\u2026cdefghijk"},
        {"accented letter kept whole", "abe\u0301\u0323cdefghi", 11, "\u2026e\u0301\u0323cdefghi"},
        // A family joined by zero-width joiners: five code points, one character.
        {"joined emoji not split", "ab\U0001F468\u200D\U0001F469\u200D\U0001F467cdefghij", 12, "\u2026cdefghij"},
        {"joined emoji kept whole", "ab\U0001F468\u200D\U0001F469\u200D\U0001F467cdefghij", 14,
         "\u2026\U0001F468\u200D\U0001F469\u200D\U0001F467cdefghij"},
        // Flags are pairs of regional indicators: a cut between the pairs of two flags.
        {"flags not split", "abc\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE\U0001F1F9defghijk", 12,
         "\u2026\U0001F1EE\U0001F1F9defghijk"},
        {"skin tone stays on its hand", "ok\U0001F44D\U0001F3FDabcdefghij", 12, "\u2026abcdefghij"},
        {"text without spaces",
         "\u65E5\u672C\u8A9E\u306E\u6587\u7AE0\u306F\u30B9\u30DA\u30FC\u30B9\u306A\u3057\u3067\u9577\u304F\u7D9A\u304D"
         "\u307E\u3059",
         12, "\u2026\u30FC\u30B9\u306A\u3057\u3067\u9577\u304F\u7D9A\u304D\u307E\u3059"},
        {"invalid bytes read as replacement characters", "ab\xFFxy", 12, "ab\uFFFDxy"},
        {"room for the ellipsis alone", "hello", 1, "\u2026"},
        {"room for nothing", "hello", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fitted = FitHudWords(c.words, kPx * c.codePoints, sevenEach);
        EXPECT_EQ(fitted, c.fitted);
        EXPECT_TRUE(base::IsValidUTF8(fitted));
        EXPECT_LE(sevenEach(fitted), kPx * c.codePoints);
    }
}

TEST(HudWordsTest, TheBandSitsOnTheScreensSideOfThePillAndNeverWiderThanItsBound) {
    struct Case {
        const char* name;
        double pill;
        std::optional<double> words;
        HudPosition position;
        HudFrame frame;
    };
    const std::vector<Case> cases = {
        {"no words: the pill alone", 228, std::nullopt, HudPosition::Bottom, {228, 44, 0, 0, std::nullopt}},
        {"at the bottom, above the pill", 228, 100, HudPosition::Bottom, {228, 78, 0, 34, HudRect{52, 0, 124, 28}}},
        {"at the top, below the pill", 228, 100, HudPosition::Top, {228, 78, 0, 0, HudRect{52, 50, 124, 28}}},
        {"whole pixels", 296, 100.3, HudPosition::Bottom, {296, 78, 0, 34, HudRect{85, 0, 125, 28}}},
        {"wider than the pill", 228, 400, HudPosition::Bottom, {424, 78, 98, 34, HudRect{0, 0, 424, 28}}},
        {"wider by an even number of pixels", 228, 401, HudPosition::Bottom, {426, 78, 99, 34, HudRect{0, 0, 426, 28}}},
        {"held at the bound", 228, 2000, HudPosition::Bottom, {520, 78, 146, 34, HudRect{0, 0, 520, 28}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LayoutHudFrame(c.pill, c.words, c.position), c.frame);
    }
}

TEST(HudWordsTest, WordsShowWhileRecordingMeasuredOnceAndMoveThePill) {
    int measured = 0;
    HudModel m;
    m.SetTextWidth([&](std::string_view text) {
        ++measured;
        return sevenEach(text);
    });
    // Without words, the pill alone as before.
    m.Update(1, "", kFull, 3);
    EXPECT_EQ(m.Frame(), (HudFrame{228, 44, 0, 0, std::nullopt}));
    EXPECT_FALSE(m.Layout(16).words.has_value());

    m.Update(1, "", kFull, 3, "hello  world");
    const int afterFit = measured;
    for (int i = 0; i < 50; ++i) m.Update(1, "", kFull, 3, "hello  world");  // every level report
    EXPECT_EQ(measured, afterFit) << "the same words are not measured again";
    EXPECT_EQ(m.Words(), "hello world");
    // 11 code points of 7 pixels and the padding: a band 101 wide above the pill.
    const HudFrame frame{228, 78, 0, 34, HudRect{63, 0, 101, 28}};
    EXPECT_EQ(m.Frame(), frame);
    const HudLayout l = m.Layout(16);
    EXPECT_EQ(l.frame, frame);
    ASSERT_TRUE(l.words.has_value());
    EXPECT_EQ(l.words->text, "hello world");
    EXPECT_EQ(l.words->rect, (HudRect{63.5, 0.5, 100, 27}));
    EXPECT_NEAR(l.words->radius, 13.5, kEps);
    EXPECT_EQ(l.words->textRect, (HudRect{75, 4.5, 77, 18}));
    expectColor(l.words->fill, l.fill);
    expectColor(l.words->stroke, l.stroke);
    expectColor(l.words->textColor, l.textColor);
    // The pill's own layout does not move; the window's coordinates do.
    ASSERT_TRUE(l.cancel.has_value());
    EXPECT_EQ(l.cancel->rect, (HudRect{195, 11, 22, 22}));
    EXPECT_EQ(m.Hit(206, 22), std::nullopt) << "where cancel was, the band's row lies";
    EXPECT_EQ(m.Hit(206, 34 + 22), HudButtonKind::Cancel);
    EXPECT_TRUE(m.SetPointer(std::pair{206.0, 34.0 + 22}));

    // Hands-free keeps them; transcribing and messages show none, and the pill alone.
    m.Update(2, "", kFull, 4, "hello  world");
    EXPECT_EQ(m.Words(), "hello world");
    for (int32_t state : {3, 4, 5}) {
        m.Update(state, "Transcribing…", kFull, 0, "hello world");
        EXPECT_EQ(m.Words(), "") << state;
        EXPECT_EQ(m.Frame().words, std::nullopt) << state;
        EXPECT_FALSE(m.Layout(16).words.has_value()) << state;
    }
    // Words cleared by the core: no band.
    m.Update(1, "", kFull, 5, "");
    EXPECT_EQ(m.Frame(), (HudFrame{228, 44, 0, 0, std::nullopt}));
}

TEST(HudWordsTest, WithoutAWayToMeasureNoWordsShow) {
    HudModel m;
    m.Update(1, "", kFull, 3, "hello");
    EXPECT_EQ(m.Words(), "");
    EXPECT_EQ(m.Frame().words, std::nullopt);
    // Measured as soon as the window can.
    m.SetTextWidth(sevenEach);
    EXPECT_EQ(m.Words(), "hello");
    EXPECT_TRUE(m.Frame().words.has_value());
}

TEST(HudModelTest, FadeInTakes120Milliseconds) {
    EXPECT_NEAR(HudFadeAlpha(-1), 0, kEps);
    EXPECT_NEAR(HudFadeAlpha(0), 0, kEps);
    EXPECT_NEAR(HudFadeAlpha(0.06), 0.5, kEps);
    EXPECT_NEAR(HudFadeAlpha(0.12), 1, kEps);
    EXPECT_NEAR(HudFadeAlpha(5), 1, kEps);
}

}  // namespace
}  // namespace orvane::platform::desktop
