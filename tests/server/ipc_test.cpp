// The control socket: its path, the client, and the listener's delivery of
// commands through the platform's event dispatcher.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/dispatcher.h"
#include "server/ipc.h"
#include "support/descriptor_pressure.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

constexpr auto kWait = std::chrono::seconds(20);

TEST(IPCSocketPathTest, FollowsTheRuntimeFolderElseAPrivateFolderInTheTemporaryFolder) {
    const std::string own = "orvane-" + std::to_string(::geteuid());
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> tmp;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{
             {"/run/user/1000", "/var/tmp", "/run/user/1000/orvane.sock"},
             {"", "/var/tmp/", "/var/tmp/" + own + "/orvane.sock"},
             {std::nullopt, "/var/tmp", "/var/tmp/" + own + "/orvane.sock"},
             {"", "", "/tmp/" + own + "/orvane.sock"},
             {std::nullopt, std::nullopt, "/tmp/" + own + "/orvane.sock"},
         }) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv tmp("TMPDIR", c.tmp);
        EXPECT_EQ(IPCSocketPath(), c.path);
    }
}

// The dispatcher's trigger, cancel and key callbacks, recorded in arrival order.
class Recorder {
public:
    platform::Callbacks Callbacks() {
        platform::Callbacks callbacks;
        callbacks.OnTriggerDown = [this] { add("down"); };
        callbacks.OnTriggerUp = [this] { add("up"); };
        callbacks.OnForceCancel = [this](const std::string& reason) { add("cancel:" + reason); };
        return callbacks;
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kWait, [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void add(std::string what) {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(what));
        changed_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

class IPCListenerTest : public ::testing::Test {
protected:
    void SetUp() override { events_.SetCallbacks(recorder_.Callbacks()); }

    // A raw client connection to the socket, for clients that misbehave.
    int Connect() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    }

    TempDir dir_;
    const std::string path_ = (dir_ / "orvane.sock").string();
    platform::Dispatcher events_;
    Recorder recorder_;
};

TEST_F(IPCListenerTest, CommandsReachTheCallbacksInOrder) {
    auto listener = ListenIPC(path_, events_);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    EXPECT_EQ(orvane::testing::Mode(path_), 0600u);
    for (const char* command : {"down", "bogus", "up", " cancel\n", "DOWN", "downup", "down\nup"}) {
        ASSERT_TRUE(SendIPC(path_, command).has_value());
    }
    // Unknown words are dropped; a command ends at its first line.
    ASSERT_TRUE(recorder_.WaitFor(4));
    ASSERT_TRUE(events_.WaitIdle(kWait));
    EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"down", "up", "cancel:ipc_cancel", "down"}));
}

TEST_F(IPCListenerTest, SilentAndSlowClientsDoNotBlockOthers) {
    auto listener = ListenIPC(path_, events_);
    ASSERT_TRUE(listener.has_value());
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(Connect());
    const int slow = Connect();
    ASSERT_EQ(::write(slow, "do", 2), 2);

    ASSERT_TRUE(SendIPC(path_, "up").has_value());
    ASSERT_TRUE(recorder_.WaitFor(1));
    EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"up"}));

    // The slow client finishing within its second still counts.
    ASSERT_EQ(::write(slow, "wn", 2), 2);
    ::close(slow);
    ASSERT_TRUE(recorder_.WaitFor(2));
    EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"up", "down"}));
    for (int fd : silent) ::close(fd);
}

TEST_F(IPCListenerTest, ClientThatNeverFinishesIsDropped) {
    auto listener = ListenIPC(path_, events_);
    ASSERT_TRUE(listener.has_value());
    const int fd = Connect();
    ASSERT_EQ(::write(fd, "down", 4), 4);
    // No newline and no close: after its deadline the listener hangs up unheard.
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
    ASSERT_TRUE(SendIPC(path_, "up").has_value());
    ASSERT_TRUE(recorder_.WaitFor(1));
    EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"up"}));
}

TEST_F(IPCListenerTest, ACommandGetsThroughWhileEveryDescriptorIsTaken) {
    auto listener = ListenIPC(path_, events_);
    ASSERT_TRUE(listener.has_value());
    // The listener has settled (its spare descriptor included) once it has served.
    ASSERT_TRUE(SendIPC(path_, "up").has_value());
    ASSERT_TRUE(recorder_.WaitFor(1));

    // This process may open a few descriptors more, and then takes every one of them.
    orvane::testing::DescriptorPressure pressure;
    ASSERT_TRUE(pressure.Take());
    EXPECT_TRUE(pressure.Exhausted());

    // A client elsewhere (a child, which frees two of its copies to connect) sends a command.
    EXPECT_TRUE(pressure.RunInChild([&] { return SendIPC(path_, "down").has_value(); }));
    const bool delivered = recorder_.WaitFor(2);

    ASSERT_TRUE(pressure.Release());
    ASSERT_TRUE(delivered);
    EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"up", "down"}));
}

TEST_F(IPCListenerTest, StaleSocketIsReplacedAndRemovedOnClose) {
    {
        // A socket file whose listener is gone, as a killed instance leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(path_));
    auto listener = ListenIPC(path_, events_);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    ASSERT_TRUE(SendIPC(path_, "down").has_value());
    ASSERT_TRUE(recorder_.WaitFor(1));

    (*listener)->Close();
    EXPECT_FALSE(std::filesystem::exists(path_));
    (*listener)->Close();
    auto refused = SendIPC(path_, "down");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "dial unix " + path_ + ": No such file or directory");
}

TEST_F(IPCListenerTest, LiveSocketOrOtherFileIsLeftAlone) {
    auto first = ListenIPC(path_, events_);
    ASSERT_TRUE(first.has_value());
    auto second = ListenIPC(path_, events_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "listen unix " + path_ + ": Address already in use");
    // The first listener still serves.
    ASSERT_TRUE(SendIPC(path_, "down").has_value());
    ASSERT_TRUE(recorder_.WaitFor(1));

    const std::string file = (dir_ / "plain-file").string();
    orvane::testing::WriteFile(file, "keep me");
    auto onFile = ListenIPC(file, events_);
    ASSERT_FALSE(onFile.has_value());
    EXPECT_EQ(orvane::testing::ReadFile(file), "keep me");
}

TEST_F(IPCListenerTest, TheSocketFolderMustBePrivate) {
    // A missing folder is made for this user alone.
    const std::string fresh = (dir_ / "fresh" / "orvane.sock").string();
    auto made = ListenIPC(fresh, events_);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(orvane::testing::Mode(dir_ / "fresh"), 0700u);

    // A folder that others may write to is refused: they could have put their own socket there.
    const auto shared = dir_ / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(01777));
    const std::string path = (shared / "orvane.sock").string();
    auto refused = ListenIPC(path, events_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "listen unix " + path + ": " + shared.string() + " is writable by other users (mode 0777)");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(IPCListenerTest, SocketsOfOtherUsersAreRefusedBothWays) {
    if (!orvane::testing::CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    // Someone else's socket, as in a shared folder: the command is not sent, and the
    // refusal says why.
    {
        orvane::testing::OtherUserListener impostor(path_);
        ASSERT_TRUE(impostor.Ready());
        auto sent = SendIPC(path_, "down");
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().message,
                  "dial unix " + path_ + ": the socket belongs to another user (uid 65534), not sent");
        EXPECT_EQ(impostor.Received(), 0);
        std::filesystem::remove(path_);
    }
    // Another user who can reach this instance's socket cannot drive the trigger.
    auto listener = ListenIPC(path_, events_);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0711));
    std::filesystem::permissions(path_, std::filesystem::perms(0666));
    EXPECT_EQ(orvane::testing::SendAsOtherUser(path_, "down\n"), 0);
    ASSERT_TRUE(events_.WaitIdle(kWait));
    EXPECT_EQ(recorder_.Seen(), std::vector<std::string>{});
    ASSERT_TRUE(SendIPC(path_, "up").has_value());
    ASSERT_TRUE(recorder_.WaitFor(1));
    EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"up"}));
}

TEST_F(IPCListenerTest, SendFailsWithoutListener) {
    auto sent = SendIPC(path_, "down");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, "dial unix " + path_ + ": No such file or directory");
}

}  // namespace
}  // namespace orvane::server
