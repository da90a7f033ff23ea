#include "main/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace orvane::main {

namespace {

// The pipe's writing end, for the handler; -1 before installation.
std::atomic<int> gSignalPipe{-1};

// What the pipe carries: a signal, or the end of waiting.
constexpr char kSignalled = 's';
constexpr char kCancelled = 'c';

void onSignal(int) {
    const int saved = errno;
    const int fd = gSignalPipe.load();
    if (fd >= 0) (void)!::write(fd, &kSignalled, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    gSignalPipe.store(-1);
    ::close(readFd_);
    ::close(writeFd_);
}

bool TerminationSignals::Wait() {
    char what = 0;
    for (;;) {
        // Waiting in poll, which a signal always interrupts (SA_RESTART never restarts
        // it), rather than in read: a runtime that defers the handler until the
        // interrupted call returns (as ThreadSanitizer does) would otherwise see the
        // read restarted and the handler never run.
        pollfd ready{readFd_, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const ssize_t n = ::read(readFd_, &what, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (what == kCancelled) {
            // Every later Wait must see it too.
            (void)!::write(writeFd_, &kCancelled, 1);
            return false;
        }
        return true;
    }
}

void TerminationSignals::Cancel() {
    (void)!::write(writeFd_, &kCancelled, 1);
}

base::Expected<std::unique_ptr<TerminationSignals>> InstallTerminationSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: %s", std::strerror(errno)));
    // A full pipe already holds a wake-up; the handler must never block on it.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::unique_ptr<TerminationSignals> signals(new TerminationSignals(fds[0], fds[1]));
    gSignalPipe.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Whatever call the signal interrupts on another thread is resumed, not failed.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return signals;
}

}  // namespace orvane::main
