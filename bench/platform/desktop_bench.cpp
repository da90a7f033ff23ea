// The desktop's figures under the test command's Xvfb, with the GTK target
// application as the focused program:
// - trigger release to the text in the target's entry, for whole dictations through
//   the App (real trigger machine, text stage, stores; recognition answers at
//   once), by paste and by typing: p50 and p95 over 50 dictations
//   (release_to_text.h, shared with the Wayland benchmark);
// - an XInput2 key press to the trigger machine's OnTriggerDown: p50 and p95;
// - typing speed into the entry, in characters per second;
// - the hold threshold to the first captured sample of the real PulseAudio
//   recorder: the time from Start to the first level report, and the sound a
//   recording lacks of the time from Start to Stop.
#include <X11/keysym.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "platform/linux/desktop_support.h"
#include "platform/linux/linux_platform.h"
#include "platform/release_to_text.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using bench::desktop::Clock;
using bench::desktop::Millis;
using bench::desktop::Spread;
using bench::desktop::SpreadOf;
using platform::desktop::LinuxPlatform;
using platform::desktop::testing::Finger;
using platform::desktop::testing::TargetApp;

constexpr int kPresses = 50;
constexpr int kRecordings = 20;

int run(LinuxPlatform& desktop) {
    TargetApp target(ORVANE_TEST_TARGET);
    Finger finger;
    if (!target.Ready() || !finger.Ok() || !target.Focus("entry") || !target.Watch("entry")) {
        std::fprintf(stderr, "the target application did not start\n");
        return 1;
    }

    // An XInput2 press to OnTriggerDown, through the action queue.
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Clock::time_point> down;
    bool up = false;
    platform::Callbacks callbacks;
    callbacks.OnTriggerDown = [&] {
        std::lock_guard lock(mu);
        down = Clock::now();
        changed.notify_all();
    };
    callbacks.OnTriggerUp = [&] {
        std::lock_guard lock(mu);
        up = true;
        changed.notify_all();
    };
    desktop.SetCallbacks(callbacks);
    std::vector<double> toMachine;
    for (int i = 0; i < kPresses; ++i) {
        {
            std::lock_guard lock(mu);
            down.reset();
            up = false;
        }
        const auto pressed = Clock::now();
        finger.Press(XK_Control_L);
        std::unique_lock lock(mu);
        if (!changed.wait_for(lock, 10s, [&] { return down.has_value(); })) return 1;
        toMachine.push_back(Millis(*down - pressed));
        lock.unlock();
        finger.Release(XK_Control_L);
        lock.lock();
        if (!changed.wait_for(lock, 10s, [&] { return up; })) return 1;
    }
    desktop.SetCallbacks({});
    const Spread machine = SpreadOf(toMachine);
    std::printf("XInput2 key press to OnTriggerDown: p50 %.2f ms, p95 %.2f ms (%d presses)\n", machine.p50, machine.p95,
                kPresses);

    if (!bench::desktop::PrintTypingSpeeds(desktop, target)) return 1;
    // Whole dictations, in the App on this desktop, through the trigger key.
    const bench::desktop::Trigger trigger{.Press = [&] { finger.Press(XK_Control_L); },
                                          .Release = [&] { finger.Release(XK_Control_L); }};
    if (!bench::desktop::PrintReleaseToText(desktop, target, trigger)) return 1;

    // The real recorder, as the hold threshold starts it.
    const char* pulse = std::getenv("PULSE_SERVER");
    if (pulse == nullptr || *pulse == '\0') {
        std::printf("recorder start: skipped (no PULSE_SERVER)\n");
        return 0;
    }
    auto recorder = audio::NewRecorder();
    std::vector<double> firstReport, missing;
    for (int i = 0; i < kRecordings; ++i) {
        std::atomic<Clock::rep> reported{0};
        const auto start = Clock::now();
        auto started = recorder->Start("", [&](const audio::Levels&) {
            Clock::rep none = 0;
            reported.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        });
        if (!started) {
            std::fprintf(stderr, "recorder: %s\n", started.error().Message().c_str());
            return 1;
        }
        std::this_thread::sleep_for(500ms);
        const auto stop = Clock::now();
        const audio::Recording recording = recorder->Stop();
        if (reported == 0) return 1;
        firstReport.push_back(Millis(Clock::duration(reported.load()) - start.time_since_epoch()));
        // What the recording lacks of the time from Start to Stop: mostly its start,
        // and at most the last fragment of its end.
        const double captured = static_cast<double>(recording.Samples.size()) / 16.0;
        missing.push_back(Millis(stop - start) - captured);
    }
    const Spread report = SpreadOf(firstReport);
    const Spread lost = SpreadOf(missing);
    std::printf(
        "recorder Start to the first level report: p50 %.1f ms, p95 %.1f ms; sound missing from Start to "
        "Stop (its start, and at most a fragment of its end): p50 %.1f ms, p95 %.1f ms (%d recordings)\n",
        report.p50, report.p95, lost.p50, lost.p95, kRecordings);
    return 0;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::printf("desktop benchmarks: skipped (no X display; the test services start one)\n");
        return 0;
    }
    // The recorder of the dictations is a stand-in: the microphone counts as there.
    auto created = LinuxPlatform::New({.executable = std::string(), .microphoneAvailable = [] { return true; }});
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().Message().c_str());
        return 1;
    }
    LinuxPlatform& desktop = **created;
    return bench::desktop::RunBesideMainLoop(desktop, [&desktop] { return run(desktop); });
}
