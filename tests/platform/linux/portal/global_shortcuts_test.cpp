// The GlobalShortcuts trigger against a portal played on a private D-Bus bus,
// answering as GNOME and KDE were seen to answer.
#include "platform/linux/portal/global_shortcuts.h"

#include "platform/linux/portal/played_portal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;
using testing::PlayedPortal;

constexpr const char* kIntrospection = R"xml(
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
  </interface>)xml";

constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/test/one";

// How the played portal answers BindShortcuts, and what ListShortcuts finds.
struct PortalBehaviour {
    bool boundBefore = false;  // the desktop remembers the shortcut from an earlier start
    guint32 bindResponse = 0;  // GNOME 48 answers 2 on success
    bool bindGivesShortcuts = true;
};

GVariant* ourShortcuts() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Hold to dictate"));
    g_variant_builder_add(&properties, "{sv}", "trigger_description", g_variant_new_string("Press Ctrl+Alt+Space"));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(sa{sv})", GlobalShortcuts::kShortcutId, &properties);
    return g_variant_builder_end(&list);
}

// The GlobalShortcuts portal as GNOME and KDE were seen to answer.
class ShortcutsPortal : public PlayedPortal {
public:
    explicit ShortcutsPortal(PortalBehaviour behaviour)
        : PlayedPortal(kIntrospection, [behaviour](const std::string& method, GVariant*) {
              PlayedPortal::Answer answer;
              GVariantBuilder results;
              g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
              if (method == "CreateSession") {
                  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(kSession));
              } else if (method == "ListShortcuts") {
                  g_variant_builder_add(&results, "{sv}", "shortcuts",
                                        behaviour.boundBefore
                                            ? ourShortcuts()
                                            : g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
              } else {
                  answer.response = behaviour.bindResponse;
                  if (behaviour.bindGivesShortcuts)
                      g_variant_builder_add(&results, "{sv}", "shortcuts", ourShortcuts());
              }
              answer.results = g_variant_builder_end(&results);
              return answer;
          }) {}

    // A shortcut signal to the client, as the desktop sends when the key moves.
    void Emit(const char* signal, const char* session, const char* id) {
        PlayedPortal::Emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", signal,
                           g_variant_new("(ost@a{sv})", session, id, guint64{1},
                                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    }
};

// The trigger machine's side: the presses and releases the Dispatcher delivered.
class Events {
public:
    Events() {
        Callbacks callbacks;
        callbacks.OnTriggerDown = [this] { add("down"); };
        callbacks.OnTriggerUp = [this] { add("up"); };
        dispatcher.SetCallbacks(std::move(callbacks));
    }

    bool WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    }

    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    Dispatcher dispatcher;

private:
    void add(const char* what) {
        std::lock_guard lock(mu_);
        seen_.push_back(what);
        changed_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

struct BindingCase {
    const char* name;
    PortalBehaviour behaviour;
    std::vector<std::string> calls;
    std::string outcome;  // the trigger's description, or the error's text
};

void PrintTo(const BindingCase& c, std::ostream* out) {
    *out << c.name;
}

class GlobalShortcutsBinding : public ::testing::TestWithParam<BindingCase> {};

TEST_P(GlobalShortcutsBinding, RegistersFirstAndBindsOnlyWhatTheDesktopLacks) {
    const BindingCase& c = GetParam();
    ShortcutsPortal portal(c.behaviour);
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    auto bound = shortcuts.WaitBound(5s);
    EXPECT_EQ(bound ? *bound : bound.error().message, c.outcome);
    EXPECT_EQ(portal.Calls(), c.calls);
    EXPECT_EQ(shortcuts.TriggerDescription(), bound ? c.outcome : "");
}

const std::vector<std::string> kFirstStart = {"Register", "CreateSession", "ListShortcuts", "BindShortcuts"};

INSTANTIATE_TEST_SUITE_P(
    Answers, GlobalShortcutsBinding,
    ::testing::Values(BindingCase{"RememberedFromAnEarlierStart",
                                  {.boundBefore = true},
                                  {"Register", "CreateSession", "ListShortcuts"},
                                  "Press Ctrl+Alt+Space"},
                      BindingCase{"AcceptedOnFirstStart", {}, kFirstStart, "Press Ctrl+Alt+Space"},
                      BindingCase{
                          "AcceptedWithResponseOther", {.bindResponse = 2}, kFirstStart, "Press Ctrl+Alt+Space"},
                      BindingCase{"RefusedByTheUser",
                                  {.bindResponse = 1, .bindGivesShortcuts = false},
                                  kFirstStart,
                                  "The keyboard shortcut was not allowed."},
                      BindingCase{"FailedWithoutShortcuts",
                                  {.bindResponse = 2, .bindGivesShortcuts = false},
                                  kFirstStart,
                                  "The desktop did not bind the keyboard shortcut."}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.name); });

TEST(GlobalShortcutsKey, AutoRepeatIsNoPressAndOnlyOurSessionAndShortcutCount) {
    ShortcutsPortal portal({.boundBefore = true});
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    ASSERT_TRUE(shortcuts.WaitBound(5s));
    const char* other = "/org/freedesktop/portal/desktop/session/test/other";
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);  // a release without a press
    portal.Emit("Activated", other, GlobalShortcuts::kShortcutId);
    portal.Emit("Activated", kSession, "another-shortcut");
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);  // auto-repeat
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);  // the second hold
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    ASSERT_TRUE(events.WaitFor(4));
    // Every signal after the last counted one has been handled once the trigger is idle.
    EXPECT_TRUE(events.dispatcher.WaitIdle(5s));
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"down", "up", "down", "up"}));
}

}  // namespace
}  // namespace orvane::platform::desktop
