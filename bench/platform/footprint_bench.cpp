// The desktop program's footprint. Without a display: the cost of one HUD frame
// while recording (the model's animation step, its layout and the Cairo drawing of
// the 228 x 44 panel), for both styles and the transcribing wave. Under an X display
// (DISPLAY set; the test command's services give one): the windowed program started
// in the background in a private data folder, with no model and the first-run setup
// done, so that neither the HUD nor the dashboard window exists; its resident memory
// and the processor time it uses while idle; then the dashboard window shown by a
// second start, closed, and the same figures again (the web engine's own processes
// counted apart). ORVANE_BENCH_IDLE_SECONDS sets each idle period (default 60).
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/hud_model.h"
#include "platform/linux/hud_window.h"
#include "program/process.h"
#include "screen.h"

namespace {

using namespace std::chrono_literals;
using orvane::platform::HudBands;
using orvane::platform::desktop::HudModel;
using orvane::platform::desktop::HudPainter;
using orvane::platform::desktop::testing::Screen;
using orvane::platform::desktop::testing::TopLevel;
using orvane::program::testing::EnvChanges;
using orvane::program::testing::Process;
using Clock = std::chrono::steady_clock;

// Microseconds per frame: mean and 99th percentile.
struct FrameCost {
    double mean = 0;
    double p99 = 0;
};

// With words, a new phrase every two seconds adds to the words recognised so far.
FrameCost hudFrames(int32_t state, bool glass, int frames, bool words) {
    HudPainter painter;
    HudModel model;
    model.SetGlass(glass);
    model.SetTextWidth([&](std::string_view text) { return painter.TextWidth(text); });
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, words ? 520 : 228, words ? 78 : 44);
    cairo_t* cr = cairo_create(surface);
    std::vector<double> costs;
    costs.reserve(frames);
    std::string heard;
    for (int i = 0; i < frames; ++i) {
        if (words && i % 60 == 0) heard += "and this is what the speaker said next, ";
        // About three level reports arrive between two frames.
        const auto start = Clock::now();
        for (int r = 0; r < 3; ++r) {
            HudBands bands;
            for (size_t b = 0; b < bands.size(); ++b) bands[b] = float((i * 7 + r * 3 + b * 5) % 20) / 20.0f;
            model.Update(state, "", bands, i / 30, heard);
        }
        model.Tick();
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_restore(cr);
        painter.Draw(cr, model.Layout(painter.TextHeight()));
        cairo_surface_flush(surface);
        costs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    std::sort(costs.begin(), costs.end());
    return {std::accumulate(costs.begin(), costs.end(), 0.0) / frames, costs[size_t(frames * 0.99)]};
}

// A process's memory in MB, from /proc: resident (every page it maps that is in
// memory, shared library pages included), its proportional share of them, and its
// unique (private) and anonymous memory. Zeros when it is gone.
struct Memory {
    double rss = 0;
    double pss = 0;
    double uss = 0;
    double anonymous = 0;

    Memory& operator+=(const Memory& o) {
        rss += o.rss;
        pss += o.pss;
        uss += o.uss;
        anonymous += o.anonymous;
        return *this;
    }
};

Memory memory(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    std::string name;
    double kb = 0;
    std::string unit;
    std::string line;
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        if (!(fields >> name >> kb >> unit)) continue;
        const double mb = kb / 1024.0;
        if (name == "Rss:") m.rss = mb;
        if (name == "Pss:") m.pss = mb;
        if (name == "Private_Clean:" || name == "Private_Dirty:") m.uss += mb;
        if (name == "Anonymous:") m.anonymous = mb;
    }
    return m;
}

// A process's processor time (user + system) in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The processes whose parent is pid.
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == pid) out.push_back(std::stoi(name));
    }
    return out;
}

struct Idle {
    Memory program;
    Memory children;
    double programCpu = 0;
    double childrenCpu = 0;
};

Idle idleFigures(pid_t pid, int seconds) {
    Idle idle;
    const auto kids = children(pid);
    idle.program = memory(pid);
    const double cpu = cpuSeconds(pid);
    double kidsCpu = 0;
    for (pid_t kid : kids) kidsCpu += cpuSeconds(kid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    idle.programCpu = cpuSeconds(pid) - cpu;
    for (pid_t kid : kids) {
        idle.children += memory(kid);
        idle.childrenCpu += cpuSeconds(kid);
    }
    idle.childrenCpu -= kidsCpu;
    return idle;
}

void printMemory(const char* what, const Memory& m, double cpu, int seconds) {
    std::printf("%-46s rss %6.1f MB  pss %6.1f MB  uss %6.1f MB  anon %6.1f MB  cpu %.3f s in %d s\n", what, m.rss,
                m.pss, m.uss, m.anonymous, cpu, seconds);
}

void printIdle(const char* what, const Idle& idle, int seconds) {
    printMemory(what, idle.program, idle.programCpu, seconds);
    if (idle.children.rss > 0) printMemory("  its web engine processes", idle.children, idle.childrenCpu, seconds);
}

std::optional<TopLevel> waitForDashboard(Screen& screen, pid_t pid, bool mapped) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        auto window = screen.FindByTitle("Orvane", pid);
        if (window && window->mapped == mapped) return window;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

int programFigures(int seconds) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::perror("footprint_bench: mkdtemp");
        return 1;
    }
    std::filesystem::create_directories(dir + "/data");
    std::ofstream(dir + "/data/settings.json") << R"({"onboarding_completed": true})";
    const EnvChanges env = {
        {"ORVANE_DATA_DIR", dir + "/data"},
        {"XDG_RUNTIME_DIR", dir},
        {"XDG_CONFIG_HOME", dir + "/config"},
        {"ORVANE_NO_AUTO_DOWNLOAD", "1"},
        {"ORVANE_DISABLE_SHARED_MODELS", "1"},
        {"ORVANE_MODELS_DIRS", dir + "/models"},
        // Nothing listens here: the version check fails open without leaving the machine.
        {"ORVANE_VERSION_POLICY_URL", "http://127.0.0.1:9/policy.json"},
    };
    int status = 0;
    Screen screen;
    {
        Process program(ORVANE_PROGRAM, {"--background"}, env);
        if (!program.WaitForErrorLine("Orvane: the dashboard is at ", 30s)) {
            std::fprintf(stderr, "footprint_bench: the program did not start on the display: %s\n",
                         program.Stderr().c_str());
            return 1;
        }
        // Start-up work (the first version check, the tray) settles first.
        std::this_thread::sleep_for(5s);
        if (screen.FindByTitle("Orvane", program.Pid())) {
            std::fprintf(stderr, "footprint_bench: the dashboard window exists before it was asked for\n");
            status = 1;
        }
        printIdle("idle, HUD hidden, dashboard never opened", idleFigures(program.Pid(), seconds), seconds);

        // A second start shows the dashboard; the window manager's close hides it.
        orvane::program::testing::Run(ORVANE_PROGRAM, {}, env, 30s);
        auto shown = waitForDashboard(screen, program.Pid(), true);
        if (!shown) {
            std::fprintf(stderr, "footprint_bench: the dashboard window never showed\n");
            status = 1;
        } else {
            std::this_thread::sleep_for(10s);  // the page loads and fills in
            screen.RequestClose(shown->id);
            if (!waitForDashboard(screen, program.Pid(), false)) status = 1;
            std::this_thread::sleep_for(5s);
            printIdle("idle after the dashboard was shown and closed", idleFigures(program.Pid(), seconds), seconds);
        }
        program.Signal(SIGTERM);
        auto exit = program.Wait(30s);
        if (!exit || exit->status != 0) {
            std::fprintf(stderr, "footprint_bench: the program did not end cleanly\n");
            status = 1;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}

}  // namespace

int main() {
    constexpr int kFrames = 3000;
    std::printf(
        "HUD frame (3 level updates, animation step, layout, Cairo drawing of 228 x 44, or 520 x 78 with the words), "
        "%d frames\n",
        kFrames);
    struct Case {
        const char* name;
        int32_t state;
        bool glass;
        bool words = false;
    };
    for (const Case& c : {Case{"recording, glass", 1, true}, Case{"recording, plain", 1, false},
                          Case{"transcribing, glass", 3, true}, Case{"recording, words", 1, true, true}}) {
        const FrameCost cost = hudFrames(c.state, c.glass, kFrames, c.words);
        std::printf("  %-20s mean %7.1f us   p99 %7.1f us   (%.2f%% of a core at 30 frames/s)\n", c.name, cost.mean,
                    cost.p99, cost.mean * 30 / 1e4);
    }

    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::printf("no DISPLAY: the program's idle figures need an X display (scripts/services.sh starts one)\n");
        return 0;
    }
    const char* secondsEnv = std::getenv("ORVANE_BENCH_IDLE_SECONDS");
    const int seconds = secondsEnv && std::atoi(secondsEnv) > 0 ? std::atoi(secondsEnv) : 60;
    return programFigures(seconds);
}
