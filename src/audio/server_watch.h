// Whether the sound server answers, for the microphone permission that the core
// polls every 1.5 s. One connection stays open: while the server is there a
// question costs a look at the connection's state, no new connection and no
// wake-up. A connection that failed or was lost is made again at the next question,
// which waits for its outcome at most kServerAnswerWait.
//
// Thread-safe: Answers may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

struct pa_context;
struct pa_threaded_mainloop;

namespace orvane::audio {

inline constexpr auto kServerAnswerWait = std::chrono::seconds(2);

class ServerWatch {
public:
    // server: a PulseAudio server address, empty for libpulse's default.
    explicit ServerWatch(std::string server = {});
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    bool Answers();

private:
    void drop();
    static void onState(pa_context* context, void* userdata);

    const std::string server_;
    std::mutex mu_;  // orders callers; the loop's own lock guards the connection
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace orvane::audio
