// Insertion through the desktop portals on the real desktops the test services
// start (scripts/desktops.sh), as the desktops' user: the time from the inserter's
// Insert (the platform's InjectText) to the dictation in the native Wayland GTK
// target's entry, by paste through the RemoteDesktop session (the Notify calls and
// libei) and the desktop's clipboard (GNOME's Clipboard portal, KWin's data
// control); p50 and p95 over 20 insertions per desktop and path. Times of the
// target's text changes come from the monotonic clock, which steady_clock reads too.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/accessibility.h"
#include "platform/linux/desktop_support.h"
#include "platform/linux/inserter.h"
#include "platform/linux/portal/clipboard_portal.h"
#include "platform/linux/portal/desktop_consent.h"
#include "platform/linux/portal/desktop_fingers.h"
#include "platform/linux/portal/remote_desktop.h"
#include "platform/linux/portal/remote_desktop_keys.h"
#include "platform/linux/wayland/wayland_desktop.h"

namespace {

using namespace orvane::platform::desktop;
using namespace orvane::platform::desktop::testing;
using Clock = std::chrono::steady_clock;

constexpr int kInsertions = 20;
constexpr const char* kText = "so the café board looks fine today ✓ and we can move on 🎉";

struct Spread {
    double p50 = 0;
    double p95 = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
        return values[std::min(i, values.size() - 1)];
    };
    return {at(0.5), at(0.95)};
}

double since(Clock::time_point start, int64_t changedAtUs) {
    const auto startUs = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    return static_cast<double>(changedAtUs - startUs) / 1000.0;
}

// One desktop and key path: the session on seeded consent, the inserter over it, and
// the target; nullopt when a part could not be made.
std::optional<Spread> measure(const std::string& prefix, bool gnome, const std::string& libei) {
    const std::string bus = Env((prefix + "_BUS").c_str());
    setenv("XDG_RUNTIME_DIR", Env((prefix + "_RUNTIME").c_str()).c_str(), 1);
    setenv("WAYLAND_DISPLAY", Env((prefix + "_WAYLAND").c_str()).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("GDK_BACKEND", "wayland", 1);
    unsetenv("DISPLAY");
    char folder[] = "/tmp/orvane-portal-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return std::nullopt;
    const std::filesystem::path data = folder;
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{data};

    // GNOME's shell starts in its overview, which the finger's session leaves.
    std::unique_ptr<orvane::platform::desktop::Finger> finger;
    if (gnome) finger = MutterFinger(bus);
    TargetApp target(ORVANE_WAYLAND_TEST_TARGET);
    if (!target.Ready() || !target.Focus("entry") || !target.Watch("entry")) return std::nullopt;
    const std::string token = SeedConsent(bus, gnome);
    if (token.empty()) return std::nullopt;
    const std::filesystem::path tokenFile = data / "remote-desktop-token";
    if (!WriteRestoreToken(tokenFile, token)) return std::nullopt;

    RemoteDesktop session({.busAddress = bus, .tokenFile = tokenFile, .clipboard = gnome, .libei = libei});
    std::unique_ptr<InsertionClipboard> portalClipboard;
    std::unique_ptr<WaylandDesktop> wayland;
    InsertionClipboard* clipboard = nullptr;
    if (gnome) {
        portalClipboard = NewPortalClipboard(session);
        clipboard = portalClipboard.get();
    } else if (auto connected = WaylandDesktop::Connect()) {
        wayland = std::move(*connected);
        clipboard = wayland->Clipboard();
    }
    const RemoteDesktopStatus status = session.WaitStarted(std::chrono::seconds(20));
    if (status.state != RemoteDesktopState::Running || clipboard == nullptr) {
        std::fprintf(stderr, "%s: no session: %s\n", prefix.c_str(), status.message.c_str());
        return std::nullopt;
    }
    RemoteDesktopKeys keys(session);
    Accessibility accessibility({}, nullptr, bus);
    Inserter inserter(*clipboard, &keys, nullptr, accessibility, {});
    target.Own("the user's own words");

    std::vector<double> latencies;
    for (int round = 0; round < kInsertions; ++round) {
        target.Set("entry", "");
        target.ForgetChanges();
        inserter.RecordingStarted();
        const auto called = Clock::now();
        if (inserter.Insert(kText, true, true, 0, false) != orvane::platform::InjectPasted) return std::nullopt;
        const auto at = target.WaitForChange("entry", [](const std::string& text) { return text == kText; });
        if (!at) {
            std::fprintf(stderr, "%s: round %d, the entry has \"%s\"\n", prefix.c_str(), round,
                         target.Text("entry").c_str());
            return std::nullopt;
        }
        latencies.push_back(since(called, *at));
        // The user's clipboard is back before the next one, as between dictations.
        if (!Eventually([&] { return inserter.PendingRestores() == 0; })) return std::nullopt;
    }
    return spread(latencies);
}

}  // namespace

int main() {
    struct Path {
        const char* name;
        const char* prefix;
        bool gnome;
        bool eis;
    };
    const std::string libei = Env("ORVANE_TEST_KDE_LIBEI");
    bool any = false;
    int failed = 0;
    for (const Path& path : {Path{"GNOME, Notify calls", "ORVANE_TEST_GNOME", true, false},
                             Path{"GNOME, libei", "ORVANE_TEST_GNOME", true, true},
                             Path{"KDE, Notify calls", "ORVANE_TEST_KDE", false, false},
                             Path{"KDE, libei", "ORVANE_TEST_KDE", false, true}}) {
        if (Env((std::string(path.prefix) + "_BUS").c_str()).empty() || (path.eis && libei.empty())) continue;
        any = true;
        const auto figures = measure(path.prefix, path.gnome, path.eis ? libei : "");
        if (!figures) {
            std::printf("%-22s failed\n", path.name);
            ++failed;
            continue;
        }
        std::printf("%-22s InjectText to the text in the entry, by paste: p50 %.1f ms, p95 %.1f ms (%d insertions)\n",
                    path.name, figures->p50, figures->p95, kInsertions);
    }
    if (!any) std::printf("no desktop: scripts/desktops.sh starts them (start_desktop gnome, start_desktop kde)\n");
    return failed == 0 ? 0 : 1;
}
