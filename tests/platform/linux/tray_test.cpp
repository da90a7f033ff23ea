// The tray item as a panel sees it: the test plays the StatusNotifierWatcher on the
// session bus, the platform's item registers with it, and the test reads the item's
// properties and its menu over the D-Bus menu protocol, for a table of menu states;
// choosing entries over the same protocol reaches the core's callbacks.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/menu_model.h"
#include "platform/linux/tray.h"
#include "status_watcher.h"
#include "window_fixture.h"

namespace orvane::platform::desktop::testing {
namespace {

// A menu entry as the menu protocol carries it, with the protocol's defaults.
struct RemoteEntry {
    int id = 0;
    std::string type = "standard";
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::string toggleType;
    int toggleState = -1;
    std::string childrenDisplay;
    std::vector<RemoteEntry> children;
};

RemoteEntry parseLayout(GVariant* layout) {
    RemoteEntry entry;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &entry.id, &properties, &children);
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, properties);
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
        const std::string_view name = key;
        if (name == "type") entry.type = g_variant_get_string(value, nullptr);
        if (name == "label") entry.label = g_variant_get_string(value, nullptr);
        if (name == "enabled") entry.enabled = g_variant_get_boolean(value);
        if (name == "visible") entry.visible = g_variant_get_boolean(value);
        if (name == "toggle-type") entry.toggleType = g_variant_get_string(value, nullptr);
        if (name == "toggle-state") entry.toggleState = g_variant_get_int32(value);
        if (name == "children-display") entry.childrenDisplay = g_variant_get_string(value, nullptr);
    }
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_loop(&iter, "v", &child)) entry.children.push_back(parseLayout(child));
    g_variant_unref(properties);
    g_variant_unref(children);
    return entry;
}

// What the remote entry must look like for the model's entry; empty when it does.
std::string compare(const MenuEntry& want, const RemoteEntry& got) {
    std::string out;
    auto differ = [&](const std::string& what, const std::string& expected, const std::string& actual) {
        if (expected != actual) out += want.id + ": " + what + " is \"" + actual + "\", not \"" + expected + "\"\n";
    };
    if (want.separator) {
        differ("type", "separator", got.type);
        return out;
    }
    differ("label", MenuLabel(want.title), got.label);
    differ("enabled", want.enabled ? "true" : "false", got.enabled ? "true" : "false");
    differ("visible", want.visible ? "true" : "false", got.visible ? "true" : "false");
    const std::string toggle = want.toggle == MenuToggle::Check   ? "checkmark"
                               : want.toggle == MenuToggle::Radio ? "radio"
                                                                  : "";
    differ("toggle-type", toggle, got.toggleType);
    if (!toggle.empty()) differ("toggle-state", want.checked ? "1" : "0", std::to_string(got.toggleState));
    differ("children-display", want.submenu.empty() ? "" : "submenu", got.childrenDisplay);
    if (want.submenu.size() != got.children.size()) {
        out += want.id + ": " + std::to_string(got.children.size()) + " children\n";
        return out;
    }
    for (size_t i = 0; i < want.submenu.size(); ++i) out += compare(want.submenu[i], got.children[i]);
    return out;
}

// The remote id of each model entry, by walking both in step.
void mapIds(const std::vector<MenuEntry>& entries, const std::vector<RemoteEntry>& remote,
            std::map<std::string, int>& ids) {
    for (size_t i = 0; i < entries.size() && i < remote.size(); ++i) {
        ids[entries[i].id] = remote[i].id;
        mapIds(entries[i].submenu, remote[i].children, ids);
    }
}

MenuState state(std::string status) {
    MenuState s;
    s.StatusText = std::move(status);
    s.TriggerKey = "ctrl_either";
    s.CleanupMode = "clean";
    s.Language = "auto";
    return s;
}

class TrayTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped()) return;
        // The platform speaks on this process's shared session connection.
        GObjectPtr<GDBusConnection> own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        ASSERT_TRUE(own);
        sender_ = g_dbus_connection_get_unique_name(own.get());
        // The test plays the watcher once the item is on the bus, which the library
        // does as soon as it has its connection (a watcher that comes earlier is the
        // tray start test's).
        ASSERT_TRUE(Eventually([&] {
            GVariant* id = g_dbus_connection_call_sync(
                own.get(), sender_.c_str(), "/org/ayatana/NotificationItem/org_brenwick_orvane",
                "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"),
                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (id != nullptr) g_variant_unref(id);
            return id != nullptr;
        })) << "the tray item never came on the bus";
        watcher_.emplace();
        ASSERT_TRUE(watcher_->Ok()) << "the test could not own org.kde.StatusNotifierWatcher";
        auto path = watcher_->WaitForItem(sender_);
        ASSERT_TRUE(path.has_value()) << "the tray item never registered with the watcher";
        itemPath_ = *path;
        menuPath_ = itemProperty("Menu");
        ASSERT_FALSE(menuPath_.empty());
    }

    Variant call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 const char* replyType) {
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_sync(watcher_->Bus(), sender_.c_str(), path.c_str(), interface, method,
                                                  parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                  int(std::chrono::milliseconds(kWait).count()), nullptr, &error));
        if (error != nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    // A string (or object path) property of the item.
    std::string itemProperty(const char* name) {
        Variant reply = call(itemPath_, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (!reply) return {};
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return text;
    }

    RemoteEntry layout() {
        const gchar* none[] = {nullptr};
        Variant reply = call(menuPath_, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                             "(u(ia{sv}av))");
        if (!reply) return {};
        guint revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
        RemoteEntry entry = parseLayout(root);
        g_variant_unref(root);
        return entry;
    }

    // The menu as it is once the platform has applied every call made before.
    RemoteEntry settledLayout() {
        Settle();
        return layout();
    }

    std::string compareMenu(const MenuModel& want, const RemoteEntry& got) {
        if (want.entries.size() != got.children.size()) {
            return "the menu has " + std::to_string(got.children.size()) + " entries";
        }
        std::string out;
        for (size_t i = 0; i < want.entries.size(); ++i) out += compare(want.entries[i], got.children[i]);
        return out;
    }

    void click(int id) {
        call(menuPath_, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    }

    std::optional<Watcher> watcher_;
    std::string sender_;
    std::string itemPath_;
    std::string menuPath_;
};

TEST_F(TrayTest, TheItemIntroducesItselfAndItsIconFollowsTheHud) {
    EXPECT_EQ(itemProperty("Id"), "org.brenwick.orvane");
    EXPECT_EQ(itemProperty("Title"), kTrayTooltip);
    EXPECT_EQ(itemProperty("Status"), "Active");
    EXPECT_EQ(itemProperty("Category"), "ApplicationStatus");
    const std::filesystem::path folder = itemProperty("IconThemePath");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        EXPECT_EQ(folder.parent_path(), std::filesystem::path(runtime));
    }

    struct Case {
        std::string hud;
        std::string icon;
    };
    const std::string idle = itemProperty("IconName");
    EXPECT_TRUE(idle == "orvane-idle-light" || idle == "orvane-idle-dark") << idle;
    for (const Case& c : {Case{"recording", "orvane-recording"}, Case{"transcribing", "orvane-transcribing"},
                          Case{"locked", "orvane-recording"}, Case{"error", "orvane-error"}, Case{"success", idle},
                          Case{"hidden", idle}}) {
        Platform().UpdateHud(c.hud, "Pasted", "", {}, 0);
        EXPECT_TRUE(Eventually([&] { return itemProperty("IconName") == c.icon; })) << c.hud;
        EXPECT_TRUE(std::filesystem::is_regular_file(folder / (c.icon + ".png"))) << c.icon;
    }
    // With the HUD hidden by its setting, the icon stays idle while recording.
    Platform().SetHudPosition("hidden");
    Platform().UpdateHud("recording", "", "", {}, 0);
    Settle();
    EXPECT_EQ(itemProperty("IconName"), idle);
    Platform().SetHudPosition("bottom");
}

TEST_F(TrayTest, TheMenuShowsEachStateAsTheModelSays) {
    std::vector<MenuState> states;
    states.push_back(state("Ready · Hold Ctrl to dictate"));
    {
        MenuState s = state("Ready · Hold Fn to dictate");
        s.LastPreview = "say \"hi\" to snake_case";
        s.TriggerKey = "fn";
        s.CleanupMode = "ai_polish";
        s.Language = "PT";
        s.LanguageUnlocked = true;
        s.LaunchAtLogin = true;
        s.Permissions.MicrophoneGranted = true;
        s.Permissions.AccessibilityGranted = true;
        states.push_back(s);
    }
    {
        MenuState s = state("Setup needed: download a model");
        s.TriggerKey = "f13";
        s.CleanupMode = "raw";
        s.Language = "";
        s.LanguageUnlocked = true;
        s.ExperimentalFeatures = true;
        s.Permissions.MicrophoneGranted = true;
        states.push_back(s);
    }
    for (const MenuState& s : states) {
        SCOPED_TRACE(s.StatusText);
        Platform().UpdateMenuState(s);
        const RemoteEntry menu = settledLayout();
        EXPECT_EQ(compareMenu(MenuModel::From(s), menu), "");
    }

    // The titles the desktop shows, spelled out for the second state.
    Platform().UpdateMenuState(states[1]);
    const RemoteEntry menu = settledLayout();
    std::map<std::string, int> ids;
    mapIds(MenuModel::From(states[1]).entries, menu.children, ids);
    ASSERT_EQ(menu.children.size(), 12u);
    EXPECT_EQ(menu.children[3].label, "Copy Last: \"say \"hi\" to snake__case\"");
    EXPECT_EQ(menu.children[7].label, "Language (PT)");
    EXPECT_EQ(menu.children[10].label, "Permissions Ready ✓");
    EXPECT_EQ(menu.children[6].children[2].label, "AI Polish (Experimental)");
    EXPECT_TRUE(menu.children[6].children[2].visible);
}

TEST_F(TrayTest, ChoosingEntriesRaisesTheirCallbacksAndLeavesTheMarksToTheCore) {
    MenuState s = state("Ready · Hold Fn to dictate");
    s.LastPreview = "hello";
    s.TriggerKey = "fn";
    s.LanguageUnlocked = true;
    s.LaunchAtLogin = true;
    Platform().UpdateMenuState(s);
    const RemoteEntry before = settledLayout();
    std::map<std::string, int> ids;
    mapIds(MenuModel::From(s).entries, before.children, ids);

    struct Case {
        std::string entry;
        std::string raised;
    };
    const std::vector<Case> cases = {
        {"open", "open_dashboard"},
        {"copy_last", "copy_last"},
        {"trigger/ctrl_right", "trigger:ctrl_right"},
        {"trigger/fn", "trigger:fn"},
        {"cleanup/raw", "cleanup:raw"},
        {"language/de", "language:de"},
        {"autostart", "autostart:false"},
        {"permissions", "open_dashboard"},
        {"quit", "quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        log_.Clear();
        ASSERT_TRUE(ids.contains(c.entry));
        click(ids[c.entry]);
        EXPECT_TRUE(log_.WaitFor({c.raised}));
    }
    // Nothing moved: the core answers with the next state.
    EXPECT_EQ(compareMenu(MenuModel::From(s), settledLayout()), "");
}

TEST_F(TrayTest, AStateLikeTheLastChangesNothingAndANewOneOnlyWhatDiffers) {
    // A panel reads the menu once; from then on it is told of changes.
    const int status = settledLayout().children.at(0).id;
    MenuState first = state("Ready · first");
    Platform().UpdateMenuState(first);
    // The first state's changes have gone out once its title has.
    const auto carries = [&](const std::string& title) {
        return [title, this](const MenuSignal& signal) {
            return signal.sender == sender_ && signal.arguments.find(title) != std::string::npos;
        };
    };
    ASSERT_TRUE(watcher_->WaitForSignal(carries("Ready · first")));
    watcher_->ClearSignals();

    Platform().UpdateMenuState(first);
    MenuState second = first;
    second.StatusText = "Ready · second";
    Platform().UpdateMenuState(second);
    ASSERT_TRUE(watcher_->WaitForSignal(carries("Ready · second")));
    std::vector<MenuSignal> seen;
    for (const MenuSignal& signal : watcher_->Signals()) {
        if (signal.sender == sender_) seen.push_back(signal);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].member, "ItemsPropertiesUpdated");
    EXPECT_EQ(seen[0].arguments, "([(" + std::to_string(status) + ", {'label': <'Ready · second'>})], [])");
}

// The menu drawn by GTK from what the protocol carries, as a panel shows it.
TEST_F(TrayTest, LeavesAPictureOfTheMenu) {
    MenuState s = state("Ready · Hold Ctrl to dictate");
    s.LastPreview = "Meet me at the station at five";
    s.LanguageUnlocked = true;
    s.Language = "en";
    s.LaunchAtLogin = true;
    s.Permissions.MicrophoneGranted = true;
    s.Permissions.AccessibilityGranted = true;
    Platform().UpdateMenuState(s);
    const RemoteEntry remote = settledLayout();

    GtkWidget* menu = nullptr;
    OnMainLoop([&] {
        std::function<GtkWidget*(const std::vector<RemoteEntry>&)> build = [&](const std::vector<RemoteEntry>& items) {
            GtkWidget* shell = gtk_menu_new();
            for (const RemoteEntry& e : items) {
                GtkWidget* item = nullptr;
                if (e.type == "separator") {
                    item = gtk_separator_menu_item_new();
                } else if (!e.toggleType.empty()) {
                    item = gtk_check_menu_item_new_with_mnemonic(e.label.c_str());
                    gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), e.toggleType == "radio");
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.toggleState == 1);
                } else {
                    item = gtk_menu_item_new_with_mnemonic(e.label.c_str());
                }
                gtk_widget_set_sensitive(item, e.enabled);
                if (!e.children.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(e.children));
                gtk_widget_set_visible(item, e.visible);
                gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
            }
            return shell;
        };
        menu = build(remote.children);
        // As a click on the panel's icon opens it.
        GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
        click->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
        click->button.button = 1;
        click->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        GdkRectangle at{40, 40, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &at, GDK_GRAVITY_SOUTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, click);
        gdk_event_free(click);
        gtk_window_set_role(GTK_WINDOW(gtk_widget_get_toplevel(menu)), "orvane-test-menu");
    });
    std::optional<TopLevel> shown;
    ASSERT_TRUE(Eventually([&] {
        shown = screen_.FindByRole("orvane-test-menu");
        return shown && shown->mapped && shown->height > 200;
    }));
    auto image = screen_.CaptureDrawn(shown->x, shown->y, shown->width, shown->height, kWait);
    ASSERT_TRUE(image.has_value()) << "the menu was never drawn";
    EXPECT_TRUE(SavePNG(*image, ScreenshotDir() / "tray-menu.png"));
    OnMainLoop([&] { gtk_widget_destroy(menu); });
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
