#include "pulse_helpers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/device_id.h"

namespace orvane::audio::testing {

const char* pulseServer() {
    const char* server = std::getenv("PULSE_SERVER");
    return server != nullptr && *server != '\0' ? server : nullptr;
}

NullSink::NullSink(int rate, int channels) {
    static std::atomic<int> counter{0};
    name_ = "orvane_audio_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    CommandResult r = runCommand("pactl load-module module-null-sink sink_name=" + name_ +
                                 " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                                 " format=float32le norewinds=1 sink_properties=device.description=" + name_);
    if (r.status != 0) {
        ADD_FAILURE() << "pactl load-module failed: " << r.out;
        return;
    }
    module_ = std::atoi(r.out.c_str());
}

NullSink::~NullSink() {
    if (module_ >= 0) runCommand("pactl unload-module " + std::to_string(module_));
}

std::string NullSink::monitorId() const {
    return encodeDeviceId(deviceIdOf(monitor()));
}

bool NullSink::Play(const std::filesystem::path& wav) const {
    return runCommand("paplay --device=" + name_ + " " + shellQuote(wav.string())).status == 0;
}

PrivateServer::PrivateServer(const std::filesystem::path& dir, const std::string& script) {
    std::filesystem::create_directories(dir / "runtime");
    address_ = "unix:" + (dir / "native").string();
    {
        std::ofstream out(dir / "default.pa");
        out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir / "native").string() << "\n"
            << script;
    }
    std::vector<std::string> env_strings = {
        "HOME=" + dir.string(),
        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
        "PULSE_RUNTIME_PATH=" + (dir / "runtime").string(),
        "PULSE_STATE_PATH=" + (dir / "runtime").string(),
        "PATH=/usr/bin:/bin",
    };
    std::vector<std::string> arg_strings = {
        "pulseaudio",
        "--daemonize=no",
        "--system=false",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=file:" + (dir / "log").string(),
        "-n",
        "-F",
        (dir / "default.pa").string(),
    };
    std::vector<char*> env, args;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto& a : arg_strings) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, args.data(), env.data()) != 0) {
        ADD_FAILURE() << "cannot run pulseaudio";
        return;
    }
    pid_ = pid;
    // Ready once it answers; a server that does not start within 10 s fails the test.
    for (int attempt = 0; attempt < 100 && !ready_; ++attempt) {
        ready_ = runCommand("pactl --server=" + shellQuote(address_) + " info >/dev/null 2>&1").status == 0;
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready_) ADD_FAILURE() << "the private PulseAudio server did not start";
}

PrivateServer::~PrivateServer() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

void PrivateServer::Kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int ownClients(const std::string& address) {
    auto clients = nlohmann::json::parse(
        runCommand("pactl --server=" + shellQuote(address) + " -f json list clients").out, nullptr, false);
    if (!clients.is_array()) return -1;
    const std::string pid = std::to_string(::getpid());
    int n = 0;
    for (const auto& client : clients) {
        if (client["properties"].value("application.process.id", "") == pid) ++n;
    }
    return n;
}

std::string sourceOfOwnStream() {
    auto outputs = nlohmann::json::parse(runCommand("pactl -f json list source-outputs").out, nullptr, false);
    auto sources = nlohmann::json::parse(runCommand("pactl -f json list short sources").out, nullptr, false);
    if (!outputs.is_array() || !sources.is_array()) return {};
    const std::string pid = std::to_string(::getpid());
    for (const auto& output : outputs) {
        if (output["properties"].value("application.process.id", "") != pid) continue;
        for (const auto& source : sources) {
            if (source["index"] == output["source"]) return source.value("name", "");
        }
    }
    return {};
}

std::string defaultSource() {
    std::string name = runCommand("pactl get-default-source").out;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name;
}

LevelHandler LevelLog::Handler() {
    return [this](const Levels& levels) {
        {
            std::lock_guard lock(mu_);
            reports_.push_back(levels);
        }
        cv_.notify_all();
    };
}

bool LevelLog::WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= count; });
}

std::vector<Levels> LevelLog::Reports() {
    std::lock_guard lock(mu_);
    return reports_;
}

}  // namespace orvane::audio::testing
