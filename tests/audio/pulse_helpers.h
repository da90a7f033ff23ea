// Helpers for tests that capture through a real PulseAudio server: a null sink
// private to the test (what is played into it is what its monitor source hears),
// playback with paplay, and a thread-safe log of level reports.
#pragma once

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "support/command.h"

namespace orvane::audio::testing {

// The server the test services started, or null.
const char* pulseServer();

#define ORVANE_REQUIRE_PULSE()                                                                         \
    if (pulseServer() == nullptr) {                                                                    \
        GTEST_SKIP() << "PULSE_SERVER is unset: these tests need the PulseAudio server that the test " \
                        "command starts (scripts/services.sh)";                                        \
    }

using orvane::testing::CommandResult;
using orvane::testing::runCommand;
using orvane::testing::shellQuote;

// A null sink with a unique name, unloaded when the test ends.
class NullSink {
public:
    NullSink(int rate, int channels);
    ~NullSink();
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;

    bool ok() const { return module_ >= 0; }
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }
    std::string monitorId() const;
    // Plays a WAV file into the sink and returns once the server has played it.
    bool Play(const std::filesystem::path& wav) const;

private:
    std::string name_;
    int module_ = -1;
};

// A PulseAudio server of the test's own in `dir`, running `script` (module lines)
// after its native protocol module; stopped when the object goes.
class PrivateServer {
public:
    PrivateServer(const std::filesystem::path& dir, const std::string& script);
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool ok() const { return ready_; }
    const std::string& address() const { return address_; }
    // Ends the server at once, as a crash would.
    void Kill();

private:
    int pid_ = -1;
    bool ready_ = false;
    std::string address_;
};

// Clients of this process connected to the server at `address`.
int ownClients(const std::string& address);

// Record streams of one client of this process, held open on `source` of the
// server at `address` until the server refuses one more: the source is listed but
// busy, so a recording cannot open it. The streams close when the object goes.
class BusySource {
public:
    BusySource(const std::string& address, const std::string& source);
    ~BusySource();
    BusySource(const BusySource&) = delete;
    BusySource& operator=(const BusySource&) = delete;

    // Streams held open, and the server's error code for the one it refused (0 if none was).
    size_t streams() const { return streams_.size(); }
    int refusal() const { return refusal_; }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<pa_stream*> streams_;
    int refusal_ = 0;
};

// The name of the source that this process's dictation stream (the recorder's)
// is connected to on the server at `address` (empty: PULSE_SERVER), or "".
std::string sourceOfOwnStream(const std::string& address = "");
std::string defaultSource();

// Collects level reports, which arrive on the audio thread.
class LevelLog {
public:
    LevelHandler Handler();
    // Waits until `count` reports have arrived in all; false when they have not
    // after 20 seconds.
    bool WaitFor(size_t count);
    std::vector<Levels> Reports();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Levels> reports_;
};

using orvane::testing::readWAV;

}  // namespace orvane::audio::testing
