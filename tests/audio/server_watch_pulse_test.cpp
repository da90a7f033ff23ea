// The sound server watch against servers of the test's own: one connection answers
// every question while the server lives, a server that went is seen as gone, and
// one that comes back is found again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/pulse_helpers.h"
#include "audio/server_watch.h"
#include "support/temp_dir.h"

namespace orvane::audio {
namespace {

using testing::ownClients;
using testing::PrivateServer;
using namespace std::chrono_literals;

TEST(ServerWatchTest, OneConnectionAnswersWhileTheServerLivesAndALostOneIsFoundAgain) {
    orvane::testing::TempDir dir;
    auto server = std::make_unique<PrivateServer>(dir / "pulse", "");
    ASSERT_TRUE(server->ok());
    const std::string address = server->address();
    ServerWatch watch(address);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(watch.Answers());
        EXPECT_EQ(ownClients(address), 1) << "question " << i;
    }

    server->Kill();
    server.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (watch.Answers() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(watch.Answers());

    server = std::make_unique<PrivateServer>(dir / "pulse", "");
    ASSERT_TRUE(server->ok());
    EXPECT_TRUE(watch.Answers());
    EXPECT_EQ(ownClients(address), 1);
}

TEST(ServerWatchTest, NoServerAnswersNoPromptly) {
    orvane::testing::TempDir dir;
    ServerWatch watch("unix:" + (dir / "no-server").string());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.Answers());
    EXPECT_FALSE(watch.Answers());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2 * kServerAnswerWait);
}

}  // namespace
}  // namespace orvane::audio
