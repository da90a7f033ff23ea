#include "program/sway.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/other_user.h"
#include "support/temp_dir.h"

namespace orvane::program::testing {

namespace {

constexpr const char* kSway = "/usr/bin/sway";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The first socket in folder whose name starts with prefix, or empty.
std::string findSocket(const std::filesystem::path& folder, std::string_view prefix = "wayland-") {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_socket(ec) && entry.path().filename().string().starts_with(prefix)) return entry.path();
    }
    return {};
}

}  // namespace

bool CanRunSway() {
    return orvane::testing::CanRunAsOtherUser() && ::access(kSway, X_OK) == 0 && ::access(kSetpriv, X_OK) == 0;
}

std::unique_ptr<Sway> Sway::Start(const std::filesystem::path& dir, const std::filesystem::path& runtime,
                                  const std::string& config, std::string& error) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(runtime);
    orvane::testing::WriteFile(dir / "sway.config", config);
    for (const auto& path : {dir, dir / "home", dir / "sway.config", runtime}) {
        if (::chown(path.c_str(), orvane::testing::kOtherUID, orvane::testing::kOtherGID) != 0) {
            error = "cannot hand " + path.string() + " to the other user";
            return nullptr;
        }
    }
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::vector<std::string> args = {
        "--reuid=" + std::to_string(orvane::testing::kOtherUID),
        "--regid=" + std::to_string(orvane::testing::kOtherGID),
        "--clear-groups",
        "env",
        "-i",
        "HOME=" + (dir / "home").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "PATH=/usr/bin:/bin",
        "WLR_BACKENDS=headless",
        "WLR_LIBINPUT_NO_DEVICES=1",
        "WLR_RENDERER=pixman",
        kSway,
        "-c",
        (dir / "sway.config").string(),
    };
    auto process = std::make_unique<Process>(kSetpriv, args, EnvChanges{});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (std::string socket = findSocket(runtime); !socket.empty()) {
            return std::unique_ptr<Sway>(new Sway(std::move(process), runtime, std::move(socket)));
        }
        if (process->Wait(std::chrono::milliseconds(20)).has_value() || std::chrono::steady_clock::now() > deadline) {
            error = "sway did not start: " + process->Stderr();
            return nullptr;
        }
    }
}

CommandOutcome Sway::Message(const std::vector<std::string>& args) {
    // The command socket comes a moment after the display socket.
    std::string ipc;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ipc = findSocket(runtime_, "sway-ipc.")).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto run = Run("/usr/bin/swaymsg", args, {{"SWAYSOCK", ipc}}, std::chrono::seconds(10));
    return {.status = run.exit.status, .out = run.out + run.err};
}

bool Sway::Screenshot(const std::filesystem::path& path) {
    auto run = Run("/usr/bin/grim", {path.string()}, {{"WAYLAND_DISPLAY", socket_}}, std::chrono::seconds(10));
    return run.exit.status == 0;
}

}  // namespace orvane::program::testing
