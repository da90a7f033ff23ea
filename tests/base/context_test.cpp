#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
    auto bg = Context::Background();
    EXPECT_FALSE(bg->Err());
    EXPECT_FALSE(bg->Deadline());
    EXPECT_FALSE(bg->WaitFor(1ms));
}

TEST(ContextTest, CancelGivesExactTextAndReachesChildren) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
    EXPECT_FALSE(child->Err());
    cancel();
    ASSERT_TRUE(parent->Err());
    EXPECT_EQ(parent->Err()->Message(), "context canceled");
    ASSERT_TRUE(child->Err());
    EXPECT_EQ(child->Err()->Message(), "context canceled");
    EXPECT_TRUE(child->WaitFor(0ms));
    cancel_child();  // a second cancel changes nothing
    EXPECT_EQ(child->Err()->Message(), "context canceled");
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
    auto [parent, cancel] = Context::WithCancel(nullptr);
    cancel();
    auto [child, unused] = Context::WithCancel(parent);
    ASSERT_TRUE(child->Err());
    EXPECT_EQ(child->Err()->Message(), "context canceled");
}

TEST(ContextTest, DeadlineExceededText) {
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
    ASSERT_TRUE(ctx->Err());
    EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
    cancel();  // the first reason stays
    EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, DerivedDeadlineNeverLaterThanParent) {
    auto now = Context::Clock::now();
    auto [parent, c1] = Context::WithDeadline(Context::Background(), now + 5s);
    auto [later, c2] = Context::WithDeadline(parent, now + 60s);
    auto [sooner, c3] = Context::WithDeadline(parent, now + 1s);
    EXPECT_EQ(*later->Deadline(), now + 5s);
    EXPECT_EQ(*sooner->Deadline(), now + 1s);
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::jthread canceller([cancel = cancel] { cancel(); });
    EXPECT_TRUE(ctx->WaitFor(1h));
    EXPECT_EQ(ctx->Err()->Message(), "context canceled");
}

TEST(ContextTest, WaitForReturnsAtDeadline) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    EXPECT_TRUE(ctx->WaitFor(1h));
    EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace orvane::base
