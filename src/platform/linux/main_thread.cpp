#include "platform/linux/main_thread.h"

#include <glib.h>

namespace orvane::platform::desktop {

MainThread::MainThread()
    : owner_(std::this_thread::get_id()), context_(g_main_context_default()), loop_(g_main_loop_new(context_, FALSE)) {}

MainThread::~MainThread() {
    {
        std::lock_guard lock(mu_);
        if (scheduled_ != nullptr) {
            g_source_destroy(scheduled_);
            g_source_unref(scheduled_);
            scheduled_ = nullptr;
        }
    }
    g_main_loop_unref(loop_);
}

bool MainThread::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

int MainThread::onIdle(void* self) {
    static_cast<MainThread*>(self)->dispatch();
    return G_SOURCE_REMOVE;
}

void MainThread::scheduleLocked() {
    if (scheduled_ != nullptr) return;
    scheduled_ = g_idle_source_new();
    g_source_set_priority(scheduled_, G_PRIORITY_DEFAULT);
    g_source_set_callback(scheduled_, &MainThread::onIdle, this, nullptr);
    g_source_attach(scheduled_, context_);
}

void MainThread::Post(std::function<void()> work) {
    if (!work) return;
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    queue_.push_back(std::move(work));
    scheduleLocked();
}

bool MainThread::abandoned() const {
    std::lock_guard lock(mu_);
    return abandoned_;
}

bool MainThread::enqueueIfRunning(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (!running_ && !abandoned_) return false;
    // Once abandoned the work is dropped here, as if the queue had dropped it.
    if (!abandoned_) {
        queue_.push_back(std::move(work));
        scheduleLocked();
    }
    return true;
}

void MainThread::dispatch() {
    size_t count;
    {
        std::lock_guard lock(mu_);
        count = queue_.size();
        if (scheduled_ != nullptr) {
            g_source_unref(scheduled_);
            scheduled_ = nullptr;
        }
    }
    // Taken one at a time, so that Abandon meanwhile drops the rest; work posted
    // meanwhile waits for the next turn.
    for (size_t i = 0; i < count; ++i) {
        std::function<void()> work;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

bool MainThread::runInline(const std::function<void()>& work) {
    std::lock_guard lock(inlineMu_);
    if (abandoned()) return false;
    work();
    return true;
}

void MainThread::Abandon() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        dropped.swap(queue_);
    }
    // Destroyed outside the lock: a dropped call's waiter wakes as its task goes.
}

void MainThread::pumpUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    if (!g_main_context_acquire(context_)) return;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A timer wakes the blocking iteration at the deadline.
        GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()) + 1);
        g_source_set_callback(
            timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
        g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    g_main_context_release(context_);
}

bool MainThread::Await(std::function<void(std::function<void()> done)> work,
                       std::chrono::steady_clock::time_point deadline) {
    struct Flag {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto flag = std::make_shared<Flag>();
    std::function<void()> done = [flag, context = context_] {
        {
            std::lock_guard lock(flag->mu);
            flag->done = true;
        }
        flag->cv.notify_all();
        g_main_context_wakeup(context);
    };
    auto isDone = [flag] {
        std::lock_guard lock(flag->mu);
        return flag->done;
    };
    if (abandoned()) return false;
    if (!IsCurrent() && enqueueIfRunning([work, done] { work(done); })) {
        std::unique_lock lock(flag->mu);
        return flag->cv.wait_until(lock, deadline, [&] { return flag->done; });
    }
    auto body = [&] {
        work(done);
        pumpUntil(isDone, deadline);
    };
    if (IsCurrent()) {
        body();
    } else if (!runInline(body)) {
        return false;
    }
    return isDone();
}

void MainThread::Run() {
    {
        std::lock_guard inlineLock(inlineMu_);
        std::lock_guard lock(mu_);
        running_ = true;
    }
    g_main_loop_run(loop_);
    {
        std::lock_guard lock(mu_);
        running_ = false;
        // The queue runs right here instead.
        if (scheduled_ != nullptr) g_source_destroy(scheduled_);
    }
    dispatch();
}

void MainThread::Quit() {
    // Abandoned, no queued work is left to come first.
    if (abandoned()) {
        g_main_loop_quit(loop_);
        return;
    }
    Post([this] { g_main_loop_quit(loop_); });
}

}  // namespace orvane::platform::desktop
