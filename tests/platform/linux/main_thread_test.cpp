#include "platform/linux/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>

namespace orvane::platform::desktop {
namespace {

TEST(MainThreadTest, AbandonedWorkIsDroppedAndCallersGetNeutralAnswers) {
    MainThread main;
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> postedRan{false};
    std::latch holding(1);
    std::promise<void> release;
    std::jthread worker([&] {
        while (!main.Running()) std::this_thread::yield();
        EXPECT_EQ(main.Call([] { return 7; }), 7);
        // The main thread is held by earlier work while a call waits in the queue.
        main.Post([&holding, released = release.get_future().share()] {
            holding.count_down();
            released.wait();
        });
        holding.wait();
        std::jthread caller([&] {
            EXPECT_EQ(main.Call([&] {
                queuedRan = true;
                return std::string("answer");
            }),
                      "");
        });
        main.Abandon();
        caller.join();
        release.set_value();
        main.Post([&] { postedRan = true; });
        EXPECT_EQ(main.Call([] { return 7; }), 0);
        main.Quit();
    });
    main.Run();
    worker.join();
    EXPECT_FALSE(queuedRan.load());
    EXPECT_FALSE(postedRan.load());
    // On the main thread too, nothing runs any more.
    EXPECT_EQ(main.Call([] { return 5; }), 0);
}

}  // namespace
}  // namespace orvane::platform::desktop
