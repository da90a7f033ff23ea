#include "platform/action_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/sync_points.h"

namespace orvane::platform {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kWait;

// Appends from any thread; read after the queue is idle.
class Log {
public:
    void Add(int value) {
        std::lock_guard lock(mu_);
        values_.push_back(value);
        threads_.insert(std::this_thread::get_id());
    }
    std::vector<int> Values() {
        std::lock_guard lock(mu_);
        return values_;
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard lock(mu_);
        return threads_;
    }

private:
    std::mutex mu_;
    std::vector<int> values_;
    std::set<std::thread::id> threads_;
};

TEST(ActionQueueTest, RunsActionsInOrderOneAtATimeOnOneWorker) {
    ActionQueue queue;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Log log;
    for (int i = 0; i < 50; ++i) {
        queue.Enqueue([&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::yield();
            log.Add(i);
            inside.fetch_sub(1);
        });
    }
    ASSERT_TRUE(queue.WaitIdle(kWait));
    EXPECT_FALSE(overlapped);
    std::vector<int> want(50);
    for (int i = 0; i < 50; ++i) want[i] = i;
    EXPECT_EQ(log.Values(), want);
    EXPECT_EQ(log.Threads().size(), 1u);
    EXPECT_FALSE(log.Threads().contains(std::this_thread::get_id()));
}

TEST(ActionQueueTest, OverflowNeverBlocksTheProducerAndLosesNothing) {
    ActionQueue queue;
    Gate release;
    Gate consumerBusy;
    std::atomic<bool> blockerDone{false};
    queue.Enqueue([&] {
        consumerBusy.Open();
        release.Wait();
        blockerDone = true;
    });
    ASSERT_TRUE(consumerBusy.Wait());

    // With the consumer held, 128 actions fill the queue and the rest overflow.
    constexpr int kExtra = 7;
    constexpr int kTotal = static_cast<int>(ActionQueue::kCapacity) + kExtra;
    Log queued;
    Counter overflowRan;
    Log overflow;
    std::thread::id producerThread;
    auto producer = std::async(std::launch::async, [&] {
        producerThread = std::this_thread::get_id();
        for (int i = 0; i < kTotal; ++i) {
            if (i < static_cast<int>(ActionQueue::kCapacity)) {
                queue.Enqueue([&queued, i] { queued.Add(i); });
            } else {
                queue.Enqueue([&, i] {
                    overflow.Add(i);
                    overflowRan.Add();
                });
            }
        }
    });
    const bool producerFinished = producer.wait_for(kWait) == std::future_status::ready;
    // The overflow actions reach their callbacks while the consumer is still blocked.
    const bool overflowDelivered = overflowRan.WaitFor(kExtra);
    EXPECT_FALSE(blockerDone);
    EXPECT_TRUE(queued.Values().empty());
    release.Open();
    ASSERT_TRUE(producerFinished);
    ASSERT_TRUE(overflowDelivered);

    ASSERT_TRUE(queue.WaitIdle(kWait));
    std::vector<int> wantQueued(ActionQueue::kCapacity);
    for (int i = 0; i < static_cast<int>(ActionQueue::kCapacity); ++i) wantQueued[i] = i;
    EXPECT_EQ(queued.Values(), wantQueued);
    auto extra = overflow.Values();
    std::sort(extra.begin(), extra.end());
    std::vector<int> wantExtra;
    for (int i = static_cast<int>(ActionQueue::kCapacity); i < kTotal; ++i) wantExtra.push_back(i);
    EXPECT_EQ(extra, wantExtra);
    // Each overflow action ran on a worker, not on the producer's thread.
    EXPECT_FALSE(overflow.Threads().contains(producerThread));
}

TEST(ActionQueueTest, EmptyActionsAreSkipped) {
    ActionQueue queue;
    Log log;
    queue.Enqueue(nullptr);
    queue.Enqueue([&] { log.Add(1); });
    queue.Enqueue(std::function<void()>());
    queue.Enqueue([&] { log.Add(2); });
    ASSERT_TRUE(queue.WaitIdle(kWait));
    EXPECT_EQ(log.Values(), (std::vector<int>{1, 2}));
}

TEST(ActionQueueTest, StopFinishesTheRunningActionAndDropsTheRest) {
    auto queue = std::make_unique<ActionQueue>();
    Gate release;
    Gate consumerBusy;
    Log log;
    queue->Enqueue([&] {
        consumerBusy.Open();
        release.Wait();
        log.Add(0);
    });
    ASSERT_TRUE(consumerBusy.Wait());
    for (int i = 1; i <= 5; ++i) queue->Enqueue([&log, i] { log.Add(i); });

    auto stopper = std::async(std::launch::async, [&] { queue->Stop(); });
    // Stop waits for the running action instead of abandoning it.
    EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.Open();
    ASSERT_EQ(stopper.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(log.Values(), std::vector<int>{0});

    queue->Enqueue([&] { log.Add(99); });
    EXPECT_TRUE(queue->WaitIdle(std::chrono::nanoseconds(0)));
    queue.reset();
    EXPECT_EQ(log.Values(), std::vector<int>{0});
}

}  // namespace
}  // namespace orvane::platform
