#include "platform/linux/clipboard_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::platform::desktop {

using Clock = std::chrono::steady_clock;

void SendAllToPipe(int fd, const std::string& data) {
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    const auto deadline = Clock::now() + kClipboardSendLimit;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        (void)poll(&p, 1, static_cast<int>(left));
    }
}

bool ReadAllFromPipe(int fd, std::vector<unsigned char>& out, Clock::time_point deadline, std::stop_token& stop) {
    unsigned char buffer[65536];
    for (;;) {
        if (stop.stop_requested()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Short polls, so that a stop is seen soon.
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        if (out.size() + static_cast<size_t>(n) > kClipboardReadCap) return false;
        out.insert(out.end(), buffer, buffer + n);
    }
}

}  // namespace orvane::platform::desktop
