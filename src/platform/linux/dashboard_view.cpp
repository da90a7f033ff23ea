// The dashboard window's web engine side, built as the module orvane-dashboard.so
// that the platform loads at the first opening (dashboard_window.h).
#include "platform/linux/dashboard_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/utf8.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/icons.h"

namespace orvane::platform::desktop {

namespace {

bool darkThemeName() {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
    const bool dark = name != nullptr && base::ToLower(name).find("dark") != std::string::npos;
    g_free(name);
    return dark;
}

// The desktop-wide toolkit settings decide the window's look and what the page's
// "prefers-color-scheme" answers; "system" gives the desktop's own values back.
void applyTheme(std::string_view theme) {
    GtkSettings* settings = gtk_settings_get_default();
    gtk_settings_reset_property(settings, "gtk-theme-name");
    if (theme == "dark") {
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    } else if (theme == "light") {
        g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
        // A dark desktop theme is dark whatever the preference: its light sibling serves.
        gchar* name = nullptr;
        g_object_get(settings, "gtk-theme-name", &name, nullptr);
        std::string themeName = name != nullptr ? name : "";
        g_free(name);
        const std::string lower = base::ToLower(themeName);
        if (lower.size() > 5 && lower.ends_with("-dark")) {
            g_object_set(settings, "gtk-theme-name", themeName.substr(0, themeName.size() - 5).c_str(), nullptr);
        }
    } else {
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    }
}

// The application icon, drawn at the sizes window lists carry.
GList* iconList() {
    GList* list = nullptr;
    for (int size : {32, 64, 128}) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        DrawAppIcon(cr, size);
        cairo_destroy(cr);
        list = g_list_append(list, gdk_pixbuf_get_from_surface(surface, 0, 0, size, size));
        cairo_surface_destroy(surface);
    }
    return list;
}

// Main thread only: created, used and destroyed there.
class WebDashboardWindow final : public DashboardWindow {
public:
    explicit WebDashboardWindow(Hooks hooks);
    ~WebDashboardWindow() override;
    WebDashboardWindow(const WebDashboardWindow&) = delete;
    WebDashboardWindow& operator=(const WebDashboardWindow&) = delete;

    void Open(const std::string& url) override;
    void SetAppearance(std::string theme, std::string uiStyle) override;

private:
    void create(const std::string& url);
    void applyAppearance();
    GdkRGBA backdrop() const;
    void hide();

    Hooks hooks_;
    std::string theme_ = "system";
    std::string uiStyle_ = "glass";

    GtkWidget* window_ = nullptr;  // owned; destroyed with the object
    GtkWidget* view_ = nullptr;    // inside window_
    unsigned long compositedChanged_ = 0;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> scripts_;
};

}  // namespace

WebDashboardWindow::WebDashboardWindow(Hooks hooks) : hooks_(std::move(hooks)) {}

WebDashboardWindow::~WebDashboardWindow() {
    if (window_ == nullptr) return;
    g_signal_handler_disconnect(gtk_widget_get_screen(window_), compositedChanged_);
    gtk_widget_destroy(window_);
}

void WebDashboardWindow::Open(const std::string& url) {
    if (window_ == nullptr) create(url);
    gtk_widget_show_all(window_);
    // A fresh request, not a stale one, as the window manager sees it.
    const guint32 time = hooks_.presentTime ? hooks_.presentTime(GTK_WINDOW(window_)) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

void WebDashboardWindow::SetAppearance(std::string theme, std::string uiStyle) {
    theme_ = std::move(theme);
    uiStyle_ = std::move(uiStyle);
    if (window_ != nullptr) applyAppearance();
}

void WebDashboardWindow::create(const std::string& url) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, "Orvane");
    gtk_window_set_default_size(window, kDashboardWidth, kDashboardHeight);
    GdkGeometry minimum{};
    minimum.min_width = kDashboardMinWidth;
    minimum.min_height = kDashboardMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    GList* icons = iconList();
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);

    // The glass style shows only while a compositor runs, which may start or end later.
    compositedChanged_ = g_signal_connect(
        gtk_widget_get_screen(window_), "composited-changed",
        G_CALLBACK(+[](GdkScreen*, gpointer data) { static_cast<WebDashboardWindow*>(data)->applyAppearance(); }),
        this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<WebDashboardWindow*>(data)->hide();
                         return TRUE;
                     }),
                     this);
    // Ahead of the page: Ctrl+Q and Ctrl+W are the window's.
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                         auto* self = static_cast<WebDashboardWindow*>(data);
                         if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) {
                             return FALSE;
                         }
                         switch (gdk_keyval_to_lower(event->keyval)) {
                             case GDK_KEY_q:
                                 if (self->hooks_.quit) self->hooks_.quit();
                                 return TRUE;
                             case GDK_KEY_w:
                                 self->hide();
                                 return TRUE;
                             default:
                                 return FALSE;
                         }
                     }),
                     this);

    // A private, memory-only web context: the dashboard keeps nothing on disk.
    context_.reset(webkit_web_context_new_ephemeral());
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    scripts_.reset(webkit_user_content_manager_new());
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                    scripts_.get(), nullptr));
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             return FALSE;
                         }
                         auto* self = static_cast<WebDashboardWindow*>(data);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         const std::string address = uri != nullptr ? uri : "";
                         switch (NavigationFor(address)) {
                             case Navigation::Stay:
                                 if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                                     webkit_policy_decision_use(decision);
                                     return TRUE;
                                 }
                                 // A page of the dashboard asked for a new window: it opens here.
                                 webkit_policy_decision_ignore(decision);
                                 webkit_web_view_load_uri(view, address.c_str());
                                 return TRUE;
                             case Navigation::Browser:
                                 webkit_policy_decision_ignore(decision);
                                 if (self->hooks_.browser) self->hooks_.browser(address);
                                 return TRUE;
                             case Navigation::Refuse:
                                 webkit_policy_decision_ignore(decision);
                                 return TRUE;
                         }
                         return FALSE;
                     }),
                     this);
    // A web process that went away takes the page with it: the dashboard comes back.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                         webkit_web_view_reload(view);
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    applyAppearance();
    if (!url.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
}

GdkRGBA WebDashboardWindow::backdrop() const {
    bool dark = theme_ == "dark";
    if (theme_ != "dark" && theme_ != "light") {
        gboolean preferDark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preferDark, nullptr);
        dark = preferDark || darkThemeName();
    }
    return dark ? GdkRGBA{0.043, 0.051, 0.071, 1} : GdkRGBA{0.965, 0.969, 0.984, 1};
}

void WebDashboardWindow::applyAppearance() {
    applyTheme(theme_);
    const bool vibrancy = uiStyle_ != "classic" && gdk_screen_is_composited(gtk_widget_get_screen(window_));

    // The glass page lets its backdrop show through; the backdrop is opaque, in the
    // theme's background colour. The web engine leaves a translucent background
    // uncleared where the page changes without a compositing context, so earlier
    // frames would show through the page and lag behind it.
    const GdkRGBA background = backdrop();
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &background);

    // This desktop has no setting to reduce transparency.
    const std::string script = PageHintScript(vibrancy, false);
    webkit_user_content_manager_remove_all_scripts(scripts_.get());
    WebKitUserScript* hint = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts_.get(), hint);
    webkit_user_script_unref(hint);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    gtk_widget_queue_draw(window_);
}

void WebDashboardWindow::hide() {
    gtk_widget_hide(window_);
}

}  // namespace orvane::platform::desktop

orvane::platform::desktop::DashboardWindow* orvane_dashboard_window_new(
    const orvane::platform::desktop::DashboardWindow::Hooks* hooks) {
    return new orvane::platform::desktop::WebDashboardWindow(*hooks);
}
