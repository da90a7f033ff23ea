#include "support/descriptor_pressure.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::testing {

DescriptorPressure::~DescriptorPressure() {
    Release();
}

bool DescriptorPressure::Take() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
    const int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (highest < 0) return false;
    ::close(highest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    exhausted_ = errno == EMFILE;
    return true;
}

bool DescriptorPressure::RunInChild(const std::function<bool()>& client) const {
    if (taken_.size() < 2) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::close(taken_.back());
        ::close(taken_[taken_.size() - 2]);
        _exit(client() ? 0 : 1);
    }
    int status = -1;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool DescriptorPressure::Release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (!lowered_) return true;
    lowered_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
}

}  // namespace orvane::testing
