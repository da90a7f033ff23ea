// The dashboard window with the real dashboard, served by a real App and server on
// loopback: its measures, the page hint, where each kind of link goes, closing and
// the two keys, and the theme and glass hint following SetAppearance.
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "platform/headless_platform.h"
#include "server/server.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "window_fixture.h"

namespace orvane::platform::desktop::testing {
namespace {

// The web engine's processes start slowly on a loaded machine.
constexpr auto kWebWait = std::chrono::seconds(60);

struct PageState {
    std::string uri;
    bool loading = false;
};

// The dashboard's web view, on the main loop; null before the window exists.
WebKitWebView* findView() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

PageState pageState() {
    PageState state;
    OnMainLoop([&] {
        if (WebKitWebView* view = findView()) {
            const char* uri = webkit_web_view_get_uri(view);
            state.uri = uri != nullptr ? uri : "";
            state.loading = webkit_web_view_is_loading(view);
        }
    });
    return state;
}

// Runs script in the page; its result as text, nullopt when it failed.
std::optional<std::string> evaluate(const std::string& script) {
    auto result = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = result->get_future();
    OnMainLoop([&] {
        WebKitWebView* view = findView();
        if (view == nullptr) {
            result->set_value(std::nullopt);
            return;
        }
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::string>>>> promise(
                    static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data));
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
                if (value == nullptr) {
                    (*promise)->set_value(std::nullopt);
                    return;
                }
                gchar* text = jsc_value_to_string(value);
                (*promise)->set_value(std::string(text != nullptr ? text : ""));
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<std::promise<std::optional<std::string>>>(result));
    });
    if (answer.wait_for(kWebWait) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

bool pageSays(const std::string& script, const std::string& expected) {
    return Eventually([&] { return evaluate(script) == expected; }, kWebWait);
}

// A picture of the window once the page's transitions are over and the screen has
// caught up with them: without a graphics card a frame of the glass style can take
// a few hundred milliseconds, so the screen lags behind the page.
std::optional<Image> settledPicture(Screen& screen, const TopLevel& window) {
    const std::string moving =
        "document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations !== Infinity).length";
    if (!pageSays(moving, "0")) ADD_FAILURE() << "the page's transitions never ended";
    return screen.CaptureDrawn(window.x, window.y, window.width, window.height, kWebWait, std::chrono::seconds(1));
}

// Follows a link the way a click on it does.
void followLink(const std::string& href) {
    (void)evaluate("(() => { const a = document.createElement('a'); a.href = '" + href +
                   "'; document.body.appendChild(a); a.click(); return 'clicked'; })()");
}

// What the web view reports while it loads: "loading", "started <uri>" and
// "committed <uri>" as a load goes ahead, "idle" when it is over either way.
class LoadLog {
public:
    void Watch() {
        OnMainLoop([this] {
            view_ = findView();
            ids_ = {g_signal_connect(view_, "load-changed",
                                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                                         const char* uri = webkit_web_view_get_uri(view);
                                         if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
                                             static_cast<LoadLog*>(data)->add(
                                                 std::string(event == WEBKIT_LOAD_STARTED ? "started " : "committed ") +
                                                 (uri != nullptr ? uri : ""));
                                         }
                                     }),
                                     this),
                    g_signal_connect(
                        view_, "notify::is-loading", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                            static_cast<LoadLog*>(data)->add(webkit_web_view_is_loading(view) ? "loading" : "idle");
                        }),
                        this)};
        });
    }
    void Stop() {
        OnMainLoop([this] {
            for (gulong id : ids_) g_signal_handler_disconnect(view_, id);
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    bool WaitFor(const std::vector<std::string>& expected) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kWebWait, [&] { return events_.size() >= expected.size(); }) &&
               events_ == expected;
    }

private:
    void add(std::string event) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    WebKitWebView* view_ = nullptr;
    std::vector<gulong> ids_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

bool settledAt(const std::string& uri) {
    return Eventually(
        [&] {
            const PageState state = pageState();
            return state.uri == uri && !state.loading;
        },
        kWebWait);
}

// The App's data folder, for the whole process.
std::unique_ptr<orvane::testing::TempDir> appDir;

}  // namespace

void PrepareAppEnvironment() {
    appDir = std::make_unique<orvane::testing::TempDir>();
    setenv("ORVANE_DATA_DIR", (*appDir / "data").c_str(), 1);
    // The update-check question was answered, so that the pictures show the dashboard
    // itself rather than the question over it.
    std::filesystem::create_directories(*appDir / "data");
    std::ofstream(*appDir / "data" / "settings.json") << R"({"update_check_prompted": true})";
    setenv("ORVANE_NO_AUTO_DOWNLOAD", "1", 1);
    setenv("ORVANE_DISABLE_SHARED_MODELS", "1", 1);
    setenv("ORVANE_BUNDLED_MODELS_DIR", (*appDir / "bundled").c_str(), 1);
    setenv("ORVANE_VERSION_POLICY_URL", orvane::testing::UnusedPortURL("/policy.json").c_str(), 1);
    unsetenv("ORVANE_MODELS_DIRS");
}

namespace {

class DashboardTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped()) return;
        auto created = app::New("1.2.2", headless_);
        ASSERT_TRUE(created.has_value()) << created.error().message;
        app_ = std::move(*created);
        auto started = server::New(*app_);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        server_ = std::move(*started);
        url_ = server_->DashboardURL();
    }

    void TearDown() override {
        WindowTest::TearDown();
        screen_.ReleaseCompositor();
        if (server_) (void)server_->Close();
        server_.reset();
        app_.reset();
    }

    // Opens the dashboard and waits for its page to have talked to the server.
    std::optional<TopLevel> open() {
        Platform().OpenDashboard(url_);
        std::optional<TopLevel> window;
        if (!Eventually(
                [&] {
                    window = screen_.FindByTitle("Orvane", getpid());
                    return window && window->mapped;
                },
                kWebWait)) {
            return std::nullopt;
        }
        // The settings and the figures come from two requests.
        const std::string filled =
            "['pill-trigger', 'kpi-words'].every((id) => document.getElementById(id).textContent.length > 0)";
        if (!Eventually([&] { return evaluate(filled) == "true"; }, kWebWait)) {
            ADD_FAILURE() << "the dashboard never filled in its settings; the page is at " << pageState().uri;
            return std::nullopt;
        }
        return window;
    }

    HeadlessPlatform headless_;
    std::unique_ptr<app::App> app_;
    std::unique_ptr<server::Server> server_;
    std::string url_;
};

TEST_F(DashboardTest, ShowsTheDashboardAndKeepsItsLinksOnTheLocalServer) {
    auto window = open();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->width, 1020);
    EXPECT_EQ(window->height, 700);
    EXPECT_EQ(screen_.MinimumSize(window->id), std::pair(780, 540));
    EXPECT_EQ(evaluate("document.title"), "Orvane");
    // No compositor: no translucent backdrop.
    EXPECT_EQ(evaluate("document.documentElement.dataset.nativeVibrancy"), "0");
    EXPECT_EQ(evaluate("document.documentElement.dataset.reduceTransparency"), "0");
    auto image = settledPicture(screen_, *window);
    ASSERT_TRUE(image.has_value()) << "the dashboard was never drawn";
    EXPECT_TRUE(SavePNG(*image, ScreenshotDir() / "dashboard.png"));

    // Other pages of the local server load in the window, by either name; each takes
    // the token out of its address once read.
    const std::string port = url_.substr(url_.rfind(':') + 1, url_.find('/', 7) - url_.rfind(':') - 1);
    const std::string token = url_.substr(url_.find("token="));
    const std::pair<std::string, std::string> links[] = {
        {"http://127.0.0.1:" + port + "/?" + token + "&from=link", "http://127.0.0.1:" + port + "/?from=link"},
        {"http://localhost:" + port + "/?" + token, "http://localhost:" + port + "/"},
    };
    for (const auto& [inside, settled] : links) {
        followLink(inside);
        EXPECT_TRUE(settledAt(settled)) << inside << "; the page is at " << pageState().uri;
    }
    const std::string here = pageState().uri;

    // An outside page goes to the browser; the window stays where it was.
    followLink("https://orvane.invalid/help?x=1");
    EXPECT_TRUE(Browser().WaitFor("https://orvane.invalid/help?x=1"));
    EXPECT_EQ(pageState().uri, here);

    // A file is no place for the dashboard: the load is refused before it starts,
    // and the window stays on its page.
    LoadLog loads;
    loads.Watch();
    OnMainLoop([] { webkit_web_view_load_uri(findView(), "file:///etc/hostname"); });
    EXPECT_TRUE(loads.WaitFor({"loading", "idle"})) << ::testing::PrintToString(loads.Events());
    loads.Stop();
    EXPECT_EQ(pageState().uri, here);
    EXPECT_EQ(Browser().Urls(), std::vector<std::string>{"https://orvane.invalid/help?x=1"});
}

TEST_F(DashboardTest, ClosingHidesTheWindowAndItsKeysHideOrQuit) {
    // With a compositor the glass style shows through the page.
    screen_.ClaimCompositor();
    auto window = open();
    ASSERT_TRUE(window.has_value());
    const std::string vibrancy = "document.documentElement.dataset.nativeVibrancy";
    EXPECT_TRUE(pageSays(vibrancy, "1"));
    auto glass = settledPicture(screen_, *window);
    ASSERT_TRUE(glass.has_value()) << "the translucent dashboard was never drawn";
    EXPECT_TRUE(SavePNG(*glass, ScreenshotDir() / "dashboard-glass.png"));
    Platform().SetAppearance("system", "classic");
    EXPECT_TRUE(pageSays(vibrancy, "0"));
    const std::string dark = "window.matchMedia('(prefers-color-scheme: dark)').matches";
    Platform().SetAppearance("dark", "classic");
    EXPECT_TRUE(pageSays(dark, "true"));
    auto darkImage = settledPicture(screen_, *window);
    ASSERT_TRUE(darkImage.has_value()) << "the dark dashboard was never drawn";
    EXPECT_TRUE(SavePNG(*darkImage, ScreenshotDir() / "dashboard-dark.png"));
    Platform().SetAppearance("dark", "glass");
    EXPECT_TRUE(pageSays(vibrancy, "1"));
    EXPECT_TRUE(pageSays(dark, "true"));
    Platform().SetAppearance("light", "glass");
    EXPECT_TRUE(pageSays(dark, "false"));

    // Closing hides the window; opening again shows the same page, not a new one.
    ASSERT_EQ(evaluate("window.orvaneMarker = 'kept'"), "kept");
    screen_.RequestClose(window->id);
    const auto mapped = [&](bool want) {
        return Eventually([&] {
            auto w = screen_.Refresh(window->id);
            return w && w->mapped == want;
        });
    };
    ASSERT_TRUE(mapped(false));
    Platform().OpenDashboard("");
    ASSERT_TRUE(mapped(true));
    EXPECT_EQ(evaluate("window.orvaneMarker"), "kept");

    // Ctrl+W hides it, Ctrl+Q asks the core to quit.
    const auto pressWithControl = [&](unsigned long key) {
        ASSERT_TRUE(Eventually([&] { return QueryFocusedWindow(screen_.display()).window == window->id; }));
        finger_.Press(XK_Control_L);
        finger_.Tap(key);
        finger_.Release(XK_Control_L);
    };
    pressWithControl(XK_w);
    ASSERT_TRUE(mapped(false));
    Platform().OpenDashboard("");
    ASSERT_TRUE(mapped(true));
    pressWithControl(XK_q);
    EXPECT_TRUE(log_.WaitForCount("quit", 1));
    EXPECT_TRUE(mapped(true));
    EXPECT_EQ(evaluate("window.orvaneMarker"), "kept");
}

TEST_F(DashboardTest, TheTriggerIsFollowedWhileTheDashboardIsOpen) {
    auto window = open();
    ASSERT_TRUE(window.has_value());
    // A settings save pushes the trigger again, unchanged, while the key is held
    // (the dashboard saves whenever the user changes something): the press stands
    // and its release ends it.
    const auto holdWhileSaving = [&] {
        log_.Clear();
        finger_.Press(XK_Control_L);
        ASSERT_TRUE(log_.WaitFor({"down"}));
        Platform().SetTriggerKey("ctrl_either");
        Settle();
        finger_.Release(XK_Control_L);
        EXPECT_TRUE(log_.WaitFor({"down", "up"})) << ::testing::PrintToString(log_.Events());
    };

    // In the user's application, the dashboard open behind it.
    TargetApp target(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(target.Focus("entry"));
    holdWhileSaving();

    // Over the dashboard's own window.
    Platform().OpenDashboard("");
    ASSERT_TRUE(Eventually([&] { return QueryFocusedWindow(screen_.display()).window == window->id; }));
    holdWhileSaving();
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
