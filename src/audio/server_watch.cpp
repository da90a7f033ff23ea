#include "audio/server_watch.h"

#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

namespace orvane::audio {

ServerWatch::ServerWatch(std::string server) : server_(std::move(server)) {}

ServerWatch::~ServerWatch() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    drop();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool ServerWatch::Answers() {
    std::lock_guard guard(mu_);
    if (loop_ == nullptr) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            return false;
        }
    }
    pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop();
    if (context_ == nullptr) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvane");
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, &ServerWatch::onState, loop_);
            // No autospawn: asking whether a server answers must not start one.
            if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                                   nullptr) < 0) {
                drop();
            }
        }
    }
    // A connection under way is waited for, within the bound: a timer ends the wait
    // when the server neither accepts nor refuses; the attempt itself goes on.
    if (context_ != nullptr && pa_context_get_state(context_) != PA_CONTEXT_READY) {
        struct Wait {
            pa_threaded_mainloop* loop;
            bool late = false;
        } wait{loop_};
        const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(kServerAnswerWait).count();
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(bound),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* w = static_cast<Wait*>(data);
                w->late = true;
                pa_threaded_mainloop_signal(w->loop, 0);
            },
            &wait);
        while (!wait.late && timer != nullptr) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
            pa_threaded_mainloop_wait(loop_);
        }
        if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    }
    const bool answers = context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    return answers;
}

void ServerWatch::drop() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void ServerWatch::onState(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace orvane::audio
