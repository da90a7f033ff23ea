// The Wayland session's figures under the test command's headless sway (which
// scripts/services.sh starts as an unprivileged user and names in
// ORVANE_TEST_WAYLAND_DISPLAY), with the native Wayland GTK target as the focused
// program and the platform's Wayland back end, once with the target's fields taking
// text from an input method (the text is committed there) and once without (the
// virtual keyboard pastes and types it, the clipboard through data control):
// - trigger release to the text in the target's entry, for whole dictations through
//   the App (recognition answers at once), by paste and by typing: p50 and p95 over
//   50 dictations (release_to_text.h, shared with the X11 benchmark). The trigger
//   comes as the compositor's bindings send it, "down" and "up" on the control
//   socket; starting the `orvane --ipc` process that sends them is ipc_bench's;
// - typing speed into the entry, in characters per second.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/desktop_support.h"
#include "platform/linux/linux_platform.h"
#include "platform/release_to_text.h"
#include "server/ipc.h"

namespace {

using namespace orvane;
using bench::desktop::LinuxPlatform;
using bench::desktop::TargetApp;

int run(LinuxPlatform& desktop, const std::string& socket) {
    const platform::SessionFacts facts = desktop.Session();
    std::printf("session: %s; insertion: %s; clipboard: %s\n", facts.session.c_str(), facts.insertion.c_str(),
                facts.clipboard.c_str());
    if (!facts.session.starts_with("Wayland")) {
        std::fprintf(stderr, "the platform did not choose its Wayland back end\n");
        return 1;
    }
    auto listener = server::ListenIPC(socket, desktop.Events());
    if (!listener) {
        std::fprintf(stderr, "control socket: %s\n", listener.error().Message().c_str());
        return 1;
    }
    const auto send = [&](const char* command) {
        if (auto sent = server::SendIPC(socket, command); !sent) {
            std::fprintf(stderr, "control socket: %s\n", sent.error().Message().c_str());
        }
    };
    const bench::desktop::Trigger trigger{.Press = [&] { send("down"); }, .Release = [&] { send("up"); }};

    // The paste key follows the compositor's word on the focused window.
    const std::string appId = std::filesystem::path(ORVANE_WAYLAND_TEST_TARGET).filename();
    struct Field {
        const char* name;
        std::vector<std::string> args;
    };
    for (const Field& field : {Field{"a field with text input: the input method commits the text", {}},
                               Field{"a field without text input: the virtual keyboard", {"--no-text-input"}}}) {
        std::printf("%s\n", field.name);
        TargetApp target(ORVANE_WAYLAND_TEST_TARGET, field.args);
        if (!target.Ready() || !target.Focus("entry") || !target.Watch("entry") ||
            !platform::desktop::testing::Eventually([&] { return desktop.ActiveAppName() == appId; })) {
            std::fprintf(stderr, "the target application did not start or get the focus\n");
            return 1;
        }
        if (!bench::desktop::PrintTypingSpeeds(desktop, target) ||
            !bench::desktop::PrintReleaseToText(desktop, target, trigger)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* display = std::getenv("ORVANE_TEST_WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::printf(
            "sway benchmarks: skipped (no headless sway in ORVANE_TEST_WAYLAND_DISPLAY; the test services "
            "start one)\n");
        return 0;
    }
    // A Wayland session, set up before the platform's threads read the environment.
    ::setenv("WAYLAND_DISPLAY", display, 1);
    if (const char* runtime = std::getenv("ORVANE_TEST_WAYLAND_RUNTIME_DIR")) ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "sway", 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::unsetenv("DISPLAY");
    std::string folder = "/tmp/orvane-sway-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string socket = folder + "/orvane.sock";
    int status = 1;
    {
        // The recorder of the dictations is a stand-in: the microphone counts as there.
        auto created = LinuxPlatform::New({.executable = std::string(), .microphoneAvailable = [] { return true; }});
        if (!created) {
            std::fprintf(stderr, "%s\n", created.error().Message().c_str());
        } else {
            LinuxPlatform& desktop = **created;
            status = bench::desktop::RunBesideMainLoop(desktop, [&] { return run(desktop, socket); });
        }
    }
    std::filesystem::remove_all(folder);
    return status;
}
