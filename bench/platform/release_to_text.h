// What the desktop benchmarks of both sessions (X11 and Wayland) share: whole
// dictations through the App on the real desktop platform, timed from the trigger's
// release to the text in the focused target application's entry (recognition answers
// at once), by paste and by typing; the typing speed into that entry; and the main
// loop that the platform's synchronous calls need. The session's own benchmark says
// how the trigger is pressed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/linux/desktop_support.h"
#include "platform/linux/linux_platform.h"

namespace orvane::bench::desktop {

using Clock = std::chrono::steady_clock;
using platform::desktop::LinuxPlatform;
using platform::desktop::testing::TargetApp;

// Dictations per insertion path.
inline constexpr int kDictations = 50;
// The targets of both sessions.
inline constexpr double kReleaseToTextMostMs = 25;
inline constexpr double kTypingLeastPerSecond = 500;

struct Spread {
    double p50 = 0;
    double p95 = 0;
};
Spread SpreadOf(std::vector<double> values);
double Millis(Clock::duration d);

// The trigger as the benchmark's user works it; each returns once the press or the
// release is on its way to the program.
struct Trigger {
    std::function<void()> Press;
    std::function<void()> Release;
};

// Types texts of few and of many distinct characters into the target's entry (which
// has the focus and is watched) and prints the speed of each; false when one did not
// arrive whole.
bool PrintTypingSpeeds(LinuxPlatform& desktop, TargetApp& target);

// kDictations whole dictations by paste and as many typed, through an App on
// desktop (its own data folder, instant recognition, a recorder that replays voiced
// sound) worked by trigger; prints p50 and p95 of each path. False when a dictation's
// text did not reach the entry.
bool PrintReleaseToText(LinuxPlatform& desktop, TargetApp& target, const Trigger& trigger);

// Runs bench on a thread of its own once desktop's main loop runs, and the loop until
// bench has ended; bench's status.
int RunBesideMainLoop(LinuxPlatform& desktop, std::function<int()> bench);

}  // namespace orvane::bench::desktop
