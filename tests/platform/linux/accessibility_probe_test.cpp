// The start-up probe of the accessibility bus, against the test services' bus, a bus
// that takes connections and never answers, and none at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/accessibility.h"
#include "support/temp_dir.h"

namespace orvane::platform::desktop::testing {
namespace {

using namespace std::chrono_literals;

// A socket that takes connections into its backlog and never says a word.
class SilentBus {
public:
    explicit SilentBus(const std::filesystem::path& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ok_ =
            fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 16) == 0;
        address_ = "unix:path=" + path.string();
    }
    ~SilentBus() {
        if (fd_ >= 0) close(fd_);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    bool Ok() const { return ok_; }
    const std::string& Address() const { return address_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string address_;
};

TEST(AccessibilityProbeTest, TellsAnAnsweringBusFromASilentOneAndFromNone) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') {
        GTEST_SKIP() << "no session bus: this test runs with the services that the test command starts "
                        "(scripts/services.sh)";
    }
    orvane::testing::TempDir dir;
    SilentBus silent(dir / "silent-bus");
    ASSERT_TRUE(silent.Ok());
    struct Case {
        const char* name;
        std::string address;
        BusProbe probe;
    };
    const Case cases[] = {
        {"the session's accessibility bus", "", BusProbe::Answers},
        {"a bus that never answers", silent.Address(), BusProbe::Silent},
        {"no bus at that address", "unix:path=" + (dir / "no-bus").string(), BusProbe::Absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // Generous for the answering bus on a loaded machine; the silent one takes all of it.
        EXPECT_EQ(ProbeAccessibilityBus(2s, c.address), c.probe);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
