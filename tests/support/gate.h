// A one-shot gate for tests that hold a server handler until the test lets it go.
// It opens at destruction too, so that a held handler never keeps the server from
// stopping; a fixture opens it before it stops the server.
#pragma once

#include <future>
#include <mutex>

namespace orvane::testing {

class Gate {
public:
    ~Gate() { Open(); }
    void Open() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    // The waiter holds its own share of the state: the gate may be destroyed while a
    // waiter it has just woken is still on its way out of wait().
    void Wait() const {
        const std::shared_future<void> opened = opened_;
        opened.wait();
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
    std::once_flag once_;
};

}  // namespace orvane::testing
