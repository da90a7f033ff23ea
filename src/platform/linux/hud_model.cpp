/*
 * Computes the geometry, colours and text of a pill-shaped overlay and its optional band of words;
 * it draws nothing itself. Update stores the state, title, levels and words, Tick eases the
 * displayed levels toward the stored ones, and Layout gathers the result into one HudLayout. Frame
 * gives the window size and the pill's offset in it, which SetPointer and Hit subtract because the
 * button rectangles are in pill coordinates. Fitted words are kept between calls and redone when
 * the words or the measuring function change. Nothing here takes a lock, so calls on one model
 * must not overlap.
 */
#include "platform/linux/hud_model.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

constexpr double kH = HudModel::kHeight;
// State numbers as Update receives them. 0 hides the overlay; 4 and 5 appear below as plain
// literals and share the resting bar level in Tick.
constexpr int32_t kRecording = 1;
constexpr int32_t kLocked = 2;
constexpr int32_t kTranscribing = 3;

constexpr HudColor white(double alpha) {
    return {1, 1, 1, alpha};
}

// The default branch takes 5 and any unknown number, so an unexpected state shows as an error.
HudColor accentOf(int32_t state) {
    switch (state) {
        case 1:
            return {0.98, 0.27, 0.33, 1};  // red: recording
        case 2:
            return {0.39, 0.46, 1.0, 1};  // blue: hands-free
        case 3:
            return {0.22, 0.78, 0.96, 1};  // cyan: transcribing
        case 4:
            return {0.19, 0.83, 0.55, 1};  // green: done
        default:
            return {0.98, 0.69, 0.22, 1};  // amber: error
    }
}

HudColor barColorOf(int32_t state) {
    switch (state) {
        case 1:
            return {0.96, 0.97, 0.99, 0.92};
        case 2:
            return {0.54, 0.6, 1.0, 0.95};
        default:
            return {0.38, 0.84, 0.98, 0.92};
    }
}

// The states with a timer, a halo, a cancel button and words. stopRect relies on kLocked being one
// of them.
bool recording(int32_t state) {
    return state == kRecording || state == kLocked;
}

bool showsBars(int32_t state) {
    return state == kRecording || state == kLocked || state == kTranscribing;
}

// Free space kept at the right of the text for the buttons.
double rightSpace(int32_t state) {
    // Measured from the pill's right edge to the end of the text. The cancel button and its margin
    // take 22 + 11 = 33, so 42 leaves a gap of 9; the stop button adds 22 + 6 = 28, so 70 leaves
    // the same 9.
    if (state == kRecording) return 42;
    if (state == kLocked) return 70;
    return 16;
}

constexpr double kBarStart = 36;
constexpr double kBarStep = 6.5;
constexpr double kBarWidth = 3;
constexpr double kBarMaxHeight = 22;
constexpr double kBarMinHeight = 4;
constexpr double kButtonSize = 22;

// Limits a level to 0.05 to 1: 0.02 becomes 0.05 and 1.7 becomes 1. A NaN let through would stay
// in the displayed level for good, since Tick mixes each old value into the next.
float clampBand(float value) {
    // NaN lands on the floor too.
    if (!(value >= 0.05f)) return 0.05f;
    return std::min(value, 1.0f);
}

constexpr std::string_view kEllipsis = "…";

// The text as one line: each run of white space one space, none at the ends.
std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A space is only remembered here and written before the next visible character, so trailing
    // white space vanishes; leading white space is dropped because out is still empty. "  a \n b "
    // gives "a b".
    bool space = false;
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = base::DecodeRune(text, pos);
        if (base::IsSpace(cp)) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        base::AppendRune(out, cp);
    }
    return out;
}

// The pill's colours, which the band of words shares.
struct Surface {
    HudColor fill;
    HudColor stroke;
};

// Glass has a thinner fill (0.34 against 0.84) and a brighter edge (0.34 against 0.16).
Surface surfaceOf(bool glass) {
    if (glass) return {{0.06, 0.08, 0.13, 0.34}, white(0.34)};
    return {{0.06, 0.07, 0.10, 0.84}, white(0.16)};
}

constexpr HudColor kTextColor{0.95, 0.96, 0.98, 0.96};

// One pixel and a half above centre, as the line box sits in its rectangle.
double textTop(double top, double height, double textHeight) {
    return top + (height - textHeight) / 2 - 1.5;
}

}  // namespace

// Keeps the end of the words, the newest part, and cuts from the front. width must be callable.
// With 10 per character and a maxWidth of 70, "one two three" gives "…three", which is 60 wide.
std::string FitHudWords(std::string_view words, double maxWidth, const HudTextWidth& width) {
    const std::string line = oneLine(words);
    if (line.empty()) return {};
    if (width(line) <= maxWidth) return line;
    // Cuts fall only where a grapheme starts, so a letter and its combining marks stay together.
    const std::vector<size_t> starts = base::GraphemeStarts(line);
    // "…" and the characters from the i-th on; a space the cut leaves first goes.
    const auto tail = [&](size_t i) {
        std::string_view rest = std::string_view(line).substr(starts[i]);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        return std::string(kEllipsis).append(rest);
    };
    // Keeping fewer characters never makes the line wider: the first start whose
    // tail fits gives the longest tail that fits.
    size_t low = 1;
    // One past the last start, meaning that no tail fits. The search begins at 1 because the whole
    // line is already known to be too wide. In the example of 13 characters, mid runs 7 (fits), 4
    // and 6 (too wide), and ends at low = 7, the space before "three".
    size_t high = starts.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (width(tail(mid)) <= maxWidth) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    if (low < starts.size()) return tail(low);
    // Not even the last character fits beside the ellipsis: the ellipsis stands alone, or nothing
    // if that is too wide as well.
    return width(kEllipsis) <= maxWidth ? std::string(kEllipsis) : std::string();
}

// Without wordsWidth the window is just the pill. With it, Top puts the band under the pill and
// any other position puts it above, so the pill stays on the side of the screen edge.
HudFrame LayoutHudFrame(double pillWidth, std::optional<double> wordsWidth, HudPosition position) {
    HudFrame frame;
    frame.width = pillWidth;
    frame.height = kH;
    if (!wordsWidth) return frame;
    // Whole pixels, so that the pill and the band sit on the pixel grid as the window does.
    double band = std::min(std::ceil(*wordsWidth + 2 * kHudWordsPadding), kHudWordsMaxWidth);
    // A band wider than the pill widens the window evenly on both sides, so that the
    // window, centred on the screen, keeps the pill where it is without words.
    if (band > pillWidth && std::fmod(band - pillWidth, 2) != 0) band = std::min(band + 1, kHudWordsMaxWidth);
    // With a pill of 228 and a band of 251, the odd difference of 23 makes the band 252; the
    // window is then 252 wide, with the pill at 12 and the band at 0.
    frame.width = std::max(pillWidth, band);
    frame.height = kH + kHudWordsGap + kHudWordsHeight;
    frame.pillX = std::floor((frame.width - pillWidth) / 2);
    const double bandX = std::floor((frame.width - band) / 2);
    if (position == HudPosition::Top) {
        frame.words = HudRect{bandX, kH + kHudWordsGap, band, kHudWordsHeight};
    } else {
        frame.pillY = kHudWordsHeight + kHudWordsGap;
        frame.words = HudRect{bandX, 0, band, kHudWordsHeight};
    }
    return frame;
}

HudPosition ParseHudPosition(std::string_view position) {
    if (position == "top") return HudPosition::Top;
    if (position == "hidden") return HudPosition::Hidden;
    // Unknown and empty names land here; the comparison is case-sensitive.
    return HudPosition::Bottom;
}

// The part of the work area that lies on this monitor. If the two do not overlap, the whole
// monitor serves, so the result never has a negative size.
HudRect MonitorWorkArea(const HudMonitor& monitor) {
    const HudRect& g = monitor.geometry;
    const HudRect& w = monitor.workArea;
    const double left = std::max(g.x, w.x);
    const double top = std::max(g.y, w.y);
    const double right = std::min(g.x + g.width, w.x + w.width);
    const double bottom = std::min(g.y + g.height, w.y + w.height);
    if (right <= left || bottom <= top) return g;
    return {left, top, right - left, bottom - top};
}

double HudEdgeMargin(HudPosition position) {
    return position == HudPosition::Top ? 14 : 18;
}

// Picks the monitor under the pointer, else the primary, else the first. An area of 1920 by 1053
// at (0, 27) and a window of 228 by 40 at the bottom give x = 846 and y = 27 + 1053 - 18 - 40 =
// 1022.
std::optional<std::pair<double, double>> PlaceHud(const HudScreen& screen, double width, double height,
                                                  HudPosition position) {
    if (position == HudPosition::Hidden || screen.monitors.empty()) return std::nullopt;
    const HudMonitor* monitor = nullptr;
    if (screen.pointer) {
        for (const auto& m : screen.monitors) {
            if (m.geometry.Contains(screen.pointer->first, screen.pointer->second)) {
                monitor = &m;
                break;
            }
        }
    }
    if (monitor == nullptr) {
        // The primary index may be negative or past the end of the list, so it is checked before
        // use.
        const bool primaryKnown = screen.primary >= 0 && screen.primary < static_cast<int>(screen.monitors.size());
        monitor = &screen.monitors[primaryKnown ? static_cast<size_t>(screen.primary) : 0];
    }
    const HudRect area = MonitorWorkArea(*monitor);
    const double x = area.x + std::floor((area.width - width) / 2);
    const double margin = HudEdgeMargin(position);
    const double y = position == HudPosition::Top ? area.y + margin : area.y + area.height - margin - height;
    return std::pair{x, y};
}

// Linear over 0.12 seconds: 0.06 gives 0.5. Negative times give 0.
double HudFadeAlpha(double secondsSinceShown) {
    return std::clamp(secondsSinceShown / 0.12, 0.0, 1.0);
}

void HudModel::Update(int32_t state, std::string title, const HudBands& bands, int64_t elapsedSec, std::string words) {
    // Hiding leaves the other fields untouched, so state_ and the words still hold their last
    // values while visible_ is false.
    if (state == 0 || position_ == HudPosition::Hidden) {
        visible_ = false;
        return;
    }
    visible_ = true;
    state_ = state;
    title_ = std::move(title);
    elapsedSec_ = elapsedSec;
    for (size_t i = 0; i < bands.size(); ++i) bands_[i] = clampBand(bands[i]);
    // Level reports repeat the words about 100 times a second: they are measured once.
    if (words != words_) {
        words_ = std::move(words);
        fitWords();
    }
}

// Words that arrived before the measuring function, or were fitted with another one, are fitted
// again here.
void HudModel::SetTextWidth(HudTextWidth width) {
    textWidth_ = std::move(width);
    fitWords();
}

void HudModel::fitWords() {
    fitted_ = textWidth_ ? FitHudWords(words_, kHudWordsMaxWidth - 2 * kHudWordsPadding, textWidth_) : "";
    // textWidth_ is called only for non-empty text, which also proves that it is set.
    fittedWidth_ = fitted_.empty() ? 0 : textWidth_(fitted_);
}

std::string HudModel::Words() const {
    // The fitted words survive a change of state but show only while recording.
    return recording(state_) ? fitted_ : std::string();
}

HudFrame HudModel::Frame() const {
    const bool words = recording(state_) && !fitted_.empty();
    return LayoutHudFrame(Width(), words ? std::optional(fittedWidth_) : std::nullopt, position_);
}

std::pair<double, double> HudModel::inPill(double x, double y) const {
    const HudFrame frame = Frame();
    return {x - frame.pillX, y - frame.pillY};
}

void HudModel::Tick() {
    phase_ += 0.14;
    for (size_t i = 0; i < displayBands_.size(); ++i) {
        double target = bands_[i];
        if (state_ == kTranscribing) {
            // A wave travelling across the bars, between 0.25 and 0.80.
            target = (std::sin(phase_ * 1.4 - static_cast<double>(i) * 0.65) * 0.5 + 0.5) * 0.55 + 0.25;
        } else if (state_ == 4 || state_ == 5) {
            target = 0.12;
        }
        // Each tick covers 42% of the remaining distance: from 0.05 toward 1 the level goes to
        // 0.449, then to about 0.68. The speed therefore depends on how often Tick is called.
        displayBands_[i] = static_cast<float>(0.58 * displayBands_[i] + 0.42 * target);
    }
}

// In pill coordinates: at a width of 228 it starts at x = 195 and ends 11 short of the right edge.
std::optional<HudRect> HudModel::cancelRect() const {
    if (!recording(state_)) return std::nullopt;
    return HudRect{Width() - kButtonSize - 11, (kH - kButtonSize) / 2, kButtonSize, kButtonSize};
}

std::optional<HudRect> HudModel::stopRect() const {
    if (state_ != kLocked) return std::nullopt;
    // Never empty here, as kLocked counts as recording. At a width of 296 cancel starts at 263 and
    // stop at 263 - 28 = 235.
    HudRect rect = *cancelRect();
    rect.x -= rect.width + 6;
    return rect;
}

// Takes window coordinates; nullopt clears both hover flags. True means that a flag changed, so
// moves within one button return false.
bool HudModel::SetPointer(std::optional<std::pair<double, double>> point) {
    bool cancel = false;
    bool stop = false;
    if (point) {
        auto [x, y] = inPill(point->first, point->second);
        auto c = cancelRect();
        auto s = stopRect();
        cancel = c && c->Contains(x, y);
        stop = s && s->Contains(x, y);
    }
    const bool changed = cancel != hoverCancel_ || stop != hoverStop_;
    hoverCancel_ = cancel;
    hoverStop_ = stop;
    return changed;
}

std::optional<HudButtonKind> HudModel::Hit(double windowX, double windowY) const {
    const auto [x, y] = inPill(windowX, windowY);
    if (auto c = cancelRect(); c && c->Contains(x, y)) return HudButtonKind::Cancel;
    if (auto s = stopRect(); s && s->Contains(x, y)) return HudButtonKind::Stop;
    return std::nullopt;
}

double HudModel::Width() const {
    switch (state_) {
        case kRecording:
            return 228;
        case kLocked:
            return 296;
        case kTranscribing:
            return 248;
        default:
            // Estimated from the title's UTF-16 length, not measured: 20 units give 196, 10 give
            // the minimum of 168 and 45 the maximum of 360.
            return std::clamp(static_cast<double>(base::UTF16Length(title_)) * 6.8 + 60, 168.0, 360.0);
    }
}

std::string HudModel::Text() const {
    if (!recording(state_)) return title_;
    // A negative time shows as 0:00. Minutes are not split into hours: 75 seconds give "1:15" and
    // 3600 give "60:00".
    const int64_t elapsed = std::max<int64_t>(elapsedSec_, 0);
    const std::string time =
        base::Sprintf("%lld:%02lld", static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
    return state_ == kLocked ? "Hands-Free · " + time : time;
}

// textHeight is the caller's measured line height. The words band is in window coordinates, while
// the pill and all its parts start at (0, 0) and need the frame's pillX and pillY added.
HudLayout HudModel::Layout(double textHeight) const {
    HudLayout l;
    l.state = state_;
    l.width = Width();
    l.height = kH;

    const Surface surface = surfaceOf(glass_);
    l.frame = Frame();
    if (l.frame.words) {
        const HudRect& band = *l.frame.words;
        l.words = HudWordsBand{.rect = band.Inset(0.5),
                               .radius = band.height / 2 - 0.5,
                               .fill = surface.fill,
                               .stroke = surface.stroke,
                               .text = fitted_,
                               .textRect = {band.x + kHudWordsPadding, textTop(band.y, band.height, textHeight),
                                            band.width - 2 * kHudWordsPadding, textHeight + 2},
                               .textColor = kTextColor};
    }

    l.pill = HudRect{0, 0, l.width, kH}.Inset(0.5);
    l.pillRadius = std::min(kH / 2, l.pill.height / 2);
    l.fill = surface.fill;
    l.stroke = surface.stroke;
    if (glass_) {
        l.sheen = true;
        l.sheenRect = {0, 0, l.width, 0.55 * kH};
        l.sheenTop = white(0.22);
        l.sheenBottom = white(0);
    }

    l.accent = accentOf(state_);
    if (recording(state_)) {
        // Swings between 0.44 and 1 with the phase that Tick advances, so the halo stands still
        // without ticks.
        const double pulse = std::sin(phase_) * 0.28 + 0.72;
        l.halo = HudRect{13, (kH - 18) / 2, 18, 18};
        l.haloColor = l.accent;
        l.haloColor.a = 0.26 * pulse;
    }
    // Shares its centre with the halo: 17.5 + 4.5 and 13 + 9 are both 22.
    l.dot = {17.5, (kH - 9) / 2, 9, 9};

    double textStart = kBarStart;
    if (showsBars(state_)) {
        l.barColor = barColorOf(state_);
        for (size_t i = 0; i < displayBands_.size(); ++i) {
            // Bars grow evenly up and down from the middle. Levels below about 0.18 all show the
            // minimum height of 4.
            const double h = std::max(static_cast<double>(displayBands_[i]) * kBarMaxHeight, kBarMinHeight);
            l.bars.push_back({kBarStart + static_cast<double>(i) * kBarStep, (kH - h) / 2, kBarWidth, h});
        }
        // Room for nine bars plus a gap of 8: 36 + 58.5 + 8 = 102.5. A recording pill of 228 then
        // leaves 228 - 102.5 - 42 = 83.5 for the text.
        textStart = kBarStart + 9 * kBarStep + 8;
    }

    l.text = Text();
    l.textColor = kTextColor;
    l.textRect = {textStart, textTop(0, kH, textHeight), std::max(l.width - textStart - rightSpace(state_), 20.0),
                  textHeight + 2};

    if (auto rect = stopRect()) {
        l.stop = HudButton{.kind = HudButtonKind::Stop,
                           .rect = *rect,
                           .fill = white(hoverStop_ ? 0.24 : 0.12),
                           .glyph = rect->Inset(7),
                           .glyphColor = {0.95, 0.96, 0.99, 0.95},
                           .glyphRadius = 1.5,
                           .hovered = hoverStop_};
    }
    if (auto rect = cancelRect()) {
        l.cancel = HudButton{.kind = HudButtonKind::Cancel,
                             .rect = *rect,
                             .fill = white(hoverCancel_ ? 0.24 : 0.11),
                             .glyph = rect->Inset(7.2),
                             .glyphColor = {0.94, 0.95, 0.98, 0.88},
                             .glyphLine = 1.6,
                             .hovered = hoverCancel_};
    }
    return l;
}

}  // namespace orvane::platform::desktop
