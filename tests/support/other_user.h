// Runs a piece of a test as another local user, to check what the program lets other
// users on the machine do. Only root can switch users; tests skip without it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace orvane::testing {

// The user the child runs as: "nobody", with its group.
inline constexpr uid_t kOtherUID = 65534;
inline constexpr gid_t kOtherGID = 65534;

// Whether the helpers below can work here (the tests run as root).
bool CanRunAsOtherUser();

// Runs fn in a forked child as kOtherUID/kOtherGID without supplementary groups and
// returns its result (0..255) as the child's exit status, or -1 when the child could
// not be made, could not switch users or did not end normally. fn must only make
// system calls: the child is a copy of a process with many threads.
int RunAsOtherUser(const std::function<int()>& fn);

// Connects to the Unix-domain socket at path as the other user, sends bytes and
// waits (at most 10 s) until the listener hangs up. 0 when it did; else a failure.
int SendAsOtherUser(const std::string& path, const std::string& bytes);

// A listener at path that the other user set up (SO_PEERCRED names that user). It
// takes one connection and collects what arrives until the client closes.
class OtherUserListener {
public:
    explicit OtherUserListener(const std::string& path);
    ~OtherUserListener();
    OtherUserListener(const OtherUserListener&) = delete;
    OtherUserListener& operator=(const OtherUserListener&) = delete;

    // Whether the child listens.
    bool Ready() const { return ready_; }
    // Waits for the child: the number of bytes the one client sent (0..200), or -1
    // when no client came within 10 s or the child failed.
    int Received();

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace orvane::testing
