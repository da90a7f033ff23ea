// A one-shot gate for tests that hold a server handler until the test lets it go.
// It opens at destruction too, so a held handler never outlives the test; declare
// it after the server so that it opens before the server stops.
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
    void Wait() const { opened_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
    std::once_flag once_;
};

}  // namespace orvane::testing
