#include "hotkey/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_clock.h"

namespace orvane::hotkey {
namespace {

using namespace std::chrono_literals;
using orvane::testing::FakeClock;

// Records what the machine tells the outside world, stamped with the simulated time in ms: the
// three commands (and key answers) in `log`, the news of pending presses in `presses`, and both
// in `all`.
class Recorder : public Handler {
public:
    explicit Recorder(const FakeClock& clock) : clock_(clock) {}

    void OnPressPending(std::uint64_t press) override {
        NotePress("pending(" + std::to_string(press) + ")");
        pendingTimers.push_back(clock_.Pending());
    }
    void OnPressAbandoned(std::uint64_t press) override { NotePress("abandoned(" + std::to_string(press) + ")"); }
    void OnStartRecording(bool locked) override { Note(locked ? "start(true)" : "start(false)"); }
    void OnStopAndTranscribe() override { Note("stop"); }
    void OnCancelRecording(std::string reason) override { Note("cancel(" + reason + ")"); }

    void Note(const std::string& what) {
        log.push_back(Stamp(what));
        all.push_back(what);
    }
    void NotePress(const std::string& what) {
        presses.push_back(Stamp(what));
        all.push_back(what);
    }

    std::vector<std::string> log;
    std::vector<std::string> presses;
    std::vector<std::string> all;
    std::vector<std::size_t> pendingTimers;  // timers pending as each press's news arrived

private:
    std::string Stamp(const std::string& what) const {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Elapsed()).count()) + " " +
               what;
    }

    const FakeClock& clock_;
};

// One input event: "down" and "up" (trigger), "key", "esc", "mouse", "stop_locked", "cancel:<reason>",
// or "wait" (only lets time pass). The answer of OtherKeyDown is logged as "key passed" or "esc swallowed".
void Deliver(Machine& machine, Recorder* recorder, const std::string& event) {
    if (event == "down") {
        machine.TriggerDown();
    } else if (event == "up") {
        machine.TriggerUp();
    } else if (event == "key" || event == "esc") {
        const bool swallowed = machine.OtherKeyDown(event == "esc");
        if (recorder) recorder->Note(event + (swallowed ? " swallowed" : " passed"));
    } else if (event == "mouse") {
        machine.MouseDown();
    } else if (event == "stop_locked") {
        machine.StopLocked();
    } else if (event.starts_with("cancel:")) {
        machine.ForceCancel(event.substr(7));
    } else {
        ASSERT_EQ(event, "wait");
    }
}

// Advances the clock to `ms` after its creation (running due timers), then delivers the event.
void At(FakeClock& clock, Machine& machine, Recorder* recorder, int ms, const std::string& event) {
    clock.Advance(std::chrono::milliseconds(ms) - clock.Elapsed());
    Deliver(machine, recorder, event);
}

struct Step {
    int ms;
    std::string event;
};

struct Script {
    std::string name;
    Settings settings;
    std::vector<Step> steps;
    std::vector<std::string> calls;  // handler calls and key answers, "<ms> <what>"
    State end;
    std::uint64_t epoch;
    std::size_t timers;  // timers still pending at the end
};

struct Outcome {
    State state;
    std::uint64_t epoch;
    std::size_t timers;
};

Outcome RunScript(const Script& script, Recorder* recorder, const std::shared_ptr<FakeClock>& clock) {
    Machine machine(clock, recorder, script.settings);
    for (const auto& step : script.steps) At(*clock, machine, recorder, step.ms, step.event);
    return {machine.CurrentState(), machine.Epoch(), clock->Pending()};
}

const Settings kPlain{};
const Settings kDoubleTap{.DoubleTapHandsFree = true};
const Settings kChords{.SmartChordCancel = true};
const Settings kBoth{.DoubleTapHandsFree = true, .SmartChordCancel = true};
// A hold delay longer than the tap limit, so that taps up to 280 ms stay in hold_pending.
const Settings kSlowHold{.HoldDelay = 1s, .DoubleTapHandsFree = true};
const Settings kShortWatchdog{.MaxRecord = 2s};
const Settings kShortWatchdogDoubleTap{.MaxRecord = 2s, .DoubleTapHandsFree = true};

// A double tap whose second release at 400 ms starts a locked recording.
std::vector<Step> LockedAt400(std::vector<Step> then) {
    std::vector<Step> steps{{0, "down"}, {100, "up"}, {300, "down"}, {400, "up"}};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

const std::vector<Script> kScripts = {
    // Held recordings.
    {"QuickPressWithoutDoubleTap", kPlain, {{0, "down"}, {100, "up"}}, {}, State::Idle, 2, 0},
    {"Hold200msIsTooShort",
     kPlain,
     {{0, "down"}, {200, "up"}},
     {"150 start(false)", "200 cancel(too_short)"},
     State::Idle,
     2,
     0},
    {"Hold1sTranscribes", kPlain, {{0, "down"}, {1000, "up"}}, {"150 start(false)", "1000 stop"}, State::Idle, 2, 0},
    {"MinRecordReachedExactly",
     kPlain,
     {{0, "down"}, {400, "up"}},
     {"150 start(false)", "400 stop"},
     State::Idle,
     2,
     0},
    {"MinRecordMissedBy1ms",
     kPlain,
     {{0, "down"}, {399, "up"}},
     {"150 start(false)", "399 cancel(too_short)"},
     State::Idle,
     2,
     0},
    {"AutoRepeatChangesNothing",
     kPlain,
     {{0, "down"}, {100, "down"}, {200, "down"}, {1000, "down"}, {1200, "up"}},
     {"150 start(false)", "1200 stop"},
     State::Idle,
     2,
     0},

    // Double taps and hands-free recordings.
    {"DoubleTapStartsLocked", kDoubleTap, LockedAt400({}), {"400 start(true)"}, State::LockedRecording, 4, 1},
    {"ShortPressEndsLocked",
     kDoubleTap,
     LockedAt400({{1000, "down"}, {1200, "up"}}),
     {"400 start(true)", "1200 stop"},
     State::Idle,
     5,
     0},
    {"LongPressKeepsLockedAndArmsNoHoldTimer",
     kDoubleTap,
     LockedAt400({{1000, "down"}, {2000, "up"}}),
     {"400 start(true)"},
     State::LockedRecording,
     4,
     1},
    {"LockedStopLimitIsInclusive",
     kDoubleTap,
     LockedAt400({{1000, "down"}, {1600, "up"}}),
     {"400 start(true)", "1600 stop"},
     State::Idle,
     5,
     0},
    {"LockedPressOf601msKeepsRecording",
     kDoubleTap,
     LockedAt400({{1000, "down"}, {1601, "up"}}),
     {"400 start(true)"},
     State::LockedRecording,
     4,
     1},
    {"TapsFarApartLeaveTheSecondPending",
     kDoubleTap,
     {{0, "down"}, {100, "up"}, {400, "down"}, {500, "up"}, {700, "down"}, {800, "up"}},
     {"800 start(true)"},
     State::LockedRecording,
     6,
     1},
    {"TapLimitAndWindowAreInclusive",
     kSlowHold,
     {{0, "down"}, {280, "up"}, {400, "down"}, {620, "up"}},
     {"620 start(true)"},
     State::LockedRecording,
     4,
     1},
    {"PressOf281msIsNoTapAndClearsThePendingTap",
     kSlowHold,
     {{0, "down"}, {50, "up"}, {60, "down"}, {341, "up"}, {350, "down"}, {380, "up"}},
     {},
     State::Idle,
     6,
     0},
    {"TapAfter341msIsNoDoubleTapButBecomesPending",
     kSlowHold,
     {{0, "down"}, {100, "up"}, {300, "down"}, {441, "up"}, {500, "down"}, {600, "up"}},
     {"600 start(true)"},
     State::LockedRecording,
     6,
     1},
    {"SecondTapPastHoldDelayRestartsLocked",
     kDoubleTap,
     {{0, "down"}, {100, "up"}, {200, "down"}, {400, "up"}, {1000, "down"}, {1100, "up"}},
     {"350 start(false)", "400 cancel(restart_locked)", "1100 stop"},
     State::Idle,
     5,
     0},
    {"RestartLockedLimitsAreInclusive",
     kDoubleTap,
     {{0, "down"}, {100, "up"}, {160, "down"}, {440, "up"}},
     {"310 start(false)", "440 cancel(restart_locked)"},
     State::LockedRecording,
     4,
     1},
    {"SecondTapOf281msIsTooShortAndClearsThePendingTap",
     kDoubleTap,
     {{0, "down"}, {50, "up"}, {55, "down"}, {336, "up"}, {340, "down"}, {380, "up"}},
     {"205 start(false)", "336 cancel(too_short)"},
     State::Idle,
     6,
     0},
    {"RestartLockedArmsAFreshWatchdog",
     kShortWatchdogDoubleTap,
     {{0, "down"}, {100, "up"}, {200, "down"}, {400, "up"}, {3000, "wait"}},
     {"350 start(false)", "400 cancel(restart_locked)", "2400 stop"},
     State::Idle,
     5,
     0},

    // Chords.
    {"KeyChordBeforeHoldDelay",
     kChords,
     {{0, "down"}, {100, "key"}, {1000, "up"}},
     {"100 key passed"},
     State::Idle,
     2,
     0},
    {"MouseChordBeforeHoldDelay", kChords, {{0, "down"}, {100, "mouse"}, {1000, "up"}}, {}, State::Idle, 2, 0},
    {"KeyChordDuringHeldRecording",
     kChords,
     {{0, "down"}, {300, "key"}, {500, "up"}},
     {"150 start(false)", "300 cancel(chord)", "300 key passed"},
     State::Idle,
     2,
     0},
    {"MouseChordDuringHeldRecording",
     kChords,
     {{0, "down"}, {300, "mouse"}, {500, "up"}},
     {"150 start(false)", "300 cancel(mouse_chord)"},
     State::Idle,
     2,
     0},
    {"ChordsOffChangeNothing",
     kPlain,
     {{0, "down"}, {100, "key"}, {120, "mouse"}, {300, "key"}, {320, "mouse"}, {1000, "up"}},
     {"100 key passed", "150 start(false)", "300 key passed", "1000 stop"},
     State::Idle,
     2,
     0},
    {"KeysWithoutTheTriggerHeldChangeNothing",
     kBoth,
     {{0, "key"}, {10, "mouse"}, {100, "down"}, {200, "up"}, {400, "down"}, {500, "up"}, {600, "key"}, {700, "mouse"}},
     {"0 key passed", "500 start(true)", "600 key passed"},
     State::LockedRecording,
     4,
     1},
    {"ChordedPressKeepsLockedRecording",
     kBoth,
     LockedAt400({{1000, "down"}, {1100, "key"}, {1200, "up"}, {1500, "down"}, {1600, "up"}}),
     {"400 start(true)", "1100 key passed", "1600 stop"},
     State::Idle,
     5,
     0},

    // Escape.
    {"EscapeAbandonsHoldAndKeepsTheKeyHeld",
     kPlain,
     {{0, "down"}, {100, "esc"}, {120, "down"}, {500, "up"}},
     {"100 esc passed"},
     State::Idle,
     2,
     0},
    {"EscapeCancelsHeldRecording",
     kPlain,
     {{0, "down"}, {200, "esc"}, {300, "up"}},
     {"150 start(false)", "200 cancel(escape)", "200 esc swallowed"},
     State::Idle,
     2,
     0},
    {"EscapeCancelsLockedRecording",
     kDoubleTap,
     LockedAt400({{1000, "esc"}}),
     {"400 start(true)", "1000 cancel(escape)", "1000 esc swallowed"},
     State::Idle,
     5,
     0},
    {"EscapeWhileIdlePasses", kPlain, {{0, "esc"}}, {"0 esc passed"}, State::Idle, 0, 0},
    {"EscapeWhileIdleWithTheTriggerHeldIsAChord",
     kChords,
     {{0, "down"}, {100, "esc"}, {200, "esc"}, {300, "up"}},
     {"100 esc passed", "200 esc passed"},
     State::Idle,
     2,
     0},

    // External cancel and stop.
    {"ForceCancelWhileIdleForgetsAStuckKey",
     kPlain,
     {{0, "down"}, {100, "esc"}, {200, "down"}, {300, "cancel:sleep"}, {400, "down"}, {1000, "up"}},
     {"100 esc passed", "550 start(false)", "1000 stop"},
     State::Idle,
     4,
     0},
    {"ForceCancelDuringHoldIsSilent", kPlain, {{0, "down"}, {100, "cancel:sleep"}, {200, "up"}}, {}, State::Idle, 2, 0},
    {"ForceCancelDuringHeldRecording",
     kPlain,
     {{0, "down"}, {300, "cancel:sleep"}, {400, "up"}},
     {"150 start(false)", "300 cancel(sleep)"},
     State::Idle,
     2,
     0},
    {"ForceCancelDuringLockedRecording",
     kDoubleTap,
     LockedAt400({{1000, "cancel:quit"}}),
     {"400 start(true)", "1000 cancel(quit)"},
     State::Idle,
     5,
     0},
    {"StopLockedTranscribes",
     kDoubleTap,
     LockedAt400({{1000, "stop_locked"}, {1100, "down"}, {1200, "up"}}),
     {"400 start(true)", "1000 stop"},
     State::Idle,
     7,
     0},
    {"StopLockedElsewhereDoesNothing",
     kPlain,
     {{0, "stop_locked"}, {100, "down"}, {120, "stop_locked"}, {300, "stop_locked"}, {1000, "up"}},
     {"250 start(false)", "1000 stop"},
     State::Idle,
     2,
     0},

    // Watchdog.
    {"WatchdogStopsWhileTheKeyIsHeld",
     kShortWatchdog,
     {{0, "down"}, {3000, "up"}},
     {"150 start(false)", "2150 stop"},
     State::Idle,
     2,
     0},
    // The watchdog forgets the held key, so the next press starts afresh even without a release.
    {"PressAfterTheWatchdogStartsAfresh",
     kShortWatchdog,
     {{0, "down"}, {2500, "down"}, {3000, "up"}},
     {"150 start(false)", "2150 stop", "2650 start(false)", "3000 stop"},
     State::Idle,
     4,
     0},
    {"WatchdogStopsLockedRecording",
     kShortWatchdogDoubleTap,
     LockedAt400({{3000, "wait"}}),
     {"400 start(true)", "2400 stop"},
     State::Idle,
     5,
     0},
};

class MachineScriptTest : public ::testing::TestWithParam<Script> {};

TEST_P(MachineScriptTest, Runs) {
    const Script& script = GetParam();
    auto clock = std::make_shared<FakeClock>();
    Recorder recorder(*clock);
    const Outcome outcome = RunScript(script, &recorder, clock);
    EXPECT_EQ(recorder.log, script.calls);
    EXPECT_STREQ(String(outcome.state), String(script.end));
    EXPECT_EQ(outcome.epoch, script.epoch);
    EXPECT_EQ(outcome.timers, script.timers);
}

INSTANTIATE_TEST_SUITE_P(Scripts, MachineScriptTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return info.param.name; });

TEST(MachineTest, WithoutHandlerRunsTheSameTransitions) {
    for (const Script& script : kScripts) {
        SCOPED_TRACE(script.name);
        const Outcome outcome = RunScript(script, nullptr, std::make_shared<FakeClock>());
        EXPECT_STREQ(String(outcome.state), String(script.end));
        EXPECT_EQ(outcome.epoch, script.epoch);
        EXPECT_EQ(outcome.timers, script.timers);
    }
}

// Every press that leaves idle is announced before its hold delay starts and ends exactly once:
// as the recording it becomes (a start) or given up. The machine starts nothing without one.
TEST(MachineTest, EveryPendingPressEndsOnceAsARecordingOrGivenUp) {
    for (const Script& script : kScripts) {
        SCOPED_TRACE(script.name);
        auto clock = std::make_shared<FakeClock>();
        Recorder recorder(*clock);
        const Outcome outcome = RunScript(script, &recorder, clock);
        std::optional<std::string> open;  // the press waiting for its end
        for (const std::string& what : recorder.all) {
            if (what.starts_with("pending(")) {
                EXPECT_FALSE(open) << what << " while " << *open << " waits";
                open = what.substr(8);
            } else if (what.starts_with("abandoned(")) {
                EXPECT_EQ(open, what.substr(10)) << what;
                open.reset();
            } else if (what.starts_with("start(")) {
                EXPECT_TRUE(open) << what << " without a pending press";
                open.reset();
            }
        }
        EXPECT_EQ(open.has_value(), outcome.state == State::HoldPending);
        for (std::size_t timers : recorder.pendingTimers) EXPECT_EQ(timers, 0u);
    }
}

struct PressCase {
    std::string name;
    Settings settings;
    std::vector<Step> steps;
    std::vector<std::string> presses;  // "<ms> pending(<press>)", "<ms> abandoned(<press>)"
};

TEST(MachineTest, PressesAreAnnouncedAndGivenUp) {
    const PressCase cases[] = {
        {"TapWithoutDoubleTap", kPlain, {{0, "down"}, {100, "up"}}, {"0 pending(1)", "100 abandoned(1)"}},
        {"AutoRepeatIsOnePress",
         kPlain,
         {{0, "down"}, {50, "down"}, {100, "down"}, {120, "up"}},
         {"0 pending(1)", "120 abandoned(1)"}},
        {"HeldPressBecomesARecording", kPlain, {{0, "down"}, {1000, "up"}}, {"0 pending(1)"}},
        {"LongPressBelowASlowHoldDelay", kSlowHold, {{0, "down"}, {500, "up"}}, {"0 pending(1)", "500 abandoned(1)"}},
        {"DoubleTapKeepsTheSecondPress",
         kDoubleTap,
         LockedAt400({}),
         {"0 pending(1)", "100 abandoned(1)", "300 pending(3)"}},
        {"PressesDuringAHandsFreeRecordingAreNoNews",
         kDoubleTap,
         LockedAt400({{1000, "down"}, {2000, "up"}, {2100, "down"}, {2200, "up"}}),
         {"0 pending(1)", "100 abandoned(1)", "300 pending(3)"}},
        {"KeyChord", kChords, {{0, "down"}, {100, "key"}, {1000, "up"}}, {"0 pending(1)", "100 abandoned(1)"}},
        {"MouseChord", kChords, {{0, "down"}, {100, "mouse"}, {1000, "up"}}, {"0 pending(1)", "100 abandoned(1)"}},
        {"ChordsOffKeepThePress", kPlain, {{0, "down"}, {100, "key"}, {120, "mouse"}, {1000, "up"}}, {"0 pending(1)"}},
        {"Escape", kPlain, {{0, "down"}, {100, "esc"}, {500, "up"}}, {"0 pending(1)", "100 abandoned(1)"}},
        {"ForceCancel", kPlain, {{0, "down"}, {100, "cancel:sleep"}}, {"0 pending(1)", "100 abandoned(1)"}},
        {"CancelOfARecordingIsNoAbandonedPress", kPlain, {{0, "down"}, {300, "cancel:sleep"}}, {"0 pending(1)"}},
    };
    for (const PressCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<FakeClock>();
        Recorder recorder(*clock);
        Machine machine(clock, &recorder, c.settings);
        for (const auto& step : c.steps) At(*clock, machine, &recorder, step.ms, step.event);
        EXPECT_EQ(recorder.presses, c.presses);
    }
}

// The news of a press may take the handler a while; the hold delay still runs from the press.
TEST(MachineTest, HoldDelayRunsFromThePressWhateverTheNewsCosts) {
    class Slow : public Recorder {
    public:
        Slow(FakeClock& clock) : Recorder(clock), clock_(clock) {}
        void OnPressPending(std::uint64_t press) override {
            Recorder::OnPressPending(press);
            clock_.Advance(40ms);
        }
        FakeClock& clock_;
    };
    auto clock = std::make_shared<FakeClock>();
    Slow slow(*clock);
    Machine machine(clock, &slow, kPlain);
    At(*clock, machine, &slow, 0, "down");
    EXPECT_EQ(clock->Armed(), (std::vector<std::chrono::nanoseconds>{110ms}));
    At(*clock, machine, &slow, 1000, "up");
    EXPECT_EQ(slow.log, (std::vector<std::string>{"150 start(false)", "1000 stop"}));
}

// A press given up while its news is still being delivered never arms its hold timer.
TEST(MachineTest, APressGivenUpDuringItsNewsStartsNothing) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {{"esc", {"0 esc passed"}}, {"cancel:sleep", {}}};
    for (const auto& [event, log] : cases) {
        SCOPED_TRACE(event);
        class GivesUp : public Recorder {
        public:
            using Recorder::Recorder;
            void OnPressPending(std::uint64_t press) override {
                Recorder::OnPressPending(press);
                Deliver(*machine, this, event);
            }
            Machine* machine = nullptr;
            std::string event;
        };
        auto clock = std::make_shared<FakeClock>();
        GivesUp handler(*clock);
        Machine machine(clock, &handler, kPlain);
        handler.machine = &machine;
        handler.event = event;
        At(*clock, machine, &handler, 0, "down");
        EXPECT_EQ(machine.CurrentState(), State::Idle);
        EXPECT_EQ(clock->Pending(), 0u);
        At(*clock, machine, &handler, 1000, "up");
        EXPECT_EQ(handler.presses, (std::vector<std::string>{"0 pending(1)", "0 abandoned(1)"}));
        EXPECT_EQ(handler.log, log);
    }
}

TEST(MachineTest, StateNames) {
    const std::vector<std::pair<State, std::string>> cases = {
        {State::Idle, "idle"},
        {State::HoldPending, "hold_pending"},
        {State::Recording, "recording"},
        {State::LockedRecording, "locked_recording"},
        {static_cast<State>(4), "unknown"},
        {static_cast<State>(-1), "unknown"},
    };
    for (const auto& [state, name] : cases) EXPECT_EQ(String(state), name);
}

TEST(MachineTest, IsActiveOnlyWhileRecording) {
    auto clock = std::make_shared<FakeClock>();
    Machine machine(clock, nullptr, kDoubleTap);
    EXPECT_FALSE(machine.IsActive());
    At(*clock, machine, nullptr, 0, "down");
    EXPECT_FALSE(machine.IsActive());
    At(*clock, machine, nullptr, 150, "wait");
    EXPECT_TRUE(machine.IsActive());
    At(*clock, machine, nullptr, 1000, "up");
    EXPECT_FALSE(machine.IsActive());
    for (const auto& [ms, event] : LockedAt400({})) At(*clock, machine, nullptr, 1100 + ms, event);
    EXPECT_EQ(machine.CurrentState(), State::LockedRecording);
    EXPECT_TRUE(machine.IsActive());
}

// Zero and negative durations become 150 ms hold, 250 ms minimum and a 300 s watchdog, whether
// given at creation or later.
TEST(MachineTest, DefaultsReplaceZeroAndNegativeDurations) {
    const Settings zero{};
    const Settings negative{.HoldDelay = -1ms, .MinRecord = -1s, .MaxRecord = -1s};
    for (bool viaUpdate : {false, true}) {
        for (const Settings& settings : {zero, negative}) {
            SCOPED_TRACE(viaUpdate ? "UpdateSettings" : "constructor");
            auto clock = std::make_shared<FakeClock>();
            Recorder recorder(*clock);
            Machine machine(clock, &recorder, viaUpdate ? Settings{1s, 1s, 1s, false, false} : settings);
            if (viaUpdate) machine.UpdateSettings(settings);
            At(*clock, machine, &recorder, 0, "down");
            At(*clock, machine, &recorder, 399, "up");
            At(*clock, machine, &recorder, 500, "down");
            At(*clock, machine, &recorder, 900, "up");
            EXPECT_EQ(recorder.log, (std::vector<std::string>{"150 start(false)", "399 cancel(too_short)",
                                                              "650 start(false)", "900 stop"}));
            EXPECT_EQ(clock->Armed(), (std::vector<std::chrono::nanoseconds>{150ms, 300s, 150ms, 300s}));
        }
    }
}

TEST(MachineTest, UpdateSettingsAppliesFromTheNextArmingAndEvent) {
    auto clock = std::make_shared<FakeClock>();
    Recorder recorder(*clock);
    Machine machine(clock, &recorder, kPlain);
    At(*clock, machine, &recorder, 0, "down");
    // The armed hold timer keeps its 150 ms; chords cancel from the next event on.
    machine.UpdateSettings({.HoldDelay = 500ms, .SmartChordCancel = true});
    At(*clock, machine, &recorder, 1000, "up");
    At(*clock, machine, &recorder, 2000, "down");
    At(*clock, machine, &recorder, 2400, "mouse");
    At(*clock, machine, &recorder, 2600, "up");
    machine.UpdateSettings({.HoldDelay = 500ms, .DoubleTapHandsFree = true});
    At(*clock, machine, &recorder, 3000, "down");
    At(*clock, machine, &recorder, 3100, "up");
    At(*clock, machine, &recorder, 3200, "down");
    At(*clock, machine, &recorder, 3300, "up");
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"150 start(false)", "1000 stop", "3300 start(true)"}));
}

// The hold timer's callback had already started when the release stopped the timer; it runs
// while the next press is pending and must not start a recording for it.
TEST(MachineTest, LateHoldCallbackOfAnEarlierPressDoesNothing) {
    auto clock = std::make_shared<FakeClock>();
    Recorder recorder(*clock);
    Machine machine(clock, &recorder, kPlain);
    At(*clock, machine, &recorder, 0, "down");
    auto lateHold = clock->TakeNext();
    ASSERT_TRUE(lateHold);
    At(*clock, machine, &recorder, 100, "up");
    At(*clock, machine, &recorder, 200, "down");
    lateHold();
    EXPECT_EQ(machine.CurrentState(), State::HoldPending);
    EXPECT_TRUE(recorder.log.empty());
    At(*clock, machine, &recorder, 1000, "up");
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"350 start(false)", "1000 stop"}));
}

TEST(MachineTest, LateWatchdogCallbackOfAnEarlierRecordingDoesNothing) {
    auto clock = std::make_shared<FakeClock>();
    Recorder recorder(*clock);
    Machine machine(clock, &recorder, kDoubleTap);
    for (const auto& [ms, event] : LockedAt400({})) At(*clock, machine, &recorder, ms, event);
    auto lateWatchdog = clock->TakeNext();
    ASSERT_TRUE(lateWatchdog);
    At(*clock, machine, &recorder, 1000, "stop_locked");
    for (const auto& [ms, event] : LockedAt400({})) At(*clock, machine, &recorder, 1100 + ms, event);
    lateWatchdog();
    EXPECT_EQ(machine.CurrentState(), State::LockedRecording);
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"400 start(true)", "1000 stop", "1500 start(true)"}));
}

TEST(MachineTest, TimerCallbackAfterTheMachineIsGoneDoesNothing) {
    auto clock = std::make_shared<FakeClock>();
    Recorder recorder(*clock);
    auto machine = std::make_unique<Machine>(clock, &recorder, kPlain);
    machine->TriggerDown();
    auto lateHold = clock->TakeNext();
    ASSERT_TRUE(lateHold);
    machine.reset();
    lateHold();
    EXPECT_TRUE(recorder.log.empty());
}

// The dictation controller refuses a start from inside OnStartRecording by cancelling, and asks
// whether a recording is active from inside its handlers.
class Refuser : public Recorder {
public:
    using Recorder::Recorder;
    void OnStartRecording(bool locked) override {
        Recorder::OnStartRecording(locked);
        Note(machine->IsActive() ? "active" : "inactive");
        machine->ForceCancel("refused");
    }
    void OnCancelRecording(std::string reason) override {
        Recorder::OnCancelRecording(reason);
        Note(machine->IsActive() ? "active" : "inactive");
    }
    Machine* machine = nullptr;
};

TEST(MachineTest, HandlerMayCallBackIntoTheMachine) {
    auto clock = std::make_shared<FakeClock>();
    Refuser refuser(*clock);
    Machine machine(clock, &refuser, kPlain);
    refuser.machine = &machine;
    At(*clock, machine, &refuser, 0, "down");
    At(*clock, machine, &refuser, 300, "up");
    EXPECT_EQ(refuser.log,
              (std::vector<std::string>{"150 start(false)", "150 active", "150 cancel(refused)", "150 inactive"}));
    EXPECT_EQ(machine.CurrentState(), State::Idle);
    EXPECT_EQ(machine.Epoch(), 2u);
    EXPECT_EQ(clock->Pending(), 0u);
}

}  // namespace
}  // namespace orvane::hotkey

namespace orvane::hotkey {
namespace {

TEST(MachineTest, AKeyIsAnsweredBeforeTheWorkItSetsOffIsDone) {
    struct Case {
        const char* name;
        Settings settings;
        bool escape;
        bool swallow;
        std::vector<std::string> work;  // what the follow-up tells the handler
    };
    const Case cases[] = {
        {"Escape ends the recording", kPlain, true, true, {"150 cancel(escape)"}},
        {"a chord ends it without swallowing", kChords, false, false, {"150 cancel(chord)"}},
        {"a key without chords does nothing", kPlain, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<FakeClock>();
        Recorder recorder(*clock);
        Machine machine(clock, &recorder, c.settings);
        At(*clock, machine, &recorder, 0, "down");
        clock->Advance(150ms);
        recorder.log.clear();
        Machine::KeyAnswer answer = machine.AnswerOtherKey(c.escape);
        EXPECT_EQ(answer.swallow, c.swallow);
        // The machine has moved on already; the handler hears of it only from the follow-up.
        EXPECT_EQ(machine.CurrentState(), c.work.empty() ? State::Recording : State::Idle);
        EXPECT_TRUE(recorder.log.empty());
        EXPECT_EQ(static_cast<bool>(answer.followUp), !c.work.empty());
        if (answer.followUp) answer.followUp();
        EXPECT_EQ(recorder.log, c.work);
    }
}

}  // namespace
}  // namespace orvane::hotkey
