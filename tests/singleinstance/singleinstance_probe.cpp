// Test helper run as a separate process.
//   singleinstance_probe start <dataDir>: prints "acquired" (then releases), "notified"
//     (another instance holds the lock and was asked for its dashboard), "notify failed: ..."
//     or "error: ...".
//   singleinstance_probe hold <dataDir>: takes the lock, prints "held" and waits for its
//     standard input to close, without releasing (the tests kill it to leave a stale socket).
#include <cstdio>
#include <string>

#include "singleinstance/lock.h"

namespace si = orvane::singleinstance;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s start|hold <dataDir>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    auto result = si::Acquire(argv[2], nullptr);
    if (!result) {
        std::printf("error: %s\n", result.error().Message().c_str());
        return 1;
    }
    if (mode == "hold") {
        if (!result->acquired) {
            std::printf("not acquired\n");
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        char buf[16];
        while (std::fread(buf, 1, sizeof(buf), stdin) > 0) {}
        return 0;
    }
    if (result->acquired) {
        result->lock.Release();
        std::printf("acquired\n");
        return 0;
    }
    if (auto notified = si::NotifyRunning(argv[2]); !notified) {
        std::printf("notify failed: %s\n", notified.error().Message().c_str());
        return 0;
    }
    std::printf("notified\n");
    return 0;
}
