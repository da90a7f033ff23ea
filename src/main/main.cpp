// The program, loaded by the executable (launcher.cpp) for everything but a control
// command: the one-shot modes (print the version, print a compositor's trigger
// bindings, test insertion), the single-instance hand-off, then the App, the
// dashboard service and the control socket, run either headless until SIGINT or
// SIGTERM or on the desktop.
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "audio/recorder.h"
#include "audio/server_watch.h"
#include "config/config.h"
#include "config/store.h"
#include "main/bindings.h"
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
    bool desktop = false;                    // the platform is the Linux desktop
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

// The Linux desktop when its session can be reached (and the run is not headless),
// else the headless platform.
void choosePlatform(Program& program, bool headless, const std::string& dataDir) {
    if (!headless) {
        auto desktop = platform::desktop::LinuxPlatform::New(
            {.microphoneAvailable = [&server = program.soundServer] { return server.Answers(); },
             .endOnDisplayLoss = [&program] { endAfterDisplayLoss(program); },
             .dataDir = dataDir});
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

// Prints the bindings of the compositor for the trigger in the settings, exactly as
// the running program reads them; the commands name this executable.
int printBindings(const std::string& compositor) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string program = error ? std::string("orvane") : self.string();
    if (auto known = CompositorBindings(compositor, "", program); !known) {
        std::fprintf(stderr, "Orvane: %s\n", known.error().message.c_str());
        return 2;
    }
    auto store = config::NewStore("");
    if (!store) {
        std::fprintf(stderr, "Orvane settings unreadable: %s\n", store.error().message.c_str());
        return 1;
    }
    auto lines = CompositorBindings(compositor, (*store)->Get().TriggerKey, program);
    std::fputs(lines->c_str(), stdout);
    return 0;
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

// A launcher that started the program windowed and wants the dashboard's address
// with its token names a descriptor it holds the other end of in ORVANE_UI_URL_FD;
// the line goes there alone, never to a log. The standard streams are not taken.
void handOffDashboardURL(const std::string& url) {
    const char* named = std::getenv("ORVANE_UI_URL_FD");
    if (named == nullptr || *named == '\0') return;
    int fd = -1;
    const std::string_view text(named);
    if (auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), fd);
        err != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) {
        return;
    }
    const std::string line = "ORVANE_UI_URL=" + url + "\n";
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
}

int runWindowed(Program& program, const std::string& url, bool background) {
    // Installed before the lines go out, so that a signal sent as soon as they are
    // seen still ends the run in order.
    auto signals = InstallTerminationSignals();
    // Standard error ends up in the journal or the session's log: the address goes
    // there without its token, which controls everything. The window is the way in,
    // and a second start of the program opens it.
    const std::string address = "http://" + program.server->Addr() + "/";
    if (program.desktop) {
        std::fprintf(stderr, "Orvane: the dashboard is at %s\n", address.c_str());
        // What the session lets the program do, in one line.
        std::fprintf(stderr, "%s\n", platform::desktop::SessionLine(program.platform->Session()).c_str());
    } else {
        std::fprintf(stderr,
                     "Orvane: no display could be opened, running without a desktop; the dashboard is at %s "
                     "(its key is given only with --headless-ui)\n",
                     address.c_str());
    }
    handOffDashboardURL(url);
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

// The insertion self-test on its own: the desktop's platform without the App, its
// loop on this thread while a worker runs the test and ends the loop. One line per
// path on standard output; the status says whether every path works.
int runSelfTest() {
    std::unique_ptr<platform::Platform> platform;
    // The program's data folder, for the desktop's consent the program was given.
    auto dataDir = config::AppDataDir();
    if (auto desktop = platform::desktop::LinuxPlatform::New({.dataDir = dataDir ? *dataDir : std::string()})) {
        platform = std::move(*desktop);
    }
    std::vector<platform::InsertionCheck> checks;
    if (platform) {
        std::jthread tester([&] {
            checks = platform->TestInsertion();
            platform->Quit();
        });
        platform->RunMainLoop("");
    } else {
        checks = platform::HeadlessPlatform().TestInsertion();
    }
    for (const platform::InsertionCheck& check : checks) {
        std::printf("%s\n", platform::InsertionCheckLine(check).c_str());
    }
    return platform::EveryCheckedPathWorks(checks) ? 0 : 1;
}

// Every connection, file and pipe takes a descriptor, and the default soft limit
// (often 1024) is far below what the system allows: the soft limit goes up to the
// hard one, so that a burst of connections never starves the control socket or the
// stores' writes. The program waits on descriptors with poll(), which takes any
// number (select() could not).
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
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
    if (!flags.PrintBindings.empty()) return printBindings(flags.PrintBindings);
    if (flags.SelfTest) return runSelfTest();
    // A control command was sent by the executable (launcher.cpp).

    raiseDescriptorLimit();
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
    choosePlatform(program, flags.HeadlessUI, *dataDir);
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

// Called by the executable with its own arguments.
extern "C" __attribute__((visibility("default"))) int orvane_program_main(int argc, char** argv) {
    return orvane::main::run(argc, argv);
}
