// The GlobalShortcuts trigger against a portal played on a private D-Bus bus,
// answering as GNOME and KDE were seen to answer.
#include "platform/linux/portal/global_shortcuts.h"

#include "platform/linux/portal/played_portal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform::desktop {
namespace {

using namespace std::chrono_literals;
using testing::PlayedPortal;

// GDBus checks each incoming call against these signatures before a handler sees it.
// CreateSession, BindShortcuts and ListShortcuts return an object path, the Request whose Response
// carries the outcome. ConfigureShortcuts returns nothing, so it has to be answered directly.
constexpr const char* kIntrospection = R"xml(
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="ConfigureShortcuts"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>)xml";

// The handle CreateSession gives out. The client must pass it to later calls, and a signal with
// another handle must not count as ours.
constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/test/one";

// How the played portal answers BindShortcuts, and what ListShortcuts finds.
struct PortalBehaviour {
    bool boundBefore = false;  // the desktop remembers the shortcut from an earlier start
    guint32 bindResponse = 0;  // GNOME 48 answers 2 on success
    // Decides between success and failure when bindResponse is 2: with the shortcuts in the
    // results the binding stands, without them it is an error.
    bool bindGivesShortcuts = true;
    guint32 version = 1;  // 2 brought ConfigureShortcuts; GNOME 48 has 1
    int refusals = 0;     // BindShortcuts calls the user declines before the first answered as above
};

// The one-entry a(sa{sv}) list that both ListShortcuts and BindShortcuts return for a bound
// shortcut. The result is floating, and the builder it is added to takes it over. Its
// trigger_description is the text the tests expect back from WaitBound and TriggerDescription.
GVariant* ourShortcuts() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Hold to dictate"));
    g_variant_builder_add(&properties, "{sv}", "trigger_description", g_variant_new_string("Press Ctrl+Alt+Space"));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    // The a{sv} part of the format takes a builder by pointer and ends it, so properties needs no
    // end call of its own.
    g_variant_builder_add(&list, "(sa{sv})", GlobalShortcuts::kShortcutId, &properties);
    return g_variant_builder_end(&list);
}

// The answers of the GlobalShortcuts portal as GNOME and KDE were seen to give them.
PlayedPortal::Handler answerer(PortalBehaviour behaviour) {
    // binds counts the BindShortcuts calls answered, on the portal's thread.
    return [behaviour, binds = 0](const std::string& method, GVariant*) mutable {
        PlayedPortal::Answer answer;
        // Answered before the results builder is set up, since a direct reply has no use for it.
        // The reply stays null, which is an empty tuple and matches the method's signature.
        if (method == "ConfigureShortcuts") {
            answer.request = false;
            return answer;
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (method == "CreateSession") {
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(kSession));
        } else if (method == "ListShortcuts") {
            // An array without children cannot tell its own type, so the element type is given.
            // The empty list is what makes the client go on to BindShortcuts.
            g_variant_builder_add(
                &results, "{sv}", "shortcuts",
                behaviour.boundBefore ? ourShortcuts() : g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
        } else if (binds++ < behaviour.refusals) {
            // With refusals = 1 the first call compares 0 < 1 and is declined, the second compares
            // 1 < 1 and falls through to the configured answer. The results stay an empty a{sv}.
            answer.response = 1;
        } else {
            answer.response = behaviour.bindResponse;
            if (behaviour.bindGivesShortcuts) g_variant_builder_add(&results, "{sv}", "shortcuts", ourShortcuts());
        }
        answer.results = g_variant_builder_end(&results);
        return answer;
    };
}

// The GlobalShortcuts portal as GNOME and KDE were seen to answer.
class ShortcutsPortal : public PlayedPortal {
public:
    // The behaviour is copied into the handler, so changing the caller's struct later has no
    // effect. Only the version travels separately, as the property the base class serves.
    explicit ShortcutsPortal(PortalBehaviour behaviour)
        : PlayedPortal(kIntrospection, answerer(behaviour),
                       {{"org.freedesktop.portal.GlobalShortcuts", behaviour.version}}) {}

    // A shortcut signal to the client, as the desktop sends when the key moves.
    void Emit(const char* signal, const char* session, const char* id) {
        // The arguments are session path, shortcut id, timestamp and options. The timestamp must
        // be spelled as a guint64, because a varargs call does not widen a plain int to the 64
        // bits that "t" reads.
        PlayedPortal::Emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", signal,
                           g_variant_new("(ost@a{sv})", session, id, guint64{1},
                                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    }
};

// The trigger machine's side: the presses and releases the Dispatcher delivered.
class Events {
public:
    // The callbacks capture this, so an Events object has to stay where it was constructed.
    Events() {
        Callbacks callbacks;
        callbacks.OnTriggerDown = [this] { add("down"); };
        callbacks.OnTriggerUp = [this] { add("up"); };
        dispatcher.SetCallbacks(std::move(callbacks));
    }

    // True as soon as at least count events are in, false after 5 s. Surplus events do not make it
    // fail, so a test that cares about the exact sequence also compares Seen().
    bool WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    }

    // Returns a copy made under the lock, so the caller can compare it while further events
    // arrive.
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

// One row of the table: how the portal behaves, the exact calls it should receive, and what
// WaitBound should yield.
struct BindingCase {
    const char* name;
    PortalBehaviour behaviour;
    std::vector<std::string> calls;
    std::string outcome;  // the trigger's description, or the error's text
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const BindingCase& c, std::ostream* out) {
    *out << c.name;
}

class GlobalShortcutsBinding : public ::testing::TestWithParam<BindingCase> {};

// Each case checks three things: the result of WaitBound, the full order of calls, and that the
// description is empty unless the binding succeeded.
TEST_P(GlobalShortcutsBinding, RegistersFirstAndBindsOnlyWhatTheDesktopLacks) {
    const BindingCase& c = GetParam();
    ShortcutsPortal portal(c.behaviour);
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    auto bound = shortcuts.WaitBound(5s);
    // One string stands for both results: the trigger's description on success, the error's
    // message on failure. The cases use different texts for the two, so one cannot pass for the
    // other.
    EXPECT_EQ(bound ? *bound : bound.error().message, c.outcome);
    EXPECT_EQ(portal.Calls(), c.calls);
    EXPECT_EQ(shortcuts.TriggerDescription(), bound ? c.outcome : "");
}

// ListShortcuts comes before BindShortcuts, so a shortcut the desktop already remembers is found
// without asking the user. In that case the sequence ends after ListShortcuts.
const std::vector<std::string> kFirstStart = {"Register", "CreateSession", "ListShortcuts", "BindShortcuts"};

// The last lambda turns the case names into test names, so they may hold only letters, digits and
// underscores. Two cases share response 2 and differ only in whether shortcuts came back, which
// shows that the code alone does not decide the outcome.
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

// Ten signals go out and four events are expected. The first three signals are ignored, three
// Activated in a row make one "down", two Deactivated make one "up", and the last pair makes the
// second "down" and "up".
TEST(GlobalShortcutsKey, AutoRepeatIsNoPressAndOnlyOurSessionAndShortcutCount) {
    ShortcutsPortal portal({.boundBefore = true});
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    // Emit addresses the last caller, so the client must have called the portal and finished
    // binding before a signal can reach it.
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
    // The last signal is itself a counted one, and signals sent from one thread keep their order,
    // so a fourth event also means the ignored ones before it have been passed.
    ASSERT_TRUE(events.WaitFor(4));
    // Every signal after the last counted one has been handled once the trigger is idle.
    EXPECT_TRUE(events.dispatcher.WaitIdle(5s));
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"down", "up", "down", "up"}));
}

// For a shortcut that is already bound, Configure returns true only from portal version 2 on, and
// the call then has to carry our session's handle.
TEST(GlobalShortcutsConfigure, TheDesktopsOwnDialogOnlyWhereThePortalHasOne) {
    for (const guint32 version : {1u, 2u}) {
        SCOPED_TRACE(version);
        ShortcutsPortal portal({.boundBefore = true, .version = version});
        Events events;
        GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
        ASSERT_TRUE(shortcuts.WaitBound(5s));
        EXPECT_EQ(shortcuts.Configure(), version >= 2);
        if (version >= 2) {
            // Waits for the call to arrive and compares its first argument, the session handle. A
            // nullopt after 5 s fails the comparison as well.
            EXPECT_EQ(portal.WaitForCall("ConfigureShortcuts"), std::optional<std::string>(kSession));
        }
        // The calls are counted only after the client was stopped, so version 1 is checked at the
        // end of the client's life and not just after Configure returned.
        shortcuts.Stop();
        EXPECT_EQ(std::ranges::count(portal.Calls(), std::string("ConfigureShortcuts")), version >= 2 ? 1 : 0);
    }
}

// Offered is asked without constructing a GlobalShortcuts. The played portal records method calls
// on its interfaces but not property reads, so an empty list means no session, registration or
// binding was attempted.
TEST(GlobalShortcutsOffered, OnlyWhereThePortalAnswersForTheInterface) {
    ShortcutsPortal portal({});
    EXPECT_TRUE(GlobalShortcuts::Offered(portal.Address(), 5s));
    // Asking leaves no session behind, and registers nothing.
    EXPECT_TRUE(portal.Calls().empty());
    // Nothing listens at this path, so a failed connection has to come back as a plain false.
    EXPECT_FALSE(GlobalShortcuts::Offered("unix:path=/nonexistent/bus", 5s));
}

// Follows one object from a declined binding to a working one, without a new Register or
// CreateSession in between.
TEST(GlobalShortcutsConfigure, ADeclinedShortcutIsAskedForAgainAndThenWorks) {
    // The version stays 1, so there is no ConfigureShortcuts to fall back on: a second
    // BindShortcuts is the way to ask again.
    ShortcutsPortal portal({.refusals = 1});
    Events events;
    GlobalShortcuts shortcuts({.busAddress = portal.Address()}, events.dispatcher);
    auto declined = shortcuts.WaitBound(5s);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().message, "The keyboard shortcut was not allowed.");
    EXPECT_EQ(shortcuts.TriggerDescription(), "");

    // The user asks again, and this time allows it, in the session opened before.
    EXPECT_TRUE(shortcuts.Configure());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Configure's result does not say when the new answer is in, so the description is polled
    // every 10 ms for up to 5 s. Running out of time is caught by the expectation after the loop.
    while (shortcuts.TriggerDescription().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(shortcuts.TriggerDescription(), "Press Ctrl+Alt+Space");
    // WaitBound must now report the later success and not the earlier refusal.
    EXPECT_TRUE(shortcuts.WaitBound(5s));
    // The desktop may have bound it meanwhile (its settings): asked first.
    EXPECT_EQ(portal.Calls(), (std::vector<std::string>{"Register", "CreateSession", "ListShortcuts", "BindShortcuts",
                                                        "ListShortcuts", "BindShortcuts"}));
    // Bound now: its key reaches the trigger.
    portal.Emit("Activated", kSession, GlobalShortcuts::kShortcutId);
    portal.Emit("Deactivated", kSession, GlobalShortcuts::kShortcutId);
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"down", "up"}));
    // Bound on a portal without a dialog of its own: the desktop's settings are the way.
    EXPECT_FALSE(shortcuts.Configure());
}

// Without a connection there is neither a session to bind in nor a dialog to open, so Configure
// must return false here, unlike after a refusal.
TEST(GlobalShortcutsConfigure, NothingToConfigureWithoutAPortal) {
    Events events;
    GlobalShortcuts shortcuts({.busAddress = "unix:path=/nonexistent/bus"}, events.dispatcher);
    ASSERT_FALSE(shortcuts.WaitBound(5s));
    EXPECT_FALSE(shortcuts.Configure());
}

}  // namespace
}  // namespace orvane::platform::desktop
