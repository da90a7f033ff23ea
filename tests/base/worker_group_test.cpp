#include "base/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "support/thread_count.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;
using orvane::testing::Gate;
using orvane::testing::ThreadCount;

// Generous bound for waits that end much sooner unless something is broken.
constexpr auto kPatience = 30s;

TEST(WorkerGroupTest, EachFunctionRunsBesideTheOthers) {
    // Four functions that each wait for all four to have started: none may be queued
    // behind another, whatever is kept idle.
    for (size_t keepIdle : {0u, 2u}) {
        SCOPED_TRACE(keepIdle);
        WorkerGroup group(keepIdle);
        std::latch allStarted(4);
        for (int i = 0; i < 4; ++i) {
            group.Spawn([&] { allStarted.arrive_and_wait(); });
        }
        EXPECT_TRUE(group.WaitIdle(kPatience));
    }
}

TEST(WorkerGroupTest, AFinishedWorkerTakesTheNextFunction) {
    ThreadCount threads;
    WorkerGroup group(1);
    std::vector<std::thread::id> ranOn;
    for (int i = 0; i < 5; ++i) {
        group.Spawn([&] {
            threads.Note();
            ranOn.push_back(std::this_thread::get_id());
        });
        // Idle means the worker is back waiting: the next function finds it there.
        ASSERT_TRUE(group.WaitIdle(kPatience));
    }
    EXPECT_EQ(threads.started.load(), 1);
    ASSERT_EQ(ranOn.size(), 5u);
    for (const auto& id : ranOn) EXPECT_EQ(id, ranOn.front());
    EXPECT_EQ(threads.ended.load(), 0);
}

TEST(WorkerGroupTest, WorkersBeyondTheIdleOnesEnd) {
    ThreadCount threads;
    WorkerGroup group(1);
    Gate release;
    std::latch allStarted(3);
    for (int i = 0; i < 3; ++i) {
        group.Spawn([&] {
            threads.Note();
            allStarted.count_down();
            release.Wait();
        });
    }
    allStarted.wait();
    EXPECT_EQ(threads.started.load(), 3);
    release.Open();
    ASSERT_TRUE(group.WaitIdle(kPatience));
    // One stays for later work; the other two go.
    EXPECT_TRUE(threads.WaitEnded(2, kPatience));
    group.Spawn([&] { threads.Note(); });
    ASSERT_TRUE(group.WaitIdle(kPatience));
    EXPECT_EQ(threads.started.load(), 3);
}

TEST(WorkerGroupTest, StopJoinsWaitingWorkersAndDropsLaterWork) {
    ThreadCount threads;
    WorkerGroup group(2);
    Gate release;
    std::latch started(2);
    for (int i = 0; i < 2; ++i) {
        group.Spawn([&] {
            threads.Note();
            started.count_down();
            release.Wait();
        });
    }
    started.wait();
    release.Open();
    ASSERT_TRUE(group.WaitIdle(kPatience));
    EXPECT_EQ(threads.ended.load(), 0);  // both wait for more work

    group.Stop();
    EXPECT_EQ(threads.ended.load(), 2);
    bool ranAfterStop = false;
    group.Spawn([&] { ranAfterStop = true; });
    EXPECT_FALSE(ranAfterStop);
    EXPECT_TRUE(group.WaitIdle(0ns));
}

TEST(WorkerGroupTest, StopWaitsForRunningWorkAndWorkersMaySpawn) {
    ThreadCount threads;
    std::atomic<bool> innerRan{false};
    std::atomic<bool> outerDone{false};
    Gate release;
    std::latch started(1);
    {
        WorkerGroup group(1);
        group.Spawn([&] {
            threads.Note();
            group.Spawn([&] { innerRan = true; });
            started.count_down();
            release.Wait();
            outerDone = true;
        });
        started.wait();
        std::jthread opener([&] { release.Open(); });
        group.Stop();
        EXPECT_TRUE(outerDone.load());
        EXPECT_TRUE(innerRan.load());
    }
    EXPECT_EQ(threads.ended.load(), threads.started.load());
}

}  // namespace
}  // namespace orvane::base
