// A process out of file descriptors, for the servers that must still take a
// connection then: the limit lowered to a few above those open, and every one of
// those few taken. Plain results rather than test assertions: while the
// descriptors are taken, the sanitizers' checks behind gtest's helper objects
// cannot open what they need. Not thread-safe; one test thread uses it.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <vector>

namespace orvane::testing {

class DescriptorPressure {
public:
    DescriptorPressure() = default;
    // Gives the descriptors back and restores the limit, if Release did not.
    ~DescriptorPressure();
    DescriptorPressure(const DescriptorPressure&) = delete;
    DescriptorPressure& operator=(const DescriptorPressure&) = delete;

    // Lowers the limit and takes every descriptor left under it; false when the
    // limit cannot be read or lowered (nothing is taken then).
    bool Take();
    // Whether the taking ended for the want of descriptors, as it should.
    bool Exhausted() const { return exhausted_; }
    // Runs the client in a child, which first frees two of its copies of the taken
    // descriptors (what a client needs to connect); whether the child ran and its
    // client returned true.
    bool RunInChild(const std::function<bool()>& client) const;
    // Gives the descriptors back and restores the limit; false when it cannot be
    // restored.
    bool Release();

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool exhausted_ = false;
    std::vector<int> taken_;
};

}  // namespace orvane::testing
