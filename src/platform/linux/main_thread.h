// The desktop's main thread and the two ways other threads reach it. "Async" work is
// queued in call order and runs on the main loop; "sync" work runs on the main
// thread while the caller waits, or inline when the caller already is the main
// thread or the loop is not running (inline runs are serialized among themselves,
// so two threads never touch the toolkit at once before the loop starts).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace orvane::platform::desktop {

// One per process, created on the thread that runs the loop. Thread-safe.
class MainThread {
public:
    MainThread();
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    bool IsCurrent() const { return std::this_thread::get_id() == owner_; }
    bool Running() const;

    // Queues work for the main loop; work from one thread runs in the order posted.
    void Post(std::function<void()> work);

    // Runs work on the main thread and returns its result (the sync rule). After
    // Abandon it returns a value-initialised result without running the work.
    template <class F>
    std::invoke_result_t<F> Call(F&& work);

    // Starts work on the main thread and waits until it calls its `done` argument
    // (from the main thread) or the deadline passes; true when done in time. For
    // work that spans several turns of the loop, such as reading another program's
    // clipboard. When the caller runs the work inline, it turns the loop itself
    // meanwhile.
    bool Await(std::function<void(std::function<void()> done)> work, std::chrono::steady_clock::time_point deadline);

    // Runs the loop on the calling (owning) thread until Quit. Work still queued when
    // it returns runs then, so that no caller waits forever.
    void Run();
    // Ends Run; from any thread.
    void Quit();

    // The toolkit's display is gone, and with it everything the main thread's work
    // could touch: queued work is dropped without running (its callers get neutral
    // results at once), and from now on work is neither queued nor run. Any thread.
    void Abandon();

private:
    static int onIdle(void* self);
    void scheduleLocked();
    bool abandoned() const;
    bool enqueueIfRunning(std::function<void()> work);
    void dispatch();
    // False, without running work, after Abandon.
    bool runInline(const std::function<void()>& work);
    void pumpUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    const std::thread::id owner_;
    GMainContext* const context_;
    GMainLoop* const loop_;
    std::mutex inlineMu_;  // held by inline runs, and by Run while it starts the loop
    mutable std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    GSource* scheduled_ = nullptr;  // the idle source that will run the queue
    bool running_ = false;
    bool abandoned_ = false;
};

template <class F>
std::invoke_result_t<F> MainThread::Call(F&& work) {
    using R = std::invoke_result_t<F>;
    if (abandoned()) return R();
    if (IsCurrent()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> result = task->get_future();
    if (enqueueIfRunning([task] { (*task)(); })) {
        // The queue holds the only task now: dropped unrun (Abandon), it breaks its promise.
        task.reset();
        try {
            return result.get();
        } catch (const std::future_error&) {
            return R();
        }
    }
    if (!runInline([&task] { (*task)(); })) return R();
    return result.get();
}

}  // namespace orvane::platform::desktop
