#include "platform/linux/hud_window.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace orvane::platform::desktop {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr guint kFrameMs = 1000 / 30;
// Level updates arrive about 100 times a second: the pointer and the work area are
// looked up again at most this often, and at once when the state or width changes.
constexpr auto kReplaceInterval = 250ms;

void setColor(cairo_t* cr, const HudColor& c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void roundedRect(cairo_t* cr, const HudRect& r, double radius) {
    radius = std::min({radius, r.width / 2, r.height / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void oval(cairo_t* cr, const HudRect& r) {
    cairo_save(cr);
    cairo_translate(cr, r.x + r.width / 2, r.y + r.height / 2);
    cairo_scale(cr, r.width / 2, r.height / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}

void drawButton(cairo_t* cr, const HudButton& button) {
    oval(cr, button.rect);
    setColor(cr, button.fill);
    cairo_fill(cr);
    setColor(cr, button.glyphColor);
    const HudRect& g = button.glyph;
    if (button.kind == HudButtonKind::Stop) {
        roundedRect(cr, g, button.glyphRadius);
        cairo_fill(cr);
        return;
    }
    cairo_set_line_width(cr, button.glyphLine);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, g.x, g.y);
    cairo_line_to(cr, g.x + g.width, g.y + g.height);
    cairo_move_to(cr, g.x + g.width, g.y);
    cairo_line_to(cr, g.x, g.y + g.height);
    cairo_stroke(cr);
}

// A pill (the HUD's, or the band of words) as whole pixel rows added to the
// region, for the window's shape: each row spans the pill's width at the row's
// middle, rounded outwards.
void addPill(cairo_region_t* region, const HudRect& pill) {
    const int x = static_cast<int>(pill.x);
    const int width = static_cast<int>(pill.width);
    const int height = static_cast<int>(pill.height);
    const double radius = height / 2.0;
    for (int y = 0; y < height; ++y) {
        const double dy = std::abs(y + 0.5 - radius);
        const double half = std::sqrt(std::max(radius * radius - dy * dy, 0.0));
        const int left = static_cast<int>(std::floor(radius - half));
        const int right = static_cast<int>(std::ceil(width - radius + half));
        const cairo_rectangle_int_t row{x + left, static_cast<int>(pill.y) + y, right - left, 1};
        cairo_region_union_rectangle(region, &row);
    }
}

// One line of the HUD's font; the words are measured as they are drawn.
void setUpLine(PangoLayout* layout, const PangoFontDescription* font) {
    pango_layout_set_font_description(layout, font);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
}

}  // namespace

HudPainter::HudPainter() : font_(pango_font_description_new()), measure_(nullptr) {
    pango_font_description_set_family(font_, "Sans");
    pango_font_description_set_weight(font_, PANGO_WEIGHT_MEDIUM);
    pango_font_description_set_absolute_size(font_, kHudFontSize * PANGO_SCALE);
    // The line height of the font, measured once on a scratch surface.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font_);
    pango_layout_set_text(layout, "0:00", -1);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    textHeight_ = static_cast<double>(logical.height) / PANGO_SCALE;
    g_object_unref(layout);
    // The measuring layout keeps the scratch surface's font settings after it goes.
    measure_ = pango_cairo_create_layout(cr);
    setUpLine(measure_, font_);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

HudPainter::~HudPainter() {
    g_object_unref(measure_);
    pango_font_description_free(font_);
}

double HudPainter::TextWidth(std::string_view text) const {
    pango_layout_set_text(measure_, text.data(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(measure_, nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

void HudPainter::Draw(cairo_t* cr, const HudLayout& l) const {
    cairo_save(cr);
    if (l.words) {
        const HudWordsBand& band = *l.words;
        roundedRect(cr, band.rect, band.radius);
        setColor(cr, band.fill);
        cairo_fill_preserve(cr);
        setColor(cr, band.stroke);
        cairo_set_line_width(cr, l.strokeWidth);
        cairo_stroke(cr);
        PangoLayout* words = pango_cairo_create_layout(cr);
        setUpLine(words, font_);
        pango_layout_set_text(words, band.text.c_str(), -1);
        cairo_move_to(cr, band.textRect.x, band.textRect.y);
        setColor(cr, band.textColor);
        pango_cairo_show_layout(cr, words);
        g_object_unref(words);
    }
    // The pill and what it holds are laid out from the pill's corner.
    cairo_translate(cr, l.frame.pillX, l.frame.pillY);
    // The pill: fill, the glass sheen on its upper part, the edge.
    roundedRect(cr, l.pill, l.pillRadius);
    setColor(cr, l.fill);
    cairo_fill_preserve(cr);
    if (l.sheen) {
        cairo_save(cr);
        cairo_clip_preserve(cr);
        cairo_pattern_t* sheen = cairo_pattern_create_linear(0, l.sheenRect.y, 0, l.sheenRect.y + l.sheenRect.height);
        cairo_pattern_add_color_stop_rgba(sheen, 0, l.sheenTop.r, l.sheenTop.g, l.sheenTop.b, l.sheenTop.a);
        cairo_pattern_add_color_stop_rgba(sheen, 1, l.sheenBottom.r, l.sheenBottom.g, l.sheenBottom.b, l.sheenBottom.a);
        cairo_set_source(cr, sheen);
        cairo_rectangle(cr, l.sheenRect.x, l.sheenRect.y, l.sheenRect.width, l.sheenRect.height);
        cairo_fill(cr);
        cairo_pattern_destroy(sheen);
        cairo_restore(cr);
    }
    setColor(cr, l.stroke);
    cairo_set_line_width(cr, l.strokeWidth);
    cairo_stroke(cr);

    if (l.halo) {
        oval(cr, *l.halo);
        setColor(cr, l.haloColor);
        cairo_fill(cr);
    }
    oval(cr, l.dot);
    setColor(cr, l.accent);
    cairo_fill(cr);

    for (const HudRect& bar : l.bars) roundedRect(cr, bar, l.barRadius);
    setColor(cr, l.barColor);
    cairo_fill(cr);

    PangoLayout* text = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(text, font_);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum=1"));
    pango_layout_set_attributes(text, attributes);
    pango_attr_list_unref(attributes);
    pango_layout_set_text(text, l.text.c_str(), -1);
    pango_layout_set_width(text, static_cast<int>(l.textRect.width * PANGO_SCALE));
    pango_layout_set_ellipsize(text, PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(text, TRUE);
    cairo_move_to(cr, l.textRect.x, l.textRect.y);
    setColor(cr, l.textColor);
    pango_cairo_show_layout(cr, text);
    g_object_unref(text);

    if (l.stop) drawButton(cr, *l.stop);
    if (l.cancel) drawButton(cr, *l.cancel);
    cairo_restore(cr);
}

HudWindow::HudWindow(Dispatcher& events, std::unique_ptr<HudSurface> surface)
    : events_(events), surface_(std::move(surface)) {}

HudWindow::~HudWindow() {
    if (timer_ != 0) g_source_remove(timer_);
    compositedChanged_ = {};
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

void HudWindow::ensureWindow() {
    if (window_ != nullptr) return;
    painter_.emplace();
    model_.SetTextWidth([this](std::string_view text) { return painter_->TextWidth(text); });
    window_ = gtk_window_new(surface_->Popup() ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    surface_->Prepare(GTK_WINDOW(window_));
    gtk_window_set_title(GTK_WINDOW(window_), "Orvane HUD");
    gtk_window_set_role(GTK_WINDOW(window_), "orvane-hud");
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    // The release too: the toolkit ends the press's implicit grab only when it sees it.
    gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                       GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);

    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                         auto* self = static_cast<HudWindow*>(data);
                         cairo_save(cr);
                         cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                         cairo_set_source_rgba(cr, 0, 0, 0, 0);
                         cairo_paint(cr);
                         cairo_restore(cr);
                         self->painter_->Draw(cr, self->model_.Layout(self->painter_->TextHeight()));
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventMotion* event, gpointer data) -> gboolean {
                         static_cast<HudWindow*>(data)->onPointer(std::pair{event->x, event->y});
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "enter-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* event, gpointer data) -> gboolean {
                         static_cast<HudWindow*>(data)->onPointer(std::pair{event->x, event->y});
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, gpointer data) -> gboolean {
                         static_cast<HudWindow*>(data)->onPointer(std::nullopt);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                         if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
                             static_cast<HudWindow*>(data)->onClick(event->x, event->y);
                         }
                         return TRUE;
                     }),
                     this);

    GdkScreen* screen = gtk_widget_get_screen(window_);
    compositedChanged_ = SignalConnection(
        screen, g_signal_connect_swapped(
                    screen, "composited-changed",
                    G_CALLBACK(+[](gpointer data) { static_cast<HudWindow*>(data)->onCompositedChanged(); }), this));
    applyVisual();
}

void HudWindow::applyVisual() {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    composited_ = gdk_screen_is_composited(screen) && rgba != nullptr;
    GdkVisual* visual = composited_ ? rgba : gdk_screen_get_system_visual(screen);
    if (gtk_widget_get_visual(window_) != visual) {
        // The visual is fixed once the X window exists: it is made anew.
        if (gtk_widget_get_realized(window_)) gtk_widget_unrealize(window_);
        gtk_widget_set_visual(window_, visual);
    }
    model_.SetGlass(glassStyle_ && composited_);
    frame_ = {};  // the shape follows at the next placement
}

void HudWindow::applyShape() {
    cairo_region_t* pill = cairo_region_create();
    addPill(pill, {frame_.pillX, frame_.pillY, std::round(model_.Width()), HudModel::kHeight});
    // Clicks through the transparent corners and the words reach what lies below;
    // without a compositor all but the pill and the words is cut away.
    gtk_widget_input_shape_combine_region(window_, pill);
    if (composited_) {
        gtk_widget_shape_combine_region(window_, nullptr);
    } else {
        cairo_region_t* shown = cairo_region_copy(pill);
        if (frame_.words) addPill(shown, *frame_.words);
        gtk_widget_shape_combine_region(window_, shown);
        cairo_region_destroy(shown);
    }
    cairo_region_destroy(pill);
}

void HudWindow::place() {
    const HudFrame frame = model_.Frame();
    const int width = static_cast<int>(std::lround(frame.width));
    const int height = static_cast<int>(std::lround(frame.height));
    if (frame != frame_) {
        frame_ = frame;
        gtk_widget_set_size_request(window_, width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
        applyShape();
    }
    surface_->Place(GTK_WINDOW(window_), width, height, model_.Position());
    placedAt_ = Clock::now();
}

void HudWindow::show() {
    shownAt_ = Clock::now();
    gtk_widget_set_opacity(window_, 0);
    gtk_widget_show(window_);
    surface_->Shown(GTK_WINDOW(window_));
    if (timer_ == 0) {
        timer_ = g_timeout_add(
            kFrameMs,
            [](gpointer data) -> gboolean {
                static_cast<HudWindow*>(data)->tick();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
}

void HudWindow::hide() {
    if (timer_ != 0) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (window_ == nullptr) return;
    gtk_widget_hide(window_);
    gtk_widget_set_opacity(window_, 0);
}

void HudWindow::tick() {
    model_.Tick();
    const double alpha = HudFadeAlpha(std::chrono::duration<double>(Clock::now() - shownAt_).count());
    if (gtk_widget_get_opacity(window_) != alpha) gtk_widget_set_opacity(window_, alpha);
    gtk_widget_queue_draw(window_);
}

void HudWindow::Update(int32_t state, std::string title, std::string words, const HudBands& bands, int64_t elapsedSec) {
    const bool wasVisible = model_.Visible();
    const int32_t oldState = model_.State();
    const std::string oldText = model_.Text();
    const std::string oldWords = model_.Words();
    model_.Update(state, std::move(title), bands, elapsedSec, std::move(words));
    if (!model_.Visible()) {
        if (wasVisible) hide();
        return;
    }
    ensureWindow();
    const bool changed =
        !wasVisible || model_.State() != oldState || model_.Text() != oldText || model_.Words() != oldWords;
    if (changed || model_.Frame() != frame_ || Clock::now() - placedAt_ >= kReplaceInterval) place();
    if (!wasVisible) show();
    if (changed) gtk_widget_queue_draw(window_);
}

void HudWindow::SetPosition(HudPosition position) {
    // Applied by the next update, which hides the HUD for "hidden".
    model_.SetPosition(position);
}

void HudWindow::SetGlassStyle(bool glass) {
    glassStyle_ = glass;
    model_.SetGlass(glassStyle_ && composited_);
    if (window_ != nullptr) gtk_widget_queue_draw(window_);
}

void HudWindow::onCompositedChanged() {
    const bool visible = model_.Visible();
    if (visible) gtk_widget_hide(window_);
    applyVisual();
    if (visible) {
        place();
        gtk_widget_show(window_);
        gtk_widget_set_opacity(window_, 1);
    }
}

void HudWindow::onPointer(std::optional<std::pair<double, double>> point) {
    if (model_.SetPointer(point)) gtk_widget_queue_draw(window_);
}

void HudWindow::onClick(double x, double y) {
    const auto button = model_.Hit(x, y);
    if (!button) return;
    if (*button == HudButtonKind::Cancel) {
        events_.RaiseHudCancelClick();
    } else {
        events_.RaiseHudStopClick();
    }
}

}  // namespace orvane::platform::desktop
