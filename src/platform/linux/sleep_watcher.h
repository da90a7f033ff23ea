// System sleep and wake, from logind's PrepareForSleep signal on the system bus.
// Without a system bus (or logind) nothing is ever reported, and nothing is said.
#pragma once

#include <functional>

typedef struct _GDBusConnection GDBusConnection;

namespace orvane::platform::desktop {

// Lives on the main thread; onChange runs there, with true before sleep and false
// after wake.
class SleepWatcher {
public:
    explicit SleepWatcher(std::function<void(bool sleeping)> onChange);
    ~SleepWatcher();
    SleepWatcher(const SleepWatcher&) = delete;
    SleepWatcher& operator=(const SleepWatcher&) = delete;

    // Whether the bus has taken the subscription: a signal sent from now on is seen.
    bool Watching() const { return watching_; }

private:
    struct Pending;
    void connected(GDBusConnection* bus);

    std::function<void(bool)> onChange_;
    Pending* pending_ = nullptr;  // the bus connection, or the bus's first answer, under way
    Pending* link_ = nullptr;     // the signal subscription's, freed by GDBus
    GDBusConnection* bus_ = nullptr;
    unsigned subscription_ = 0;
    bool watching_ = false;
};

}  // namespace orvane::platform::desktop
