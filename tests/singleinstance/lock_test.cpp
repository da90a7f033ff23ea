#include "singleinstance/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptor_pressure.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace si = orvane::singleinstance;
namespace fs = std::filesystem;
using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

extern char** environ;

namespace {

// Upper bound for waits on events that normally come at once; a test that reaches
// it has failed.
constexpr auto kPatience = std::chrono::seconds(10);

// Counts focus-handler calls and lets a test wait for them.
class FocusCounter {
public:
    si::FocusHandler Handler() {
        return [this] {
            std::lock_guard lock(mu_);
            ++count_;
            cv_.notify_all();
        };
    }
    bool WaitFor(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kPatience, [&] { return count_ >= n; });
    }
    int Count() {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    return addr;
}

// A connected client socket, or -1.
int Dial(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes the connection (a connection still waiting to be
// accepted is reset instead); false if it stays open past kPatience.
bool WaitForClose(int fd) {
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buf[64];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Sends bytes, ends the sending side and waits for the server to close the
// connection, which it does only after it has acted on the request.
void Exchange(const std::string& path, const std::string& bytes) {
    int fd = Dial(path);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(WaitForClose(fd));
    ::close(fd);
}

si::Lock MustAcquire(const std::string& dataDir, si::FocusHandler onFocus) {
    auto result = si::Acquire(dataDir, std::move(onFocus));
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    if (!result) return {};
    EXPECT_TRUE(result->acquired);
    return std::move(result->lock);
}

bool IsSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The probe helper in a separate process, with pipes to its standard input and output.
class Probe {
public:
    Probe(const std::string& mode, const std::string& dataDir) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string exe = ORVANE_SINGLEINSTANCE_PROBE;
        std::vector<char*> argv = {exe.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(dataDir.c_str()),
                                   nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Probe() {
        Kill();
        ::close(stdin_);
        ::close(stdout_);
    }

    // The next line the probe prints, without its newline; empty at end of output.
    std::string ReadLine() {
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

    // Ends the probe as a crash would: no clean-up of any kind.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Waits for a probe that ends by itself; its exit status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Runs "singleinstance_probe start" to the end; the line it printed.
std::string RunStartProbe(const std::string& dataDir) {
    Probe probe("start", dataDir);
    std::string line = probe.ReadLine();
    EXPECT_EQ(probe.Wait(), 0) << line;
    return line;
}

class LockTest : public ::testing::Test {
protected:
    TempDir tmp_;
    std::string dataDir_ = (tmp_.path() / "data").string();
    std::string lockPath_ = (tmp_.path() / "data" / "orvane.lock").string();
    std::string sockPath_ = (tmp_.path() / "data" / "ov.sock").string();
    // Declared before any Lock of a test, so it outlives the handlers' calls.
    FocusCounter focus_;
};

TEST(SocketPathTest, ShortFoldersKeepTheSocketAndLongOnesUseAHashedNameInTheRuntimeFolder) {
    const std::string a90 = "/" + std::string(90, 'a');
    const std::string b90 = "/" + std::string(90, 'b');
    const std::string own = "orvane-" + std::to_string(::geteuid());
    struct Case {
        std::string dataDir;
        std::optional<std::string> runtime;  // nullopt: XDG_RUNTIME_DIR unset
        std::optional<std::string> tmpdir;   // nullopt: TMPDIR unset
        std::string want;
    };
    const Case cases[] = {
        {"/home/u/.local/share/orvane", "/run/t", "/var/t", "/home/u/.local/share/orvane/ov.sock"},
        {"/data/", "/run/t", std::nullopt, "/data/ov.sock"},
        // 90 + "/ov.sock" is exactly 98 bytes: still in the folder.
        {"/" + std::string(89, 'a'), "/run/t", std::nullopt, "/" + std::string(89, 'a') + "/ov.sock"},
        // One more byte moves it; the digest covers the path exactly as given.
        {a90, "/run/t", "/var/t", "/run/t/ov-0544e8bd9888.sock"},
        {b90, "/run/t", std::nullopt, "/run/t/ov-e6387bbcfc78.sock"},
        {a90 + "/", "/run/t", std::nullopt, "/run/t/ov-1ba8bf7dd13e.sock"},
        // Without a runtime folder: the user's own folder in the temporary folder, never
        // the temporary folder itself, where another user could take the name first.
        {a90, "", "/var/t", "/var/t/" + own + "/ov-0544e8bd9888.sock"},
        {a90, std::nullopt, "", "/tmp/" + own + "/ov-0544e8bd9888.sock"},
        {a90, std::nullopt, std::nullopt, "/tmp/" + own + "/ov-0544e8bd9888.sock"},
    };
    for (const Case& c : cases) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv tmp("TMPDIR", c.tmpdir);
        EXPECT_EQ(si::socketPath(c.dataDir), c.want) << c.dataDir;
    }
}

TEST_F(LockTest, AcquireFailsOnUnusableDataFolders) {
    WriteFile(tmp_ / "plain-file", "x");
    fs::create_directories(tmp_ / "dir-lock" / "orvane.lock");
    struct Case {
        std::string dataDir;
        std::string wantPrefix;
    };
    const Case cases[] = {
        {"", "empty dataDir"},
        {" \t\n", "empty dataDir"},
        {(tmp_ / "plain-file" / "data").string(), "mkdir " + (tmp_ / "plain-file").string() + ": "},
        {(tmp_ / "dir-lock").string(), "open " + (tmp_ / "dir-lock" / "orvane.lock").string() + ": "},
    };
    for (const Case& c : cases) {
        auto result = si::Acquire(c.dataDir, nullptr);
        ASSERT_FALSE(result.has_value()) << c.dataDir;
        EXPECT_EQ(result.error().Message().rfind(c.wantPrefix, 0), 0u) << result.error().Message();
        if (c.wantPrefix == "empty dataDir") {
            EXPECT_EQ(result.error().Message(), "empty dataDir");
        }
    }
}

TEST_F(LockTest, AcquireCreatesFolderLockFileAndPrivateSocket) {
    const std::string nested = (tmp_.path() / "a" / "b").string();
    si::Lock lock = MustAcquire(nested, focus_.Handler());

    EXPECT_EQ(Mode(tmp_ / "a"), 0700u);
    EXPECT_EQ(Mode(nested), 0700u);
    EXPECT_EQ(ReadFile(nested + "/orvane.lock"), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(Mode(nested + "/orvane.lock"), 0600u);
    ASSERT_TRUE(IsSocket(nested + "/ov.sock"));
    EXPECT_EQ(Mode(nested + "/ov.sock"), 0600u);

    ASSERT_TRUE(si::NotifyRunning(nested).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));
}

TEST_F(LockTest, OldLockFileContentsAreReplacedByThisProcessId) {
    WriteFile(lockPath_, "4294967295\nleft over from an earlier run\n");
    si::Lock lock = MustAcquire(dataDir_, nullptr);
    EXPECT_EQ(ReadFile(lockPath_), std::to_string(::getpid()) + "\n");
}

TEST_F(LockTest, SecondLockInTheSameProcessIsRefusedAndLeavesTheFirstIntact) {
    si::Lock first = MustAcquire(dataDir_, focus_.Handler());
    // A marker shows whether the refused attempt touched the file.
    WriteFile(lockPath_, "marker\n");

    auto second = si::Acquire(dataDir_, nullptr);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_FALSE(second->acquired);
    // Calls on the absent lock do nothing.
    second->lock.SetFocusHandler([] { FAIL() << "absent lock called its handler"; });
    second->lock.Release();

    EXPECT_EQ(ReadFile(lockPath_), "marker\n");
    ASSERT_TRUE(IsSocket(sockPath_));
    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));
}

TEST_F(LockTest, SecondProcessIsRefusedAndHandsFocusToTheFirst) {
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());

    EXPECT_EQ(RunStartProbe(dataDir_), "notified");
    EXPECT_TRUE(focus_.WaitFor(1));
    EXPECT_EQ(ReadFile(lockPath_), std::to_string(::getpid()) + "\n");

    lock.Release();
    EXPECT_EQ(RunStartProbe(dataDir_), "acquired");
    EXPECT_EQ(focus_.Count(), 1);
    // The probe released on its way out, so the folder is free again.
    si::Lock again = MustAcquire(dataDir_, nullptr);
}

TEST_F(LockTest, ReleaseIsIdempotentAndFreesTheFolder) {
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());
    lock.Release();
    EXPECT_FALSE(fs::exists(sockPath_));
    EXPECT_TRUE(fs::exists(lockPath_));
    lock.Release();

    auto notified = si::NotifyRunning(dataDir_);
    ASSERT_FALSE(notified.has_value());
    EXPECT_EQ(notified.error().Message().rfind("dial unix " + sockPath_ + ": ", 0), 0u) << notified.error().Message();

    lock = MustAcquire(dataDir_, focus_.Handler());
    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));

    // Assigning over a held lock and destroying one both release it.
    lock = si::Lock();
    EXPECT_FALSE(fs::exists(sockPath_));
    { si::Lock scoped = MustAcquire(dataDir_, nullptr); }
    si::Lock last = MustAcquire(dataDir_, nullptr);
}

TEST_F(LockTest, LongDataFolderUsesAHashedSocketInAPrivateFolder) {
    TempDir sockets;
    ASSERT_LT(sockets.path().string().size(), 60u) << "TMPDIR too long for this test";
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv env("TMPDIR", sockets.path().string());
    const fs::path folder = sockets / ("orvane-" + std::to_string(::geteuid()));
    const std::string longDir = (tmp_.path() / std::string(100, 'd')).string();
    const std::string path = si::socketPath(longDir);

    EXPECT_EQ(path.rfind(folder.string() + "/ov-", 0), 0u) << path;
    EXPECT_LE(path.size(), si::kMaxSocketPathLength);
    EXPECT_NE(path, si::socketPath((tmp_.path() / std::string(100, 'e')).string()));

    si::Lock lock = MustAcquire(longDir, focus_.Handler());
    EXPECT_EQ(Mode(folder), 0700u);
    ASSERT_TRUE(IsSocket(path));
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_FALSE(fs::exists(longDir + "/ov.sock"));
    ASSERT_TRUE(si::NotifyRunning(longDir).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));
    lock.Release();
    EXPECT_FALSE(fs::exists(path));

    // A folder of that name that others may write to is not used: the lock is held
    // without hand-off.
    fs::permissions(folder, fs::perms(0777));
    si::Lock unreachable = MustAcquire(longDir, focus_.Handler());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LockTest, DataFolderThatOthersMayWriteToIsRefused) {
    fs::create_directories(dataDir_);
    fs::permissions(dataDir_, fs::perms(0775));
    auto refused = si::Acquire(dataDir_, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "unsafe data folder: " + dataDir_ + " is writable by other users (mode 0775)");
    EXPECT_FALSE(fs::exists(lockPath_));

    fs::permissions(dataDir_, fs::perms(0755));
    if (!orvane::testing::CanRunAsOtherUser()) return;
    ASSERT_EQ(::chown(dataDir_.c_str(), orvane::testing::kOtherUID, orvane::testing::kOtherGID), 0);
    refused = si::Acquire(dataDir_, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "unsafe data folder: " + dataDir_ +
                                             " is owned by uid 65534, not by this user (uid " +
                                             std::to_string(::geteuid()) + ")");
}

TEST_F(LockTest, LinkPlantedAsTheLockFileIsNotFollowed) {
    const std::string victim = (tmp_.path() / "victim.txt").string();
    WriteFile(victim, "precious");
    fs::create_directories(dataDir_);
    fs::create_symlink(victim, lockPath_);
    auto refused = si::Acquire(dataDir_, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "open " + lockPath_ + ": Too many levels of symbolic links");
    EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(LockTest, HandOffBetweenDifferentUsersIsRefused) {
    if (!orvane::testing::CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    // A socket of another user where this instance's would be: nothing is sent to it.
    fs::create_directories(dataDir_);
    {
        orvane::testing::OtherUserListener impostor(sockPath_);
        ASSERT_TRUE(impostor.Ready());
        auto sent = si::NotifyRunning(dataDir_);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().Message(),
                  "dial unix " + sockPath_ + ": the socket belongs to another user (uid 65534), not sent");
        EXPECT_EQ(impostor.Received(), 0);
    }
    // Another user who can reach this instance's socket cannot make it open its dashboard.
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());
    fs::permissions(tmp_.path(), fs::perms(0711));
    fs::permissions(dataDir_, fs::perms(0711));
    fs::permissions(sockPath_, fs::perms(0666));
    EXPECT_EQ(orvane::testing::SendAsOtherUser(sockPath_, std::string(si::kOpenDashboardRequest)), 0);
    EXPECT_EQ(focus_.Count(), 0);
    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));
}

TEST_F(LockTest, OnlyTheExactRequestReachesTheHandler) {
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());
    struct Case {
        std::string bytes;
        bool opens;
    };
    const Case cases[] = {
        {"open_dashboard", true},         {"open_dashboard\n", true},
        {" \topen_dashboard\r\n", true},  {"open_dashboard_now", false},
        {"open_dashboard please", false}, {"open", false},
        {"OPEN_DASHBOARD", false},        {"", false},
    };
    for (const Case& c : cases) {
        const int before = focus_.Count();
        Exchange(sockPath_, c.bytes);
        EXPECT_EQ(focus_.Count() - before, c.opens ? 1 : 0) << "request: " << c.bytes;
    }
}

TEST_F(LockTest, HandlerInstalledLaterReplacesTheEarlierOne) {
    si::Lock lock = MustAcquire(dataDir_, nullptr);
    // A request before any handler exists has no effect.
    Exchange(sockPath_, "open_dashboard");

    FocusCounter later;
    lock.SetFocusHandler(focus_.Handler());
    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));

    lock.SetFocusHandler(later.Handler());
    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    EXPECT_TRUE(later.WaitFor(1));
    EXPECT_EQ(focus_.Count(), 1);
    lock.Release();
}

TEST_F(LockTest, SilentClientDoesNotHoldUpTheNextOne) {
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());
    int silent = Dial(sockPath_);
    ASSERT_GE(silent, 0);

    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));

    // The read deadline ends the silent connection without effect.
    EXPECT_TRUE(WaitForClose(silent));
    ::close(silent);
    EXPECT_EQ(focus_.Count(), 1);
}

TEST_F(LockTest, ALaterStartGetsThroughWhileEveryDescriptorIsTaken) {
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());
    // The listener has settled (its spare descriptor included) once it has served.
    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    ASSERT_TRUE(focus_.WaitFor(1));

    // This process may open a few descriptors more, and then takes every one of them.
    orvane::testing::DescriptorPressure pressure;
    ASSERT_TRUE(pressure.Take());
    EXPECT_TRUE(pressure.Exhausted());

    // A later start (a child, which frees two of its copies to connect) asks for the dashboard.
    EXPECT_TRUE(pressure.RunInChild([&] { return si::NotifyRunning(dataDir_).has_value(); }));
    const bool handed = focus_.WaitFor(2);

    ASSERT_TRUE(pressure.Release());
    EXPECT_TRUE(handed);
}

TEST_F(LockTest, ReleaseClosesConnectionsStillBeingServed) {
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());
    int silent = Dial(sockPath_);
    ASSERT_GE(silent, 0);
    lock.Release();
    EXPECT_TRUE(WaitForClose(silent));
    ::close(silent);
    EXPECT_EQ(focus_.Count(), 0);
}

TEST_F(LockTest, SocketLeftByAKilledInstanceIsReplaced) {
    Probe crashed("hold", dataDir_);
    ASSERT_EQ(crashed.ReadLine(), "held");
    crashed.Kill();
    ASSERT_TRUE(IsSocket(sockPath_)) << "the killed instance should leave its socket behind";
    EXPECT_FALSE(si::NotifyRunning(dataDir_).has_value());

    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());
    EXPECT_EQ(ReadFile(lockPath_), std::to_string(::getpid()) + "\n");
    ASSERT_TRUE(si::NotifyRunning(dataDir_).has_value());
    EXPECT_TRUE(focus_.WaitFor(1));
}

TEST_F(LockTest, UnusableSocketPathStillHoldsTheLock) {
    // A folder where the socket belongs can be neither removed nor bound over.
    fs::create_directories(sockPath_);
    si::Lock lock = MustAcquire(dataDir_, focus_.Handler());

    EXPECT_FALSE(si::NotifyRunning(dataDir_).has_value());
    auto second = si::Acquire(dataDir_, nullptr);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->acquired);

    lock.Release();
    EXPECT_TRUE(fs::is_directory(sockPath_));
    EXPECT_EQ(focus_.Count(), 0);
}

TEST_F(LockTest, NotifyRunningGivesUpOnAHolderThatNeverAccepts) {
    fs::create_directories(dataDir_);
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(sockPath_);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(server, 0), 0);
    // Fill the accept queue so that a further connect has to wait.
    std::vector<int> queued;
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 16u);

    auto notified = si::NotifyRunning(dataDir_);
    ASSERT_FALSE(notified.has_value());
    EXPECT_EQ(notified.error().Message().rfind("dial unix " + sockPath_ + ": ", 0), 0u) << notified.error().Message();

    for (int fd : queued) ::close(fd);
    ::close(server);
}

}  // namespace
