// The program's entry: the two one-shot modes (print the version, send a control
// command), the single-instance hand-off, then the App, the dashboard service and
// the control socket, run either headless until SIGINT or SIGTERM or on the desktop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "audio/recorder.h"
#include "audio/server_watch.h"
#include "config/config.h"
#include "main/flags.h"
#include "main/signals.h"
#include "platform/headless_platform.h"
#include "platform/linux/linux_platform.h"
#include "server/ipc.h"
#include "server/server.h"
#include "singleinstance/lock.h"
#include "transcribe/whisper_native.h"

namespace orvane::main {

namespace {

constexpr const char* kVersion = ORVANE_VERSION;

// What runs after the lock is taken. The destructor takes it down in the reverse
// order of creation, the lock's hand-off going before the App it calls into.
struct Program {
    singleinstance::Lock lock;
    audio::ServerWatch soundServer;  // asked by the desktop platform: outlives it
    std::unique_ptr<platform::Platform> platform;
    platform::Dispatcher* events = nullptr;  // the platform's event delivery
    bool desktop = false;                    // the platform is the X11 desktop
    std::unique_ptr<app::App> app;
    std::unique_ptr<server::Server> server;
    std::unique_ptr<server::IPCListener> ipc;

    ~Program() {
        ipc.reset();
        server.reset();
        lock.Release();
        app.reset();
    }
};

// The microphone counts as granted when the sound server answers.
bool microphoneAvailable() {
    return audio::ListInputDevices().has_value();
}

// The headless platform answers permission queries as the desktop would on this
// machine.
platform::HeadlessAnswers desktopAnswers() {
    platform::HeadlessAnswers answers;
    const bool microphone = microphoneAvailable();
    answers.permissions.MicrophoneGranted = microphone;
    answers.permissions.MicrophoneStatus = platform::MicrophoneStatusName(microphone ? 3 : 2);
    return answers;
}

// The end when the display is lost, on a thread of the platform's while the main
// thread is held where it noticed: the steps of a quit; the platform then ends the
// process.
void endAfterDisplayLoss(Program& program) {
    if (program.ipc) program.ipc->Close();
    if (program.app) program.app->Shutdown();
    if (program.server) (void)program.server->Close();
    program.lock.Release();
}

// The X11 desktop when a display can be opened (and the run is not headless),
// else the headless platform.
void choosePlatform(Program& program, bool headless) {
    if (!headless) {
        auto desktop = platform::desktop::LinuxPlatform::New(
            {.microphoneAvailable = [&server = program.soundServer] { return server.Answers(); },
             .endOnDisplayLoss = [&program] { endAfterDisplayLoss(program); }});
        if (desktop) {
            program.events = &(*desktop)->Events();
            program.platform = std::move(*desktop);
            program.desktop = true;
            return;
        }
    }
    auto headlessPlatform = std::make_unique<platform::HeadlessPlatform>();
    headlessPlatform->SetAnswers(desktopAnswers());
    program.events = &headlessPlatform->Events();
    program.platform = std::move(headlessPlatform);
}

bool waylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland != nullptr && *wayland != '\0';
}

// What a Wayland session lets the program see, in one line.
void sayWhatWaylandShows(bool x11) {
    if (x11) {
        std::fputs(
            "Orvane: Wayland session: the trigger key, text insertion and field context work in X11 "
            "(XWayland) applications only; for the others bind \"orvane --ipc down\" and "
            "\"orvane --ipc up\" to a key\n",
            stderr);
    } else {
        std::fputs(
            "Orvane: Wayland session without XWayland: no key, application or text field can be seen; "
            "bind \"orvane --ipc down\" and \"orvane --ipc up\" to a key to dictate\n",
            stderr);
    }
}

// In background mode the dashboard opens only while the first-run setup is
// unfinished and something it covers is still missing.
bool dashboardNeededAtStart(Program& program) {
    const config::Config cfg = program.app->ConfigStore().Get();
    if (cfg.OnboardingCompleted) return false;
    const platform::PermissionStatus perm = program.platform->Permissions();
    const bool modelReady = cfg.Engine != "local" || program.app->ModelManager().IsInstalled(cfg.LocalModelID);
    return !perm.MicrophoneGranted || !perm.AccessibilityGranted || !modelReady;
}

int shutDown(Program& program) {
    if (program.ipc) program.ipc->Close();
    program.app->Shutdown();
    (void)program.server->Close();
    program.lock.Release();
    return 0;
}

int runHeadless(Program& program, const std::string& url) {
    // Installed before the line goes out, so that a signal sent as soon as the line
    // is seen still ends the run in order.
    auto signals = InstallTerminationSignals();
    if (!signals) {
        std::fprintf(stderr, "Orvane signal setup failed: %s\n", signals.error().message.c_str());
        return 1;
    }
    std::printf("ORVANE_UI_URL=%s\n", url.c_str());
    std::fflush(stdout);
    (*signals)->Wait();
    return shutDown(program);
}

int runWindowed(Program& program, const std::string& url, bool background) {
    // Installed before the lines go out, so that a signal sent as soon as they are
    // seen still ends the run in order.
    auto signals = InstallTerminationSignals();
    if (waylandSession()) sayWhatWaylandShows(program.desktop);
    if (program.desktop) {
        // Any browser on this machine reaches the dashboard at its address too, with
        // or without the window (a desktop without a tray has no other way back to it).
        std::fprintf(stderr, "Orvane: the dashboard is at %s\n", url.c_str());
    } else {
        std::fprintf(stderr, "Orvane: no display could be opened, running without a desktop; the dashboard is at %s\n",
                     url.c_str());
    }
    program.app->SyncAutostart();
    if (!background || dashboardNeededAtStart(program)) program.platform->OpenDashboard(url);

    std::jthread watcher;
    if (signals) {
        // A termination signal quits the way the menu's Quit does, which ends the loop.
        watcher = std::jthread([&program, &s = **signals] {
            if (s.Wait()) program.app->Shutdown();
        });
    }
    program.platform->RunMainLoop(url);
    if (signals) (*signals)->Cancel();
    if (watcher.joinable()) watcher.join();

    if (program.ipc) program.ipc->Close();
    (void)program.server->Close();
    program.lock.Release();
    return 0;
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedFlags parsed = ParseFlags(args, argc > 0 ? argv[0] : "orvane");
    if (!parsed.flags) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitStatus;
    }
    const Flags& flags = *parsed.flags;

    if (flags.Version) {
        std::printf("Orvane v%s\n", kVersion);
        return 0;
    }
    if (!flags.IPC.empty()) {
        const std::string path = server::IPCSocketPath();
        if (auto sent = server::SendIPC(path, flags.IPC); !sent) {
            std::fprintf(stderr, "Orvane IPC unavailable (%s): %s\n", path.c_str(), sent.error().message.c_str());
            return 1;
        }
        return 0;
    }

    transcribe::SilenceWhisperLogs();
    auto dataDir = config::AppDataDir();
    if (!dataDir) {
        std::fprintf(stderr, "Orvane data dir resolution failed: %s\n", dataDir.error().message.c_str());
        return 1;
    }
    auto acquired = singleinstance::Acquire(*dataDir, nullptr);
    if (!acquired) {
        std::fprintf(stderr, "Orvane lock error: %s\n", acquired.error().message.c_str());
        return 1;
    }
    if (!acquired->acquired) {
        // Another instance runs on this data folder: it shows its dashboard instead.
        if (!flags.Background) (void)singleinstance::NotifyRunning(*dataDir);
        return 0;
    }

    Program program;
    program.lock = std::move(acquired->lock);
    choosePlatform(program, flags.HeadlessUI);
    auto created = app::New(kVersion, *program.platform);
    if (!created) {
        std::fprintf(stderr, "Orvane initialization failed: %s\n", created.error().message.c_str());
        return 1;
    }
    program.app = std::move(*created);
    program.lock.SetFocusHandler([&app = *program.app] { app.OpenDashboard(); });

    auto started = server::New(*program.app);
    if (!started) {
        std::fprintf(stderr, "Orvane local server failed: %s\n", started.error().message.c_str());
        return 1;
    }
    program.server = std::move(*started);
    const std::string url = program.server->DashboardURL();

    auto ipc = server::ListenIPC(server::IPCSocketPath(), *program.events);
    if (!ipc) {
        // Dictation still works from the keyboard; only the control commands are lost.
        std::fprintf(stderr, "Orvane IPC listener unavailable: %s\n", ipc.error().message.c_str());
    } else {
        program.ipc = std::move(*ipc);
    }

    program.app->SetDashboardURL(url);
    program.app->StartBackgroundWorkers();

    if (flags.HeadlessUI) return runHeadless(program, url);
    return runWindowed(program, url, flags.Background);
}

}  // namespace

}  // namespace orvane::main

int main(int argc, char** argv) {
    return orvane::main::run(argc, argv);
}
