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

BusySource::BusySource(const std::string& address, const std::string& source) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvane busy source");
    auto signal = [](auto*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); };
    pa_context_set_state_callback(context_, signal, loop_);
    if (pa_context_connect(context_, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
        ADD_FAILURE() << "cannot connect to " << address;
        return;
    }
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t state;
    while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_wait(loop_);
    }
    // The stream's format is the source's, so the server needs no resampler for it.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16'000, 1};
    while (state == PA_CONTEXT_READY && streams_.size() < 4096) {
        pa_stream* stream = pa_stream_new(context_, "Busy", &spec, nullptr);
        pa_stream_set_state_callback(stream, signal, loop_);
        pa_stream_state_t stream_state = PA_STREAM_FAILED;
        if (pa_stream_connect_record(stream, source.c_str(), nullptr, PA_STREAM_START_CORKED) == 0) {
            while ((stream_state = pa_stream_get_state(stream)) == PA_STREAM_CREATING) {
                pa_threaded_mainloop_wait(loop_);
            }
        }
        if (stream_state != PA_STREAM_READY) {
            refusal_ = pa_context_errno(context_);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            break;
        }
        streams_.push_back(stream);
    }
    pa_threaded_mainloop_unlock(loop_);
}

BusySource::~BusySource() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream* stream : streams_) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

std::string sourceOfOwnStream(const std::string& address) {
    const std::string pactl = address.empty() ? "pactl" : "pactl --server=" + shellQuote(address);
    auto outputs = nlohmann::json::parse(runCommand(pactl + " -f json list source-outputs").out, nullptr, false);
    auto sources = nlohmann::json::parse(runCommand(pactl + " -f json list short sources").out, nullptr, false);
    if (!outputs.is_array() || !sources.is_array()) return {};
    const std::string pid = std::to_string(::getpid());
    for (const auto& output : outputs) {
        if (output["properties"].value("application.process.id", "") != pid) continue;
        if (output["properties"].value("media.name", "") != "Dictation") continue;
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
